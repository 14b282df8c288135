// Files the program reads or refuses with the true reason and the way out:
// .mat variables that are not a map (complex, sparse, four-dimensional,
// ...), a sparse logical mask read as the mask it is, rasters whose header
// is missing, NIfTI pairs, raw files in a folder run, a folder named as a
// single file's output, a summary that cannot be written; and outputs that
// are symbolic links, written where they lead.
#include <sys/stat.h>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// Variables of every kind libmatio writes, in a .mat file of `version`.
void writeVariables(const fs::path& path, const std::vector<std::string>& kinds, mat_ft version) {
  // Variables are written in the order of the kinds given. The tests rely on that order where a
  // message lists what a version 5 file holds.
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  // 120 values fill the 2x3x4x5 array, the largest one here. The 3x4 complex matrix uses the first
  // 12 of the same buffers.
  std::vector<double> re(2 * 3 * 4 * 5, 0.5), im(re.size(), 0.25);
  // Complex data goes to libmatio as two separate arrays, and this struct just points at them. The
  // vectors have to live until the variable has been written.
  mat_complex_split_t z{re.data(), im.data()};
  std::vector<mat_uint32_t> ir = {0, 2}, jc = {0, 1, 2, 2};
  std::vector<double> nonZero = {1.5, 2.5};
  mat_sparse_t sparse{2, ir.data(), 2, jc.data(), 4, 2, nonZero.data()};
  std::vector<std::uint8_t> flags(12, 1);
  std::vector<std::int16_t> counts(12, 7);
  char text[] = "phase";
  for (const std::string& kind : kinds) {
    std::size_t map[2] = {3, 4}, four[4] = {2, 3, 4, 5}, chars[2] = {1, 5};
    // Stays null for a letter that none of the lines below knows, so a mistyped kind is caught by
    // the assertion after them and is not silently left out.
    matvar_t* v = nullptr;
    if (kind == "z") v = Mat_VarCreate("z", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, map, &z, MAT_F_COMPLEX);
    if (kind == "s") v = Mat_VarCreate("s", MAT_C_SPARSE, MAT_T_DOUBLE, 2, map, &sparse, 0);
    if (kind == "v") v = Mat_VarCreate("v", MAT_C_DOUBLE, MAT_T_DOUBLE, 4, four, re.data(), 0);
    if (kind == "b") v = Mat_VarCreate("b", MAT_C_UINT8, MAT_T_UINT8, 2, map, flags.data(), MAT_F_LOGICAL);
    if (kind == "n") v = Mat_VarCreate("n", MAT_C_INT16, MAT_T_INT16, 2, map, counts.data(), 0);
    if (kind == "t") v = Mat_VarCreate("t", MAT_C_CHAR, MAT_T_UINT8, 2, chars, text, 0);
    ASSERT_NE(v, nullptr) << kind;
    ASSERT_EQ(Mat_VarWrite(mat, v, MAT_COMPRESSION_NONE), 0) << kind;
    Mat_VarFree(v);
  }
  Mat_Close(mat);
}

