// The command-line program, run as a user runs it, on small files of every
// format: its values bit for bit against the engine, orientation and dtype
// round trips, and every kind of bad input.
#include <functional>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// The four inputs are crossed with the four output extensions, 16 runs in all, and each is held to
// the one result the engine gives in this process for the same map.
TEST_F(Cli, EveryFormatInAndOutGivesTheEnginesBits) {
  const Map in = makeMap(6, 9, 1);
  const Map want = engineResult(in);
  writeNpy(file("in.npy"), in, false, false);
  writeTiff(file("in.tif"), in, false);
  writeMat(file("in.mat"), {{"phase", in}}, false);
  writeRaw(file("in.f32"), in);
  // The first string is the input's path and the rest are options it needs. A raw file carries no
  // shape, so it comes with --size 6x9, rows before columns.
  const std::vector<std::vector<std::string>> inputs = {
      {file("in.npy")}, {file("in.tif")}, {file("in.mat")}, {file("in.f32"), "--size", "6x9"}};
  for (const auto& input : inputs) {
    for (const std::string ext : {"npy", "tiff", "mat", "raw"}) {
      const fs::path out = file("out." + ext);
      std::vector<std::string> args = {input[0], out.string(), "--quiet"};
      // Starts past the path, which is already in the arguments, so that the input's own options
      // follow --quiet. For the first three inputs nothing is added.
      args.insert(args.end(), input.begin() + 1, input.end());
      const Outcome r = run(args);
      ASSERT_EQ(r.status, 0) << input[0] << " -> " << out << ": " << r.err;
      EXPECT_EQ(r.out, "");
      Map got;
      std::string name;
      if (ext == "npy") got = readNpyOutput(out);
      if (ext == "tiff") got = readTiffOutput(out);
      if (ext == "mat") got = readMatOutput(out, &name);
      if (ext == "raw") got = readRawOutput(out, 6, 9);
      // The shape is checked apart from the values: a 9x6 result holds 54 values just as a 6x9 one
      // does.
      EXPECT_EQ(got.rows, 6);
      EXPECT_EQ(got.cols, 9);
      EXPECT_EQ(bits(got), bits(want)) << input[0] << " -> " << out;
      // A .mat output takes over the variable name of a .mat input, here "phase". The other
      // formats have no name to give, so the variable is called "unwrapped".
      if (ext == "mat") EXPECT_EQ(name, input[0].ends_with(".mat") ? "phase" : "unwrapped");
      // The next input writes to the same four names. With the old file gone, a run that wrote
      // nothing cannot pass on the output of the run before it.
      fs::remove(out);
    }
  }
}

