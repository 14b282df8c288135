// The program on volumes and with --wrap-around: every format that holds a
// volume, written independently of the program, gives the engine's bits;
// NIfTI files keep their header; bad volumes and axes get one clear line.
#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// A volume with its values indexed (r, c, s), column-major.
struct Volume {
  // Plain ints, as the engine is called with them; at() turns three indices into a place in
  // colMajor. In a 6 x 7 x 5 volume (2, 3, 1) is at 2 + 6 * (3 + 7) = 62.
  int rows = 0, cols = 0, slices = 0;
  std::vector<float> colMajor;
  float at(int r, int c, int s) const {
    return colMajor[static_cast<std::size_t>(r + rows * (c + cols * s))];
  }
  std::size_t size() const { return colMajor.size(); }
};

// A wrapped ramp with noise. Neighbours differ by at most 1.7 + 0.8 = 2.5 before wrapping, below
// pi, so the unwrapped volume can be unwrapped again without change, which the round trips rely
// on.
Volume makeVolume(int rows, int cols, int slices, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
  Volume v{rows, cols, slices, {}};
  // Slices outermost and rows innermost, because push_back has to follow the order that at()
  // reads.
  for (int s = 0; s < slices; ++s)
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < rows; ++r)
        v.colMajor.push_back(std::remainder(0.9f * r - 1.7f * c + 1.3f * s + noise(rng), 6.2831855f));
  return v;
}

// The reference for whole volumes. The draws start from 1 on every call, to match runs of the
// program without --seed; periodic is in the order rows, columns, slices.
std::vector<std::uint32_t> engineBits(const Volume& in, std::array<bool, 3> periodic = {}) {
  std::vector<float> out(in.size());
  keltrix::RandSequence draws(1);
  keltrix::unwrapPhaseVolume(in.colMajor.data(), out.data(), in.rows, in.cols, in.slices,
                             {.draws = &draws, .periodic = periodic});
  std::vector<std::uint32_t> b;
  for (float v : out) b.push_back(std::bit_cast<std::uint32_t>(v));
  return b;
}

// Writes the same volume in either memory order, so that the program must heed the header's flag
// to get the indices right.
void writeNpyVolume(const fs::path& path, const Volume& v, bool fortran) {
  std::string bytes = npyHeader("<f4", fortran,
                                "(" + std::to_string(v.rows) + ", " + std::to_string(v.cols) + ", " +
                                    std::to_string(v.slices) + ")");
  for (int i = 0; i < static_cast<int>(v.size()); ++i) {
    // Turns the position i in the file into indices: rows run fastest in Fortran order, slices in
    // C order. For 6 x 7 x 5 and i = 100, Fortran order gives r = 4, c = 2, s = 2, and C order
    // gives r = 2, c = 6, s = 0.
    const int r = fortran ? i % v.rows : i / (v.cols * v.slices);
    const int c = fortran ? i / v.rows % v.cols : i / v.slices % v.cols;
    const int s = fortran ? i / (v.rows * v.cols) : i % v.slices;
    bytes += valueBytes<float>(v.at(r, c, s), false);
  }
  writeBytes(path, bytes);
}

void writeMatVolume(const fs::path& path, const Volume& v, mat_ft version) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  std::size_t dims[3] = {static_cast<std::size_t>(v.rows), static_cast<std::size_t>(v.cols),
                         static_cast<std::size_t>(v.slices)};
  // The phases are stored as doubles, which hold each float exactly, so the program can get back
  // the very floats the engine is given.
  std::vector<double> d(v.colMajor.begin(), v.colMajor.end());
  matvar_t* var = Mat_VarCreate("phase", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, dims, d.data(), 0);
  ASSERT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
  Mat_VarFree(var);
  Mat_Close(mat);
}

// The values of an output, column-major, read without the program (a
// volume is written in Fortran order).
std::vector<std::uint32_t> npyOutputBits(const fs::path& path, const Volume& v) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The header's length is a little-endian pair of bytes at 8 and 9, and the text starts at byte
  // 10; the values follow it directly.
  const std::size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  const std::string header = bytes.substr(10, headerLength);
  const std::string shape = "(" + std::to_string(v.rows) + ", " + std::to_string(v.cols) + ", " +
                            std::to_string(v.slices) + ")";
  EXPECT_NE(header.find("'shape': " + shape), std::string::npos) << header;
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
  const bool fortran = header.find("'fortran_order': True") != std::string::npos;
  std::vector<std::uint32_t> out(v.size());
  const char* data = bytes.data() + 10 + headerLength;
  for (int r = 0; r < v.rows; ++r)
    for (int c = 0; c < v.cols; ++c)
      for (int s = 0; s < v.slices; ++s) {
        const std::size_t k = static_cast<std::size_t>(r + v.rows * (c + v.cols * s));
        // The element's place in the file. Column-major it equals k; in C order slices run
        // fastest, so (2, 6, 0) of a 6 x 7 x 5 volume is at 0 + 5 * (6 + 7 * 2) = 100, while k is
        // 38.
        const std::size_t at = fortran ? k : static_cast<std::size_t>(s + v.slices * (c + v.cols * r));
        // Copying the bytes avoids reading floats through a cast pointer, so neither alignment nor
        // aliasing matters.
        std::memcpy(&out[k], data + 4 * at, 4);
      }
  return out;
}