// Each kind of variable that cannot be a phase map has its own reason in the message, and the
// complex, sparse and four-dimensional ones also a way to convert or read them. The cases are
// gathered for both file versions first and run together at the end.
TEST_F(Cli, MatVariablesThatAreNoMapSayWhyAndTheWayOut) {
  std::vector<std::pair<std::string, mat_ft>> versions = {{"", MAT_FT_MAT5}};
  // Version 7.3 needs a libmatio built with HDF5, so it is tried out first and its cases are added
  // only if a probe file can be written.
  if (canWriteMat73(file("probe.mat"))) versions.push_back({"73", MAT_FT_MAT73});
  writeNpy(file("in.npy"), makeMap(3, 4, 1), false, false);
  std::vector<std::string> inputs = {"in.npy"};
  std::vector<BadCase> cases;
  for (const auto& [suffix, version] : versions) {
    // Two files are made for each version. One holds the six kinds together. The other holds just
    // the complex variable, so that its reason comes directly after the opening words of the
    // message, and so that, as a mask, the file offers no other variable to choose.
    const std::string all = "all" + suffix + ".mat", complex = "z" + suffix + ".mat";
    writeVariables(file(all), {"z", "s", "v", "b", "n", "t"}, version);
    writeVariables(file(complex), {"z"}, version);
    // The names are collected as the files are made, since the number of files depends on whether
    // version 7.3 can be written.
    inputs.insert(inputs.end(), {all, complex});
    const std::string none = "holds no two- or three-dimensional real numeric variable: ";
    cases.insert(cases.end(), {
        {"complex", {"@/" + complex, "@/out.npy"}, 1, none + "\"z\" is complex: save its phase, single(angle(z))"},
        {"sparse", {"@/" + all, "@/out.npy"}, 1, "\"s\" is sparse: save it full, single(full(s))"},
        {"four dimensions", {"@/" + all, "@/out.npy"}, 1,
         "\"v\" is four-dimensional (2x3x4x5): --stack-axis 3 reads it as a stack of volumes"},
        {"logical", {"@/" + all, "@/out.npy"}, 1, "\"b\" is logical: a mask, not phase"},
        {"integers", {"@/" + all, "@/out.npy"}, 1, "\"n\" is of class int16: phase is single or double"},
        {"text", {"@/" + all, "@/out.npy"}, 1, "\"t\" is text (char), not a numeric array"},
        {"named complex", {"@/" + all, "@/out.npy", "--var", "z"}, 1, "variable \"z\" is complex: save its phase"},
        {"named sparse", {"@/" + all, "@/out.npy", "--var", "s"}, 1, "variable \"s\" is sparse: save it full"},
        {"named four dimensions", {"@/" + all, "@/out.npy", "--var", "v"}, 1, "--stack-axis N unwraps each"},
        // In the file's order; HDF5 keeps a v7.3 file's in the order of their names.
        {"a variable that is not there", {"@/" + all, "@/out.npy", "--var", "phi"}, 1,
         suffix.empty() ? "has no variable \"phi\" (it holds z, s, v, b, n, t)"
                        : "has no variable \"phi\" (it holds b, n, s, t, v, z)"},
        {"a complex mask", {"@/in.npy", "@/out.npy", "--mask", "@/" + complex}, 1,
         "\"z\" is complex; a mask is real or logical"},
    });
  }
  // Runs after both versions' files have been written, because the list of inputs is complete only
  // then.
  for (const BadCase& c : cases) expectRefused(c, inputs);
}