// Six files hold one map with different element types and layouts, so a single expected result
// serves them all. With 7 rows and 4 columns, reading the values in the wrong order would move
// them to other pixels.
TEST_F(Cli, StorageOrderAndDtypeDoNotChangeTheMap) {
  const Map in = makeMap(7, 4, 2);
  // Values rounded through float32 first, so float64 files hold the same map.
  const Map want = engineResult(in);
  writeNpy(file("f.npy"), in, false, true);
  writeNpy(file("d.npy"), in, true, false);
  writeNpy(file("df.npy"), in, true, true);
  writeNpy(file("be.npy"), in, false, false, true);
  writeTiff(file("d.tif"), in, true);
  writeMat(file("d.mat"), {{"m", in}}, true);
  for (const char* name : {"f.npy", "d.npy", "df.npy", "be.npy", "d.tif", "d.mat"}) {
    const Outcome r = run({file(name).string(), file("out.npy").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(want)) << name;
  }
}

// Each seed's map is worked out once and compared with the runs on 1 and on 7 threads, so the
// result has to follow the seed and not the thread count.
TEST_F(Cli, SeedAndThreads) {
  const Map in = makeMap(2, 40, 3);  // border pixels only: the draws decide
  writeRaw(file("in.f32"), in);
  // The last seed is 2^32 - 1, the largest a std::uint32_t holds. It must get through the option's
  // parsing unchanged to match the engine's result below.
  for (const char* seed : {"1", "5", "4294967295"}) {
    const Map want = engineResult(in, static_cast<std::uint32_t>(std::stoul(seed)));
    for (const char* threads : {"1", "7"}) {
      const Outcome r = run({file("in.f32").string(), file("out.f32").string(), "--size", "2x40", "--seed", seed,
                         "--threads", threads, "--quiet"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(bits(readRawOutput(file("out.f32"), 2, 40)), bits(want)) << seed << " " << threads;
    }
  }
  // Guards the test itself: if seeds 1 and 5 gave the same map, the loop above would pass even for
  // a program that ignored --seed.
  EXPECT_NE(bits(engineResult(in, 1)), bits(engineResult(in, 5))) << "the map does not show the seed";
}

// Without --var, two matrices leave the choice open, so the run must fail, listing both names and
// the option that settles it. The matrices differ in shape, 3x5 and 4x4, so taking the wrong one
// cannot go unnoticed.
TEST_F(Cli, MatVariablesAndVersions) {
  const Map a = makeMap(3, 5, 4), b = makeMap(4, 4, 5);
  writeMat(file("two.mat"), {{"alpha", a}, {"beta", b}}, false);
  Outcome r = run({file("two.mat").string(), file("out.mat").string(), "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("alpha, beta"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--var"), std::string::npos) << r.err;
  r = run({file("two.mat").string(), file("out.mat").string(), "--var", "beta", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string name;
  EXPECT_EQ(bits(readMatOutput(file("out.mat"), &name)), bits(engineResult(b)));
  // The output keeps the name of the variable that was chosen, not that of the first one in the
  // file.
  EXPECT_EQ(name, "beta");
  // A name the file does not hold is an error that repeats the name asked for. The program does
  // not fall back on another variable.
  r = run({file("two.mat").string(), file("x.mat").string(), "--var", "gamma"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("gamma"), std::string::npos) << r.err;
  writeMat(file("v73.mat"), {{"phase", a}}, true, MAT_FT_MAT73);
  // libmatio writes version 7.3 files only when it was built with HDF5. Where no file came out, or
  // an empty one, this part is passed over instead of failing the test.
  if (fs::exists(file("v73.mat")) && fs::file_size(file("v73.mat")) > 0) {
    r = run({file("v73.mat").string(), file("o73.npy").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bits(readNpyOutput(file("o73.npy"))), bits(engineResult(a)));
  }
}

TEST_F(Cli, NaNAndInfinitiesPassThrough) {
  Map in = makeMap(8, 8, 6);
  // Values are stored column by column, so with 8 rows index 20 is row 4 of column 2 (2 * 8 + 4)
  // and index 30 is row 6 of column 3, both counted from zero.
  in.colMajor[20] = NAN;
  in.colMajor[30] = INFINITY;
  writeRaw(file("in.f32"), in);
  const Outcome r = run({file("in.f32").string(), file("out.f32").string(), "--size", "8x8", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Map out = readRawOutput(file("out.f32"), 8, 8);
  // NaN is unequal to itself, so it needs std::isnan, while infinity can be compared directly. The
  // comparison of bits below then covers the remaining pixels too.
  EXPECT_TRUE(std::isnan(out.colMajor[20]));
  EXPECT_EQ(out.colMajor[30], INFINITY);
  EXPECT_EQ(bits(out), bits(engineResult(in)));
}

// NaN payloads, a signalling NaN's among them, come back bit for bit from
// every float32 format, as the engine gives them back.
TEST_F(Cli, NaNPayloadsPassThroughEveryFloatFormat) {
  Map in = makeMap(6, 5, 4);
  // The exponent bits are all ones and bit 22, the quiet bit, is clear. Arithmetic on such a
  // value, or widening it to double and back, usually sets that bit and gives 0x7FE00001, so the
  // test notices a program that does more than copy it.
  in.colMajor[7] = std::bit_cast<float>(0x7FA00001u);   // signalling, with a payload
  in.colMajor[12] = std::bit_cast<float>(0xFFC01234u);  // quiet, negative, with a payload
  // The bytes are copied with std::memcpy so that no float operation touches the NaNs. NIfTI
  // stores its first dimension fastest, which is the order of colMajor, so the 120 bytes can
  // follow the header as they are.
  const std::string niftiValues = [&] {
    std::string v(in.colMajor.size() * 4, '\0');
    std::memcpy(v.data(), in.colMajor.data(), v.size());
    return v;
  }();
  writeRaw(file("in.f32"), in);
  writeNpy(file("in.npy"), in, false, false);
  writeBytes(file("in.nii"), niftiFloatHeader({6, 5}) + niftiValues);
  // Raw needs its shape on the command line; the other two read it from their headers. The outputs
  // are all raw, so a changed bit points to the reader or the steps after it.
  const struct {
    const char* input;
    std::vector<std::string> options;
  } cases[] = {{"in.f32", {"--size", "6x5"}}, {"in.npy", {}}, {"in.nii", {}}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {file(c.input).string(), file("out.f32").string(), "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
    const Map out = readRawOutput(file("out.f32"), 6, 5);
    // Compared as integers, since two NaNs are unequal as floats whatever their bits.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out.colMajor[7]), 0x7FA00001u) << c.input;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out.colMajor[12]), 0xFFC01234u) << c.input;
  }
}

// A mask file, in any format and element type the program reads, gives the
// bits of NaN in its places: --invalid FILE where FILE is not zero, and
// --mask FILE, in the field's sense, where the inverse file is zero; both
// together give the same bits again.
TEST_F(Cli, MaskMarksInvalidPixels) {
  const Map in = makeMap(9, 12, 6);
  // Two opposite masks are built: invalid holds 1 where a pixel is to be dropped, and valid holds
  // 1 where it is to be kept.
  Map invalid{9, 12, std::vector<float>(9 * 12, 0.0f)}, valid = invalid;
  for (int c = 0; c < 12; ++c) {
    for (int r = 0; r < 9; ++r) {
      // Marks rows 3 to 5 of columns 4 to 7, and the whole of column 10: 12 + 9 = 21 of the 108
      // pixels. The pattern is not symmetric, so a mask read in the wrong order marks other pixels
      // and changes the result.
      const bool bad = (r > 2 && r < 6 && c > 3 && c < 8) || c == 10;
      invalid.colMajor[r + 9 * c] = bad ? 1.0f : 0.0f;
      valid.colMajor[r + 9 * c] = bad ? 0.0f : 1.0f;
    }
  }
  // The expected result comes from a map with NaN written at the marked pixels, so masking by file
  // has to equal masking by NaN bit for bit.
  Map withNaN = in;
  for (std::size_t k = 0; k < in.colMajor.size(); ++k) {
    if (invalid.colMajor[k] != 0) withNaN.colMajor[k] = NAN;
  }
  const Map want = engineResult(withNaN);
  writeNpy(file("in.npy"), in, false, false);
  // Booleans, integers of several widths and byte orders, as NumPy writes them.
  const auto npyMask = [&](const std::string& name, const Map& marks, const std::string& descr, int width, bool big) {
    std::string bytes = npyHeader(descr, false, "(9, 12)");
    for (int r = 0; r < 9; ++r) {
      for (int c = 0; c < 12; ++c) {
        std::string v(static_cast<std::size_t>(width), '\0');
        // The value 1 has its set byte last in big-endian order and first in little-endian order:
        // 00 00 00 01 for ">i4", but 01 followed by seven zero bytes for "<i8".
        if (marks.at(r, c) != 0) v[big ? width - 1 : 0] = '\x01';
        bytes += v;
      }
    }
    writeBytes(file(name), bytes);
  };
  const auto tiffMask = [&](const std::string& name, const Map& marks) {
    TIFF* t = TIFFOpen(file(name).c_str(), "w");
    // ASSERT_ macros return from the function they stand in, which must return void. Here that is
    // the lambda, so a failure leaves the lambda and not the whole test.
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 12);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 9);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    for (int r = 0; r < 9; ++r) {
      std::vector<std::uint8_t> row;
      // Marked pixels are 255 here, where the other kinds use 1: what counts in a mask is that a
      // value is not zero.
      for (int c = 0; c < 12; ++c) row.push_back(marks.at(r, c) != 0 ? 255 : 0);
      TIFFWriteScanline(t, row.data(), r, 0);
    }
    TIFFClose(t);
  };
  const auto logicalMat = [&](const std::string& name, const Map& marks) {
    // A logical matrix, as MATLAB saves one.
    mat_t* mat = Mat_CreateVer(file(name).c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(mat, nullptr);
    std::size_t dims[2] = {9, 12};
    std::vector<std::uint8_t> values;
    // One byte for each pixel, in column order as .mat files store a matrix. MAT_F_LOGICAL below
    // is what turns the uint8 data into a logical matrix.
    for (float v : marks.colMajor) values.push_back(v != 0);
    matvar_t* v = Mat_VarCreate("bad", MAT_C_UINT8, MAT_T_UINT8, 2, dims, values.data(), MAT_F_LOGICAL);
    Mat_VarWrite(mat, v, MAT_COMPRESSION_ZLIB);
    Mat_VarFree(v);
    Mat_Close(mat);
  };
  // Each kind pairs a file name with a writer of one common signature, so the loop can write both
  // masks in it. The name's extension tells the program which reader to use.
  const struct {
    const char* name;
    std::function<void(const std::string&, const Map&)> write;
  } kinds[] = {
      {"bool.npy", [&](const std::string& n, const Map& m) { npyMask(n, m, "|b1", 1, false); }},
      {"u8.npy", [&](const std::string& n, const Map& m) { npyMask(n, m, "|u1", 1, false); }},
      {"i32be.npy", [&](const std::string& n, const Map& m) { npyMask(n, m, ">i4", 4, true); }},
      {"i64.npy", [&](const std::string& n, const Map& m) { npyMask(n, m, "<i8", 8, false); }},
      {"float.npy", [&](const std::string& n, const Map& m) { writeNpy(file(n), m, true, true); }},
      {"mask.f32", [&](const std::string& n, const Map& m) { writeRaw(file(n), m); }},
      {"mask.mat", [&](const std::string& n, const Map& m) { writeMat(file(n), {{"mask", m}}, true); }},
      {"mask.tif", tiffMask},
      {"logical.mat", logicalMat},
  };
  for (const auto& kind : kinds) {
    kind.write(std::string("invalid-") + kind.name, invalid);
    kind.write(std::string("valid-") + kind.name, valid);
    // The same pixels are marked three ways: by the invalid mask, by its opposite under --mask,
    // and by both at once, where the two agree and so change nothing.
    const std::vector<std::vector<std::string>> runs = {
        {"--invalid", file(std::string("invalid-") + kind.name).string()},
        {"--mask", file(std::string("valid-") + kind.name).string()},
        {"--mask", file(std::string("valid-") + kind.name).string(), "--invalid",
         file(std::string("invalid-") + kind.name).string()},
    };
    for (const auto& masks : runs) {
      std::vector<std::string> args = {file("in.npy").string(), file("out.npy").string(), "--quiet"};
      args.insert(args.end(), masks.begin(), masks.end());
      const Outcome r = run(args);
      ASSERT_EQ(r.status, 0) << kind.name << " " << masks[0] << ": " << r.err;
      EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(want)) << kind.name << " " << masks[0];
    }
    // The same file in the other sense marks the other pixels.
    const Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--quiet", "--mask",
                           file(std::string("invalid-") + kind.name).string()});
    ASSERT_EQ(r.status, 0) << kind.name << ": " << r.err;
    // Under --mask, the zeros of the invalid file are what drops a pixel, so the other 87 of the
    // 108 go. An equal result would mean that the option's sense was ignored.
    EXPECT_NE(bits(readNpyOutput(file("out.npy"))), bits(want)) << kind.name;
  }
  std::filesystem::copy_file(file("invalid-bool.npy"), file("bool.npy"));
  // Booleans and integers are a mask's alone: as a phase map they are refused.
  EXPECT_EQ(run({file("bool.npy").string(), file("out2.npy").string()}).status, 1);

  // The .npy files hold exactly as much data as their headers promise, such as 99 bytes for 9x11
  // booleans or four bytes per character for "<U1". What is refused is thus the shape or the type,
  // not a truncated file.
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } bad[] = {
      {"short.npy", npyHeader("|b1", false, "(9, 11)") + std::string(99, '\0'), "the mask is 9x11, but the map is 9x12"},
      {"complex.npy", npyHeader("<c8", false, "(9, 12)") + std::string(9 * 12 * 8, '\0'), "complex"},
      {"long.npy", npyHeader("<f16", false, "(9, 12)") + std::string(9 * 12 * 16, '\0'), "wrong dtype"},
      {"text.npy", npyHeader("<U1", false, "(9, 12)") + std::string(9 * 12 * 4, '\0'), "wrong dtype"},
      {"two.mat", [&] {
         writeMat(file("two.mat"), {{"a", invalid}, {"b", invalid}}, true);
         return slurpFile(file("two.mat"));
       }(), "holds several matrices (a, b); a mask must hold one (--var names the input's)"},
  };
  for (const auto& b : bad) {
    writeBytes(file(b.name), b.bytes);
    const Outcome r = run({file("in.npy").string(), file("bad.npy").string(), "--mask", file(b.name).string()});
    EXPECT_EQ(r.status, 1) << b.name;
    EXPECT_NE(r.err.find(b.name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    // No run that succeeds uses this name, so if the file exists, a refused run left it behind.
    EXPECT_FALSE(fs::exists(file("bad.npy"))) << b.name;
  }
  for (const char* option : {"--mask", "--invalid"}) {
    // The output must not be the mask's own file either. This is a mistake in the command line,
    // hence status 2 and not the 1 of a bad mask file.
    const Outcome self = run({file("in.npy").string(), file("out.npy").string(), option, file("out.npy").string()});
    EXPECT_EQ(self.status, 2) << self.err;
  }
}

TEST_F(Cli, SummaryLineHelpAndVersion) {
  writeRaw(file("in.f32"), makeMap(3, 4, 7));
  Outcome r = run({file("in.f32").string(), file("out.npy").string(), "--size", "3x4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3x4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rad"), std::string::npos) << r.out;
  // One newline in all: the summary is a single line, and nothing else goes to standard output.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: keltrix INPUT OUTPUT"), std::string::npos);
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.out.rfind("keltrix ", 0), 0u) << r.out;
}

TEST_F(Cli, PictureHasBothPanels) {
  writeRaw(file("in.f32"), makeMap(30, 50, 8));
  const Outcome r = run({file("in.f32").string(), file("out.npy").string(), "--size", "30x50", "--png",
                     file("pic.png").string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream png(file("pic.png"), std::ios::binary);
  // A PNG opens with its 8-byte signature, then the IHDR chunk: 4 bytes of length, 4 of type, then
  // width and height. The first 24 bytes are therefore enough.
  unsigned char head[24];
  png.read(reinterpret_cast<char*>(head), 24);
  EXPECT_EQ(std::memcmp(head, "\x89PNG\r\n\x1a\n", 8), 0);
  // PNG integers are big-endian, so the bytes are put together by hand, whatever the order of the
  // machine.
  const std::uint32_t width = (head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19];
  const std::uint32_t height = (head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23];
  EXPECT_GT(width, 2 * 512u) << "two panels of 512 pixels";
  // Scaling 50 columns to 512 pixels makes 30 rows about 307 pixels high. Both bounds are strict
  // because the picture is larger than its panels.
  EXPECT_GT(height, 30u * 512 / 50);
}

TEST_F(Cli, BadInputGetsOneLineAndNoOutput) {
  const Map m = makeMap(4, 5, 9);
  writeRaw(file("m.f32"), m);
  writeNpy(file("m.npy"), m, false, false);
  {
    std::string whole;
    std::ifstream in(file("m.npy"), std::ios::binary);
    whole.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The map has 4 * 5 * 4 = 80 bytes of values, so dropping 10 leaves a whole header and 70
    // bytes. The next file stops at byte 20, inside the header's text.
    writeBytes(file("short.npy"), whole.substr(0, whole.size() - 10));
    writeBytes(file("header.npy"), whole.substr(0, 20));
  }
  // These headers are well formed and the data lengths match them: 16 bytes for 2x2 integers, 64
  // for 2x2x2x2 floats, 20 for five floats. The dtype or the number of dimensions is thus the one
  // thing left to refuse.
  writeBytes(file("int.npy"), npyHeader("<i4", false, "(2, 2)") + std::string(16, '\0'));
  writeBytes(file("cube.npy"), npyHeader("<f4", false, "(2, 2, 2, 2)") + std::string(64, '\0'));
  writeBytes(file("vector.npy"), npyHeader("<f4", false, "(5,)") + std::string(20, '\0'));
  // 46341 * 46341 is 2147488281, just above 2^31 - 1 = 2147483647, while 46340 squared is still
  // below it. No data follows the header, so the size has to be refused before the missing data is
  // noticed.
  writeBytes(file("huge.npy"), npyHeader("<f4", false, "(46341, 46341)"));
  writeBytes(file("garbage.npy"), "not a numpy file at all");
  writeBytes(file("garbage.tif"), "II*\0garbage");
  writeBytes(file("garbage.mat"), std::string(200, 'x'));
  const std::vector<std::string> inputs = {"m.f32", "m.npy", "short.npy", "header.npy", "int.npy",
                                           "cube.npy", "vector.npy", "huge.npy", "garbage.npy",
                                           "garbage.tif", "garbage.mat"};
  // A row gives a label, the arguments, the exit status and a part of the message. Status 2 is for
  // a command line that is wrong in itself, and 1 for files that cannot be read or written as
  // asked. In the size mismatch, 5x5 floats need 5 * 5 * 4 = 100 bytes and the file holds 80.
  const BadCase cases[] = {
      {"missing file", {"@/none.npy", "@/out.npy"}, 1, "none.npy: no such file"},
      {"unknown input extension", {"@/m.f32x", "@/out.npy"}, 2, "unknown extension"},
      {"unknown output extension", {"@/m.npy", "@/out.png"}, 2, "unknown extension"},
      {"truncated data", {"@/short.npy", "@/out.npy"}, 1, "short.npy: truncated"},
      {"truncated header", {"@/header.npy", "@/out.npy"}, 1, "header.npy: truncated"},
      {"wrong dtype", {"@/int.npy", "@/out.npy"}, 1, "wrong dtype"},
      {"four dimensions", {"@/cube.npy", "@/out.npy"}, 1, "not two- or three-dimensional"},
      {"one dimension", {"@/vector.npy", "@/out.npy"}, 1, "not two- or three-dimensional"},
      {"too large", {"@/huge.npy", "@/out.npy"}, 1, "too large"},
      {"not npy", {"@/garbage.npy", "@/out.npy"}, 1, "not a .npy file"},
      {"not tiff", {"@/garbage.tif", "@/out.npy"}, 1, "garbage.tif: "},
      {"not mat", {"@/garbage.mat", "@/out.npy"}, 1, "not a readable .mat file"},
      {"raw without size", {"@/m.f32", "@/out.npy"}, 2, "needs --size"},
      {"size does not match", {"@/m.f32", "@/out.npy", "--size", "5x5"}, 1, "needs 100 bytes, but the file holds 80"},
      {"size malformed", {"@/m.f32", "@/out.npy", "--size", "4by5"}, 2, "--size must be ROWSxCOLS"},
      {"size for npy", {"@/m.npy", "@/out.npy", "--size", "4x5"}, 2, "only for raw input files"},
      {"bad seed", {"@/m.npy", "@/out.npy", "--seed", "-3"}, 2, "--seed"},
      {"bad threads", {"@/m.npy", "@/out.npy", "--threads", "0"}, 2, "--threads"},
      {"unknown option", {"@/m.npy", "@/out.npy", "--fast"}, 2, "unknown option --fast"},
      {"one file only", {"@/m.npy"}, 2, "INPUT and OUTPUT"},
      {"output is the input", {"@/m.npy", "@/m.npy"}, 2, "never overwritten"},
      {"picture not png", {"@/m.npy", "@/out.npy", "--png", "@/pic.jpg"}, 2, ".png"},
      {"output folder missing", {"@/m.npy", "@/no/such/dir/out.npy"}, 1, "out.npy: "},
  };
  // The cases share one folder and one set of input files, so a refused run must leave the folder
  // fit for the next.
  for (const BadCase& c : cases) expectRefused(c, inputs);
}

}  // namespace
}  // namespace keltrix::cli_test