// Binary mode keeps the bytes unchanged on every platform. A file that does not open gives an
// empty string, so callers check the size before they read at fixed offsets.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Cli, EveryVolumeFormatInAndOutGivesTheEnginesBits) {
  const Volume in = makeVolume(6, 7, 5, 1);
  const std::vector<std::uint32_t> want = engineBits(in);
  writeNpyVolume(file("c.npy"), in, false);
  writeNpyVolume(file("f.npy"), in, true);
  writeMatVolume(file("v5.mat"), in, MAT_FT_MAT5);
  // Each entry is an input file, followed by any further arguments that reading it needs; the loop
  // passes the first as the path and appends the rest.
  const std::vector<std::vector<std::string>> inputs = {
      {file("c.npy")}, {file("f.npy")}, {file("v5.mat")}};
  for (const auto& input : inputs) {
    // Through each volume format and back to .npy, all by the program.
    for (const std::string ext : {"npy", "mat", "nii", "nii.gz"}) {
      const fs::path out = file("out." + ext);
      std::vector<std::string> args = {input[0], out.string(), "--quiet"};
      args.insert(args.end(), input.begin() + 1, input.end());
      Outcome r = run(args);
      ASSERT_EQ(r.status, 0) << input[0] << " -> " << out << ": " << r.err;
      // The second run turns every format into .npy, the one npyOutputBits can read. An error in
      // writing or in reading a format would show in the final bits.
      const std::vector<std::string> back = {out.string(), file("back.npy").string(), "--quiet"};
      // Unwrapping the unwrapped again keeps it: its steps are all below pi.
      r = run(back);
      ASSERT_EQ(r.status, 0) << out << ": " << r.err;
      EXPECT_EQ(npyOutputBits(file("back.npy"), in), want) << input[0] << " -> " << out;
      // The next input uses the same output names, so removing the file keeps a result of this
      // round from standing in for one that was not written.
      fs::remove(out);
    }
  }
}