// A sparse logical mask, as MATLAB saves sparse(M > 0): the mask it is.
TEST_F(Cli, ASparseLogicalMaskIsReadAsTheMaskItIs) {
  const int rows = 40, cols = 50;
  const Map in = makeMap(rows, cols, 3);
  writeNpy(file("in.npy"), in, false, false);
  // The matrix is kept in compressed columns: ir holds the row of each stored value, and jc the
  // position in ir where each column starts. The leading 0 is the start of the first column.
  std::vector<mat_uint32_t> ir, jc = {0};
  std::vector<std::uint8_t> ones;
  Map want = in;
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      // Spreads the marks so that the columns differ in rows and in count. Column 0 gets rows 0,
      // 19 and 38, and column 1 gets rows 5 and 24, so jc begins 0, 3, 5. As r runs upwards, the
      // rows within a column are in rising order.
      if ((r * 7 + c * 3) % 19 == 0) {
        ir.push_back(static_cast<mat_uint32_t>(r));
        ones.push_back(1);
        // The expected map gets its NaNs in the same pass as the indices, so the two cannot
        // disagree on which pixels are marked.
        want.colMajor[static_cast<std::size_t>(r + rows * c)] = NAN;
      }
    }
    // Pushed after each column, empty or not, so jc ends up with 51 entries for 50 columns. Column
    // c owns the values from jc[c] up to, but not including, jc[c + 1], and the last entry is the
    // total.
    jc.push_back(static_cast<mat_uint32_t>(ir.size()));
  }
  mat_sparse_t sparse{static_cast<mat_uint32_t>(ir.size()), ir.data(), static_cast<mat_uint32_t>(ir.size()), jc.data(),
                      static_cast<mat_uint32_t>(jc.size()), static_cast<mat_uint32_t>(ones.size()), ones.data()};
  // Version 5 is tried plain and with zlib, since a compressed variable has to be unpacked before
  // its index arrays can be read.
  std::vector<std::pair<mat_ft, matio_compression>> kinds = {{MAT_FT_MAT5, MAT_COMPRESSION_NONE},
                                                             {MAT_FT_MAT5, MAT_COMPRESSION_ZLIB}};
  if (canWriteMat73(file("probe.mat"))) kinds.push_back({MAT_FT_MAT73, MAT_COMPRESSION_NONE});
  for (const auto& [version, compression] : kinds) {
    mat_t* mat = Mat_CreateVer(file("mask.mat").c_str(), nullptr, version);
    ASSERT_NE(mat, nullptr);
    std::size_t dims[2] = {rows, cols};
    // The sparse class says how the values are stored and the logical flag says what they mean.
    // The flag is what lets the variable pass as a mask.
    matvar_t* v = Mat_VarCreate("bad", MAT_C_SPARSE, MAT_T_UINT8, 2, dims, &sparse, MAT_F_LOGICAL);
    ASSERT_EQ(Mat_VarWrite(mat, v, compression), 0);
    Mat_VarFree(v);
    Mat_Close(mat);
    Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--invalid", file("mask.mat").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << version << " " << compression << ": " << r.err;
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(want))) << version << " " << compression;
    // The same file given as the phase map is refused. Being sparse is accepted for a mask, but a
    // map has to be saved in full.
    r = run({file("mask.mat").string(), file("out.npy").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"bad\" is sparse: save it full"), std::string::npos) << r.err;
  }
  // Indices that lie are refused, whatever they would have marked.
  mat_t* mat = Mat_CreateVer(file("good.mat").c_str(), nullptr, MAT_FT_MAT5);
  // The file to be altered is written without compression, so that its index arrays lie in it as
  // plain bytes that can be found and changed.
  std::size_t dims[2] = {rows, cols};
  matvar_t* v = Mat_VarCreate("bad", MAT_C_SPARSE, MAT_T_UINT8, 2, dims, &sparse, MAT_F_LOGICAL);
  Mat_VarWrite(mat, v, MAT_COMPRESSION_NONE);
  Mat_VarFree(v);
  Mat_Close(mat);
  const std::string good = slurpFile(file("good.mat"));
  const std::string irBytes(reinterpret_cast<const char*>(ir.data()), ir.size() * 4);
  const std::string jcBytes(reinterpret_cast<const char*>(jc.data()), jc.size() * 4);
  // Looks for the arrays' own bytes instead of counting offsets through the file's structure. The
  // assertions below stop the test if they are not there, before an offset of npos could be
  // written to.
  const std::size_t irAt = good.find(irBytes), jcAt = good.find(jcBytes);
  ASSERT_NE(irAt, std::string::npos);
  ASSERT_NE(jcAt, std::string::npos);
  // Returns a changed copy and leaves the good file's bytes alone, so each case has a single wrong
  // number. The length stays the same, because four bytes replace four.
  const auto with = [&](std::size_t at, mat_uint32_t value) {
    std::string b = good;
    std::memcpy(b.data() + at, &value, 4);
    return b;
  };
  // Indices in the file count from zero and the messages from one. Row index 40 in a matrix of 40
  // rows is reported as row 41. Entry 10 of jc, which ends column 10, is set to 0 and so falls
  // below the entry before it. Entry 50, the last, is the total count and claims 100000 values.
  const struct {
    const char* name;
    std::string bytes, says;
  } lies[] = {
      {"a row beyond the matrix", with(irAt, rows), "place a value in row 41 of 40"},
      {"a column start that goes back", with(jcAt + 4 * 10, 0), "of column 10 go back"},
      {"more values than it stores", with(jcAt + 4 * cols, 100000), "count 100000 values"},
  };
  for (const auto& lie : lies) {
    writeBytes(file("lie.mat"), lie.bytes);
    const Outcome r = run({file("in.npy").string(), file("bad.npy").string(), "--invalid", file("lie.mat").string()});
    EXPECT_EQ(r.status, 1) << lie.name;
    // The whole start of the message is checked, file and variable included, so that the user
    // learns which mask is broken and not just that one is.
    EXPECT_NE(r.err.find("lie.mat: variable \"bad\" is inconsistent: its sparse indices " + lie.says),
              std::string::npos)
        << lie.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(file("bad.npy")));
  }
}