TEST_F(Cli, NiftiOutputKeepsTheInputsHeaderWithFloat32Values) {
  const Volume in = makeVolume(6, 7, 5, 2);
  writeNpyVolume(file("in.npy"), in, false);
  ASSERT_EQ(run({file("in.npy").string(), file("made.nii").string(), "--quiet"}).status, 0);
  // A header of the program's own: NIfTI-1, 6x7x5, float32 (16), 32 bits.
  const std::string made = fileBytes(file("made.nii"));
  // Must pass before the fields are copied out at fixed offsets below.
  ASSERT_GE(made.size(), 352u + 4 * in.size());
  std::int32_t size;
  std::int16_t dim[4], datatype, bitpix;
  float voxOffset;
  std::memcpy(&size, made.data(), 4);
  // Eight bytes are four 16-bit integers: the number of dimensions, 3, and then the extents.
  std::memcpy(dim, made.data() + 40, 8);
  std::memcpy(&datatype, made.data() + 70, 2);
  std::memcpy(&bitpix, made.data() + 72, 2);
  std::memcpy(&voxOffset, made.data() + 108, 4);
  EXPECT_EQ(size, 348);
  EXPECT_EQ(std::vector<int>(dim, dim + 4), (std::vector<int>{3, 6, 7, 5}));
  EXPECT_EQ(datatype, 16);
  EXPECT_EQ(bitpix, 32);
  EXPECT_EQ(voxOffset, 352.0f);
  // The length is given because the magic ends in a zero byte, at which a plain C string would
  // stop after three characters.
  EXPECT_EQ(made.substr(344, 4), std::string("n+1\0", 4));

  // A NIfTI input with voxel sizes, a description and an extension: the
  // output's header is the input's but for the values' type.
  std::string header = made.substr(0, 352);
  const float pixdim[4] = {1.0f, 0.9f, 1.1f, 2.5f};
  std::memcpy(header.data() + 76, pixdim, sizeof pixdim);
  std::memcpy(header.data() + 148, "keltrix test volume", 19);
  const std::int16_t float64 = 64, bits64 = 64;
  std::memcpy(header.data() + 70, &float64, 2);
  std::memcpy(header.data() + 72, &bits64, 2);
  // The values start after the 352 bytes of header and the 16 of the extension. This offset has to
  // agree with what is appended below, or the values would be read from the wrong place.
  const float offset = 368;
  std::memcpy(header.data() + 108, &offset, 4);
  header[348] = 1;  // an extension follows: 16 bytes, code 6 (a comment)
  // The size of 16 counts the extension's own size and code fields, which leaves 8 bytes of
  // content.
  const std::int32_t extension[4] = {16, 6, 0x74736574, 0};
  header.append(reinterpret_cast<const char*>(extension), 16);
  std::string values;
  for (float v : in.colMajor) values += valueBytes<double>(v, false);
  writeBytes(file("in.nii"), header + values);
  const std::vector<std::uint32_t> want = engineBits(in);
  for (const std::string out : {"out.nii", "out.nii.gz"}) {
    const Outcome r = run({file("in.nii").string(), file(out).string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = fileBytes(file(out));
    if (out.ends_with(".gz")) bytes = gunzip(bytes);
    // The output keeps the offset of 368 but has 4 bytes a value instead of 8: for 210 values 368
    // + 840 = 1208 bytes.
    ASSERT_EQ(bytes.size(), 368 + 4 * in.size()) << out;
    // Six fields may differ from the input: the type, its bits, the scaling and the display range.
    // Everything else, the voxel sizes, description and extension included, must come through byte
    // for byte.
    std::string expected = header;
    const std::int16_t float32 = 16, bits32 = 32;
    const float one = 1, zero = 0;
    std::memcpy(expected.data() + 70, &float32, 2);
    std::memcpy(expected.data() + 72, &bits32, 2);
    std::memcpy(expected.data() + 112, &one, 4);   // scl_slope
    std::memcpy(expected.data() + 116, &zero, 4);  // scl_inter
    std::memcpy(expected.data() + 124, &zero, 4);  // cal_max
    std::memcpy(expected.data() + 128, &zero, 4);  // cal_min
    EXPECT_EQ(bytes.substr(0, 368), expected) << out;
    std::vector<std::uint32_t> got(in.size());
    std::memcpy(got.data(), bytes.data() + 368, 4 * in.size());
    EXPECT_EQ(got, want) << out;
  }
}

TEST_F(Cli, PeriodicAxesAreTheEnginesPeriodicAxes) {
  const Volume in = makeVolume(6, 7, 5, 3);
  writeNpyVolume(file("in.npy"), in, false);
  // The names may come in any order, while the flags stay in the order rows, columns, slices. The
  // extents 6, 7 and 5 are all long enough to wrap.
  const struct {
    const char* axes;
    std::array<bool, 3> periodic;
  } cases[] = {{"rows", {true, false, false}},
               {"cols", {false, true, false}},
               {"columns,slices", {false, true, true}},
               {"slices,rows,cols", {true, true, true}}};
  // --periodic, and its former name --wrap-around.
  for (const char* option : {"--periodic", "--wrap-around"}) {
    for (const auto& c : cases) {
      const Outcome r = run({file("in.npy").string(), file("out.npy").string(), option, c.axes, "--quiet"});
      ASSERT_EQ(r.status, 0) << c.axes << ": " << r.err;
      // The former name has to work silently too, without a notice on the error stream.
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(npyOutputBits(file("out.npy"), in), engineBits(in, c.periodic)) << option << " " << c.axes;
    }
  }
  // Both names set one option, so giving each of them once counts as giving it twice, even with
  // different axes.
  const Outcome both = run({file("in.npy").string(), file("out.npy").string(), "--periodic", "rows", "--wrap-around",
                            "cols", "--quiet"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--wrap-around is given twice"), std::string::npos) << both.err;
}

TEST_F(Cli, PictureOfAVolumeIsItsMiddleSlice) {
  const Volume in = makeVolume(30, 20, 9, 4);
  writeNpyVolume(file("in.npy"), in, false);
  // Run without --quiet, because the volume's shape is looked for in the printed text.
  const Outcome r = run({file("in.npy").string(), file("out.nii.gz").string(), "--png", file("v.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("30x20x9"), std::string::npos) << r.out;
  const std::string png = fileBytes(file("v.png"));
  // A PNG file opens with a signature of 8 bytes, of which the second to fourth are the letters
  // PNG.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(Cli, BadVolumesAndAxesGetOneLineAndNoOutput) {
  const Volume in = makeVolume(6, 7, 2, 5);
  writeNpyVolume(file("thin.npy"), in, false);
  // As long as a NIfTI-1 header, but all zeros, so neither the header size nor the magic is there
  // to recognise it by.
  writeBytes(file("four.nii"), std::string(348, '\0'));
  std::string header(352, '\0');
  const std::int32_t size = 348;
  std::memcpy(header.data(), &size, 4);
  // Four dimensions, 2 x 2 x 2 x 3, which makes 24 values of 16 bits: the 2 * 24 bytes appended
  // below. The file is complete, so it is its fourth dimension that gets refused.
  const std::int16_t dims[5] = {4, 2, 2, 2, 3};
  std::memcpy(header.data() + 40, dims, sizeof dims);
  const std::int16_t int16 = 4, bits16 = 16;
  std::memcpy(header.data() + 70, &int16, 2);
  std::memcpy(header.data() + 72, &bits16, 2);
  const float offset = 352, pixdim[5] = {1, 1, 1, 1, 1};
  std::memcpy(header.data() + 108, &offset, 4);
  std::memcpy(header.data() + 76, pixdim, sizeof pixdim);
  std::memcpy(header.data() + 344, "n+1", 4);
  writeBytes(file("series.nii"), header + std::string(2 * 24, '\0'));
  // The later files are made from copies of this header, each changed in the fields its case is
  // about. The magic "ni1" says that the values are in a separate file, so none are appended.
  std::string pair = header;
  std::memcpy(pair.data() + 344, "ni1", 4);
  writeBytes(file("pair.nii"), pair);
  std::string shorts = header;
  const std::int16_t three[4] = {3, 2, 2, 2};
  // Overwrites the count and three extents. The old fourth extent stays in the bytes behind them,
  // but with a count of 3 it no longer belongs to the shape. Eight 16-bit values then need the 16
  // bytes appended below.
  std::memcpy(shorts.data() + 40, three, sizeof three);
  writeBytes(file("int16.nii"), shorts + std::string(16, '\0'));
  std::string truncated = shorts;
  const std::int16_t float32 = 16, bits32 = 32;
  std::memcpy(truncated.data() + 70, &float32, 2);
  std::memcpy(truncated.data() + 72, &bits32, 2);
  // Eight float32 values need 32 bytes and 20 are there, so the type is acceptable and the length
  // is not.
  writeBytes(file("short.nii"), truncated + std::string(20, '\0'));
  const std::vector<std::string> inputs = {"thin.npy", "four.nii", "series.nii", "pair.nii", "int16.nii",
                                           "short.nii"};
  // Status 2 is for arguments wrong in themselves, an unknown or repeated axis. The others give 1,
  // since they show only once the input is read: a .tif output is fine for a map but not for a
  // volume. In a stack of 6 x 7 maps the slices axis has length 1, so it cannot wrap.
  const BadCase cases[] = {
      {"slices too few to wrap", {"@/thin.npy", "@/out.npy", "--wrap-around", "slices"}, 1, "at least 3 long"},
      {"unknown axis", {"@/thin.npy", "@/out.npy", "--wrap-around", "depth"}, 2, "rows, cols and slices"},
      {"axis twice", {"@/thin.npy", "@/out.npy", "--wrap-around", "rows,rows"}, 2, "twice"},
      {"volume as TIFF", {"@/thin.npy", "@/out.tif"}, 1, "holds maps, not the 6x7x2 volume"},
      {"volume as raw", {"@/thin.npy", "@/out.f32"}, 1, "holds maps, not the 6x7x2 volume"},
      {"slices of a stack's maps", {"@/thin.npy", "@/out.npy", "--stack-axis", "2", "--wrap-around", "slices"}, 1,
       "--periodic on the stack's 6x7 maps: an axis that wraps around must be at least 3 long"},
      {"not NIfTI", {"@/four.nii", "@/out.npy"}, 1, "not a NIfTI file"},
      {"time series", {"@/series.nii", "@/out.npy"}, 1,
       "not two- or three-dimensional: the file has 4 dimensions (2x2x2x3); a series of volumes? --stack-axis N"},
      {"header and image pair", {"@/pair.nii", "@/out.npy"}, 1, "separate .img file"},
      {"integer phase", {"@/int16.nii", "@/out.npy"}, 1, "INT16"},
      {"truncated values", {"@/short.nii", "@/out.npy"}, 1, "truncated"},
  };
  for (const BadCase& c : cases) expectRefused(c, inputs);
}

}  // namespace
}  // namespace keltrix::cli_test