TEST_F(Cli, FilesWhoseHeaderIsMissingOrThatAreNiftiPairsSaySo) {
  // Eight bytes a pixel for the .int file and four for the two below it: the data has a fitting
  // length for 3x4 pixels, and what is missing is the header that would say so.
  writeBytes(file("ifg.int"), std::string(3 * 4 * 8, '\0'));
  writeBytes(file("map.envi"), std::string(3 * 4 * 4, '\0'));
  writeBytes(file("map.bil"), std::string(3 * 4 * 4, '\0'));
  std::string pair = niftiFloatHeader({3, 4});
  // The magic string at byte 344 tells the two forms of NIfTI apart: "n+1" for a single file and
  // "ni1" for a header whose values lie in an .img file. The fourth byte copied is the closing
  // zero.
  std::memcpy(pair.data() + 344, "ni1", 4);
  // The header of a pair is the bare 348 bytes. The same header is written below under a .nii
  // name, so there the magic string, not the extension, has to give it away.
  writeBytes(file("pair.hdr"), pair.substr(0, 348));
  writeBytes(file("pair.img"), std::string(3 * 4 * 4, '\0'));
  writeBytes(file("pair.nii"), pair);
  // ENVI headers share the .hdr extension with NIfTI pairs, so the content has to decide which
  // message fits.
  writeBytes(file("raster.hdr"), "ENVI\nsamples = 4\nlines = 3\nbands = 1\n");
  std::string nanInter = niftiFloatHeader({3, 4});
  // The slope at byte 112 is set to 2 because NIfTI takes a slope of 0 to mean that the values are
  // not scaled, and the intercept at byte 116 would then not matter. With scaling on, a NaN
  // intercept would turn the whole map into NaN.
  const float two = 2, nan = NAN;
  std::memcpy(nanInter.data() + 112, &two, 4);
  std::memcpy(nanInter.data() + 116, &nan, 4);
  writeBytes(file("inter.nii"), nanInter + std::string(48, '\0'));
  const std::vector<std::string> inputs = {"ifg.int", "map.envi", "map.bil", "pair.hdr", "pair.img", "pair.nii",
                                           "raster.hdr", "inter.nii"};
  // Both files of the pair get the same advice, which names the .hdr file even when the .img was
  // given.
  const std::string convert = "convert the pair into one first, such as with NiBabel, "
                              "nibabel.save(nibabel.load(\"pair.hdr\"), \"pair.nii.gz\")";
  // The two .hdr files end with status 2 and the others with 1: a header can never be the input,
  // while the other names are valid inputs whose content or missing neighbour stops the run.
  const BadCase cases[] = {
      {"a .int without its .rsc", {"@/ifg.int", "@/out.npy"}, 1,
       "ifg.int: its header beside it (ifg.int.rsc or ifg.int.xml) is missing; ROI_PAC's .rsc or ISCE's .xml gives"},
      {"an ENVI file without its header", {"@/map.envi", "@/out.npy"}, 1,
       "map.envi: its header beside it (map.hdr or map.envi.hdr) is missing"},
      {"an ESRI BIL without its header", {"@/map.bil", "@/out.npy"}, 1, "its header beside it (map.hdr) is missing"},
      {"the .img of a NIfTI pair", {"@/pair.img", "@/out.npy"}, 1, convert},
      {"the .hdr of a NIfTI pair", {"@/pair.hdr", "@/out.npy"}, 2, convert},
      {"a pair's header named .nii", {"@/pair.nii", "@/out.npy"}, 1, "separate .img file"},
      {"a raster's header", {"@/raster.hdr", "@/out.npy"}, 2, "a raster's header, not its data"},
      {"a slope without an intercept", {"@/inter.nii", "@/out.npy"}, 1, "scl_inter is not finite"},
  };
  for (const BadCase& c : cases) expectRefused(c, inputs);
}

TEST_F(Cli, FolderRunsAndOutputFoldersSayWhatIsWrong) {
  fs::create_directory(file("in"));
  writeNpy(file("in/a.npy"), makeMap(3, 4, 1), false, false);
  // A raw file among the others has no shape of its own, and no --size is given, so the folder run
  // has to name this file and end with status 1.
  writeRaw(file("in/b.f32"), makeMap(3, 4, 2));
  fs::create_directory(file("results"));
  Outcome r = run({file("in").string(), file("out").string(), "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("b.f32: raw files need --size ROWSxCOLS"), std::string::npos) << r.err;
  // With a single input file the output must be a file as well. The message proposes the input's
  // own name inside the folder, results/a.npy, so that the command is easily mended.
  r = run({file("in/a.npy").string(), file("results").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("OUTPUT " + file("results").string() + " is a folder: name the output file (such as " +
                       (file("results") / "a.npy").string() + ")"),
            std::string::npos)
      << r.err;
  // The proposal is just text: nothing may have been written to the folder.
  EXPECT_TRUE(fs::is_empty(file("results")));
}

// The summary is written before the output is put in place: when standard
// output cannot take it (full, or closed, when no output may take its
// place), the run fails and an old output stays as it was.
TEST_F(Cli, ASummaryThatCannotBeWrittenLeavesNoOutput) {
  writeNpy(file("in.npy"), makeMap(3, 4, 1), false, false);
  // The raster is among the three because it also has a header file, which must not be left behind
  // either when the run fails.
  for (const std::string out : {"out.npy", "out.tif", "out.envi"}) {
    writeBytes(file(out), "old");
    // On Linux, writes to /dev/full fail as if the disk were full, while "&-" closes standard
    // output. Closing it frees descriptor 1, which the next file opened would get, and the summary
    // could then end up in that file. The expected error shows that this does not happen.
    for (const std::string to : {"/dev/full", "&-"}) {
      const std::string redirect = to == "&-" ? "exec >&-" : "exec > /dev/full";
      // runAfter sends standard output to a file of its own: this one is
      // redirected again, inside.
      const std::string cmd = "( " + redirect + "; '" + std::string(KELTRIX_CLI_PATH) + "' '" + file("in.npy").string() +
                              "' '" + file(out).string() + "' ) 2>'" + file("err.txt").string() + "'";
      const int raw = std::system(cmd.c_str());
      // std::system returns a wait status, not the exit code. A run ended by a signal becomes -1
      // here and so cannot pass for the expected 1.
      EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << out << " " << to;
      const std::string err = slurpFile(file("err.txt"));
      EXPECT_NE(err.find("standard output: cannot write the summary: " +
                         std::string(to == "&-" ? "Bad file descriptor" : "No space left on device")),
                std::string::npos)
          << err;
      EXPECT_EQ(slurpFile(file(out)), "old") << out << " " << to;
      // The error file is the test's own, so it goes first. What should remain is the input and
      // the old output, with no temporary file and no header beside them.
      fs::remove(file("err.txt"));
      expectOnly({"in.npy", out});
    }
    // The next format's check expects a single output in the folder, so this one has to be gone by
    // then.
    fs::remove(file(out));
  }
  // Quiet, nothing is written there, and the run is done.
  const int raw = std::system(("'" + std::string(KELTRIX_CLI_PATH) + "' '" + file("in.npy").string() + "' '" +
                               file("q.npy").string() + "' --quiet > /dev/full")
                                  .c_str());
  // The same full device does no harm here, because --quiet leaves nothing to write to it.
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  EXPECT_TRUE(fs::exists(file("q.npy")));
}

// An OUTPUT that is a symbolic link stays one: the file it leads to is
// written, through every link of a chain, and made where it does not exist
// yet; a raster's header is made beside that file.
TEST_F(Cli, AnOutputLinkIsWrittenWhereItLeads) {
  const Map m = makeMap(3, 4, 2);
  writeNpy(file("in.npy"), m, false, false);
  const Map want = engineResult(m);
  fs::create_directory(file("data"));
  writeBytes(file("data/old.npy"), "old");
  // The mode differs from the 0644 a new file gets under the common umask 022, so the check after
  // the loop can tell kept permissions from fresh ones.
  fs::permissions(file("data/old.npy"), static_cast<fs::perms>(0640));
  // Each case lists the links to make, the name given as OUTPUT, and the file that should hold the
  // result. The cases share one folder, so their names must not clash.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
    std::string output, written;
  } cases[] = {
      {"to an existing file", {{"out.npy", "data/old.npy"}}, "out.npy", "data/old.npy"},
      {"dangling", {{"new.npy", "data/new.npy"}}, "new.npy", "data/new.npy"},
      {"absolute and dangling", {{"abs.npy", "@/data/abs.npy"}}, "abs.npy", "data/abs.npy"},
      {"a chain", {{"a.npy", "b.npy"}, {"b.npy", "data/c.npy"}}, "a.npy", "data/c.npy"},
      {"relative to its own folder", {{"data/rel.npy", "../rel-target.npy"}}, "data/rel.npy", "rel-target.npy"},
      {"a raster", {{"out.envi", "data/x.envi"}}, "out.envi", "data/x.envi"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, to] : c.links) {
      // A target starting with "@/" becomes an absolute path. The others are stored as written and
      // count from the folder the link is in: "../rel-target.npy" in data leads to rel-target.npy
      // beside it. The targets need not exist when the link is made.
      fs::create_symlink(to.rfind("@/", 0) == 0 ? file(to.substr(2)).string() : to, file(name));
    }
    const Outcome r = run({file("in.npy").string(), file(c.output).string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    // Replacing the link with a regular file would also give the right values when read, so the
    // link itself is checked.
    EXPECT_TRUE(fs::is_symlink(file(c.output))) << c.name;
    // symlink_status does not follow links, so the file at the end has to be a real one and not a
    // further link.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file(c.written)))) << c.name;
    if (c.output == "out.envi") {
      EXPECT_TRUE(fs::exists(file("data/x.hdr"))) << "the header beside the data";
      // Asked through symlink_status, so that even a dangling link of that name would count as
      // present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(file("out.hdr")))) << "no header beside the link";
    } else {
      // Read through the link, as a user would open it, which also shows that the link still leads
      // to the new data.
      EXPECT_EQ(bits(readNpyOutput(file(c.output))), bits(want)) << c.name;
    }
  }
  // The file a link led to keeps its permissions, as a replaced file does.
  EXPECT_EQ(static_cast<int>(fs::status(file("data/old.npy")).permissions()), 0640);
  // Four links that cannot be written through: one into a folder that does not exist, two that
  // lead to each other, and one that leads to a folder.
  fs::create_symlink("nowhere/x.npy", file("lost.npy"));
  fs::create_symlink("loop2.npy", file("loop1.npy"));
  fs::create_symlink("loop1.npy", file("loop2.npy"));
  fs::create_symlink("data", file("folder.npy"));
  std::vector<std::string> inputs;
  // The cases above have left many files and links behind, so the list is read from the folder
  // instead of typed out. This has to come after the last link is made, or the list would lack it.
  for (const auto& e : fs::directory_iterator(dir_)) inputs.push_back(e.path().filename().string());
  // Status 1 for all three: the names are acceptable, and the trouble shows only when the links
  // are followed. For the missing folder the message gives the full path the link leads to, since
  // the name the user typed does not show it.
  const BadCase cases2[] = {
      {"dangling into a missing folder", {"@/in.npy", "@/lost.npy"}, 1,
       "lost.npy: cannot write it: it links to " + (dir_ / "nowhere/x.npy").string() + ", whose folder does not exist"},
      {"a loop", {"@/in.npy", "@/loop1.npy"}, 1, "Too many levels of symbolic links"},
      {"to a folder", {"@/in.npy", "@/folder.npy"}, 1, "folder.npy: is a folder"},
  };
  for (const BadCase& c : cases2) expectRefused(c, inputs);
}

}  // namespace
}  // namespace keltrix::cli_test
