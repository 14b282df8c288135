// Stacks of maps in .mat files (--stack-axis), written and read back with
// libmatio, against the engine map by map, each map from a fresh generator;
// stacks of volumes in .mat, .npy and NIfTI files, with axes that wrap
// around; and the combinations that are refused.
#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// An M x N x K array, column-major, as MATLAB holds it.
struct Stack {
  // Rows, columns and number of maps. Element (r, c, k) of values is at r + dims[0] * (c + dims[1]
  // * k): in a 7 x 9 x 4 stack (2, 3, 1) is at 2 + 7 * (3 + 9) = 86.
  std::size_t dims[3];
  std::vector<float> values;
};

// Appends whole column-major maps one after another. As the last axis varies slowest, this is
// already the column-major order of the three-dimensional array, and map k is one unbroken run of
// values.
Stack makeStack(int rows, int cols, int slices) {
  Stack s{{static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), static_cast<std::size_t>(slices)}, {}};
  for (int k = 0; k < slices; ++k) {
    const Map m = makeMap(rows, cols, static_cast<unsigned>(10 + k));
    s.values.insert(s.values.end(), m.colMajor.begin(), m.colMajor.end());
  }
  return s;
}

// The engine on each map along the last axis, each from state `seed`.
std::vector<std::uint32_t> engineBits(const Stack& s, std::uint32_t seed = 1) {
  // Values in one map, and so the distance between the starts of two maps: with 7 x 9 maps, map 1
  // covers values 63 to 125.
  const auto pixels = s.dims[0] * s.dims[1];
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < s.dims[2]; ++k) {
    Map m{static_cast<int>(s.dims[0]), static_cast<int>(s.dims[1]),
          std::vector<float>(s.values.begin() + static_cast<std::ptrdiff_t>(k * pixels),
                             s.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * pixels))};
    // Each map gets its own call with the same seed, so no map's bits depend on the maps before it
    // or on the order they are worked on. This is what lets the tests expect one answer for any
    // number of workers.
    const std::vector<std::uint32_t> b = bits(engineResult(m, seed));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Writes one variable, phi. The rank is separate from s.dims: with rank 2 libmatio looks at the
// first two extents alone, which fits the values only when the stack holds one map. It returns
// void because the ASSERT macros need that; a failed one leaves this function, not the test that
// called it.
void writeStackMat(const fs::path& path, const Stack& s, int rank, bool doubles, mat_ft version,
                   matio_compression compression) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  // Widening a float to double is exact, so both kinds of file hold the same phases and can share
  // one expected result.
  std::vector<double> d(s.values.begin(), s.values.end());
  std::vector<float> f = s.values;
  std::size_t dims[3] = {s.dims[0], s.dims[1], s.dims[2]};
  // With 0 as the last argument libmatio copies the data into the variable. Mat_VarFree then frees
  // that copy, while d and f stay with their vectors.
  matvar_t* v = doubles ? Mat_VarCreate("phi", MAT_C_DOUBLE, MAT_T_DOUBLE, rank, dims, d.data(), 0)
                        : Mat_VarCreate("phi", MAT_C_SINGLE, MAT_T_SINGLE, rank, dims, f.data(), 0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(Mat_VarWrite(mat, v, compression), 0);
  Mat_VarFree(v);
  // The file has to be closed here, before the program under test opens it.
  Mat_Close(mat);
}

// The single variable of an output, its dimensions and its values' bits.
std::vector<std::uint32_t> readStackMat(const fs::path& path, std::vector<std::size_t>* dims) {
  // Stays empty if the file does not open or holds no variable; dims is then left as the caller
  // passed it. Compared with a result that has elements, an empty vector fails the test.
  std::vector<std::uint32_t> out;
  mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (!mat) return out;
  if (matvar_t* v = Mat_VarReadNext(mat)) {
    EXPECT_EQ(v->class_type, MAT_C_SINGLE);
    EXPECT_STREQ(v->name, "phi");
    dims->assign(v->dims, v->dims + v->rank);
    std::size_t count = 1;
    for (int d = 0; d < v->rank; ++d) count *= v->dims[d];
    // The values are taken as bit patterns, so a comparison is exact and tells 0 from -0, which
    // comparing floats would not.
    const auto* p = static_cast<const std::uint32_t*>(v->data);
    out.assign(p, p + count);
    Mat_VarFree(v);
  }
  Mat_Close(mat);
  return out;
}

TEST_F(Cli, StacksInMatFilesGiveTheEnginesBitsMapByMap) {
  const Stack s = makeStack(7, 9, 4);
  struct Case {
    const char* name;
    bool doubles;
    mat_ft version;
    matio_compression compression;
  };
  // The v7 format is the v5 layout with its elements compressed by zlib, hence the same version
  // constant with another compression.
  std::vector<Case> cases = {{"v5 single", false, MAT_FT_MAT5, MAT_COMPRESSION_NONE},
                             {"v5 double", true, MAT_FT_MAT5, MAT_COMPRESSION_NONE},
                             {"v7 compressed", false, MAT_FT_MAT5, MAT_COMPRESSION_ZLIB}};
  // The v7.3 format is built on HDF5, and libmatio can be built without it, so this case joins the
  // list only where the probe succeeds.
  if (canWriteMat73(file("probe.mat"))) cases.push_back({"v7.3", true, MAT_FT_MAT73, MAT_COMPRESSION_NONE});
  for (const Case& c : cases) {
    writeStackMat(file("in.mat"), s, 3, c.doubles, c.version, c.compression);
    // The same bits are expected from one worker and from three, which share four maps unevenly:
    // the result must not depend on which worker takes which map.
    for (const std::string workers : {"1", "3"}) {
      const Outcome r = run({file("in.mat").string(), file("out.mat").string(), "--stack-axis", "2", "--workers",
                             workers, "--seed", "9", "--quiet"});
      ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
      std::vector<std::size_t> dims;
      // This call also fills dims, so it has to come before the check of the dimensions. The seed
      // 9 matches the one on the command line.
      EXPECT_EQ(readStackMat(file("out.mat"), &dims), engineBits(s, 9)) << c.name;
      EXPECT_EQ(dims, (std::vector<std::size_t>{7, 9, 4})) << c.name;
    }
  }
}

TEST_F(Cli, StacksAlongEveryAxisOfAMatFile) {
  // Maps along axis 0 of a 4 x 6 x 5 array are 6 x 5: element (r, c) of map
  // i is (i, r, c).
  const Stack s = makeStack(4, 6, 5);
  // One input serves all three axes; what changes is how the program cuts it into maps. It gives 4
  // maps of 6 x 5, then 6 of 4 x 5, then 5 of 4 x 6.
  writeStackMat(file("in.mat"), s, 3, false, MAT_FT_MAT5, MAT_COMPRESSION_NONE);
  for (int axis = 0; axis < 3; ++axis) {
    const Outcome r = run({file("in.mat").string(), file("out.mat").string(), "--stack-axis", std::to_string(axis),
                           "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::size_t> dims;
    const std::vector<std::uint32_t> got = readStackMat(file("out.mat"), &dims);
    const std::size_t d[3] = {4, 6, 5};
    // The distance in values between neighbours along each axis of the column-major array: 1, then
    // 4, then 4 * 6 = 24.
    const std::size_t strides[3] = {1, 4, 24};
    // The two axes left over, in rising order: 1 and 2 for axis 0, 0 and 2 for axis 1, 0 and 1 for
    // axis 2. Swapping them would hand the engine transposed maps.
    const int a = axis == 0 ? 1 : 0, b = axis == 2 ? 1 : 2;  // the map's row and column axes
    for (std::size_t i = 0; i < d[axis]; ++i) {
      // Gathers map i from its scattered places, rows fastest as the engine's map wants them. For
      // axis 1, element (3, 4) of map 2 comes from 2 * 4 + 3 * 1 + 4 * 24 = 107.
      Map m{static_cast<int>(d[a]), static_cast<int>(d[b]), {}};
      for (std::size_t c = 0; c < d[b]; ++c)
        for (std::size_t r = 0; r < d[a]; ++r) m.colMajor.push_back(s.values[i * strides[axis] + r * strides[a] + c * strides[b]]);
      const std::vector<std::uint32_t> want = bits(engineResult(m));
      // The output keeps the array's layout, so an element is looked up where its input came from,
      // while the engine's map is indexed by itself: 107 in the file against 3 + 4 * 4 = 19 in the
      // map. Using at() makes a missing or short output throw instead of reading past its end.
      for (std::size_t c = 0; c < d[b]; ++c)
        for (std::size_t r = 0; r < d[a]; ++r)
          ASSERT_EQ(got.at(i * strides[axis] + r * strides[a] + c * strides[b]), want[r + d[a] * c])
              << "axis " << axis << " map " << i;
    }
  }
}

TEST_F(Cli, AMatFilesOneMapStackHasLostItsLastDimension) {
  // MATLAB saves an M x N x 1 array with two dimensions.
  const Stack s = makeStack(5, 8, 1);
  // Rank 2 leaves the third extent out of the file, though it is in s.dims. The run below then
  // names axis 2, which the file does not have, and must still treat it as one map of 5 x 8.
  writeStackMat(file("in.mat"), s, 2, false, MAT_FT_MAT5, MAT_COMPRESSION_NONE);
  const Outcome r = run({file("in.mat").string(), file("out.mat").string(), "--stack-axis", "2", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::size_t> dims;
  EXPECT_EQ(readStackMat(file("out.mat"), &dims), engineBits(s));
  // The first two extents are checked one by one, so an output of either two or three dimensions
  // passes.
  EXPECT_EQ(dims.front(), 5u);
  EXPECT_EQ(dims.at(1), 8u);
}

TEST_F(Cli, MatStackRefusals) {
  const Stack s = makeStack(3, 4, 2);
  writeStackMat(file("in.mat"), s, 3, false, MAT_FT_MAT5, MAT_COMPRESSION_NONE);
  const Outcome tiff = run({file("in.mat").string(), file("out.tif").string(), "--stack-axis", "0"});
  EXPECT_EQ(tiff.status, 2);
  // Checked before the next run, because that one is meant to succeed and writes out.mat beside
  // the input.
  expectOnly({"in.mat"});
  // Without --stack-axis the array is one volume, unwrapped as a whole.
  const Outcome volume = run({file("in.mat").string(), file("out.mat").string()});
  EXPECT_EQ(volume.status, 0) << volume.err;
  EXPECT_NE(volume.out.find("3x4x2"), std::string::npos) << volume.out;
}

// An array of three or four dimensions, column-major, and the engine on each
// of its items along an axis: the maps or volumes the other axes make.
struct Grid {
  // The first axis varies fastest. The number of axes also tells engineBitsAlong what an item is:
  // a map for three axes, a volume for four.
  std::vector<std::size_t> dims;
  std::vector<float> values;
  std::size_t size() const { return values.size(); }
};

// A ramp along every axis plus noise, wrapped. The slope grows with the axis (0.7, 1.3, 1.9, 2.5),
// so exchanging two axes changes the data. With the default spread, neighbours along the first
// three axes differ by at most 1.9 + 0.8 = 2.7 before wrapping, which is below pi.
Grid makeGrid(std::vector<std::size_t> dims, unsigned seed, float spread = 0.4f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-spread, spread);
  Grid g{dims, {}};
  std::size_t count = 1;
  for (std::size_t d : dims) count *= d;
  for (std::size_t k = 0; k < count; ++k) {
    float v = 0;
    // Peels the index of each axis off k, fastest axis first. In a 5 x 4 x 6 x 3 grid k = 47 gives
    // 47 % 5 = 2, then 9 % 4 = 1, then 2 % 6 = 2, then 0. The ramp there is 1.4 + 1.3 + 3.8 = 6.5.
    std::size_t rest = k;
    for (std::size_t d = 0; d < dims.size(); ++d) {
      v += (0.7f + 0.6f * static_cast<float>(d)) * static_cast<float>(rest % dims[d]);
      rest /= dims[d];
    }
    // std::remainder takes away the nearest multiple of 2 pi, which leaves a value between -pi and
    // pi: 6.5 without noise becomes about 0.217.
    g.values.push_back(std::remainder(v + noise(rng), 6.2831855f));
  }
  return g;
}

// Cuts each item out of the array, unwraps it alone and puts the result back where its values came
// from, so the returned vector has the layout of g. The flags in periodic are for the item's own
// rows, columns and slices, not for the array's axes: with axis 0, the rows flag concerns axis 1
// of the array.
std::vector<std::uint32_t> engineBitsAlong(const Grid& g, std::size_t axis, std::array<bool, 3> periodic = {},
                                           std::uint32_t seed = 1) {
  // Column-major strides, each the product of the extents before it: 1, 5, 20 and 120 for a 5 x 4
  // x 6 x 3 array.
  std::vector<std::size_t> strides(g.dims.size(), 1);
  for (std::size_t d = 1; d < g.dims.size(); ++d) strides[d] = strides[d - 1] * g.dims[d - 1];
  std::vector<std::size_t> shape, step;  // the item's axes
  // Keeps the array's order among the axes that remain. Stacking 5 x 4 x 6 x 3 along axis 1 leaves
  // the shape 5, 6, 3 with steps 1, 20, 120.
  for (std::size_t d = 0; d < g.dims.size(); ++d) {
    if (d != axis) {
      shape.push_back(g.dims[d]);
      step.push_back(strides[d]);
    }
  }
  // A map becomes a volume of one slice, so the loops below serve both. The step of 0 is never
  // multiplied by anything but 0.
  if (shape.size() == 2) {
    shape.push_back(1);
    step.push_back(0);
  }
  std::vector<std::uint32_t> out(g.size());
  const std::size_t elements = shape[0] * shape[1] * shape[2];
  for (std::size_t i = 0; i < g.dims[axis]; ++i) {
    std::vector<float> in(elements), result(elements);
    // Remembers where each element lives in the array, so the results can be scattered back
    // without working out the index again. With strides 1, 5, 20, 120 and axis 1, element (3, 4,
    // 1) of item 2 is at 10 + 3 + 80 + 120 = 213, and at 53 in the item.
    std::vector<std::size_t> where(elements);
    std::size_t k = 0;
    for (std::size_t s = 0; s < shape[2]; ++s)
      for (std::size_t c = 0; c < shape[1]; ++c)
        for (std::size_t r = 0; r < shape[0]; ++r, ++k) {
          where[k] = i * strides[axis] + r * step[0] + c * step[1] + s * step[2];
          in[k] = g.values[where[k]];
        }
    // Made inside the loop so that each item starts from the seed. One sequence shared by all
    // items would tie an item's bits to those before it.
    keltrix::RandSequence draws(seed);
    const auto M = static_cast<std::int32_t>(shape[0]), N = static_cast<std::int32_t>(shape[1]);
    // Decided by the array's dimensions, because shape has three entries by now in either case. A
    // volume of one slice from a four-dimensional array still goes to the volume function.
    if (g.dims.size() == 3) {
      keltrix::unwrapPhaseMap(in.data(), result.data(), M, N, {.draws = &draws, .periodic = periodic});
    } else {
      keltrix::unwrapPhaseVolume(in.data(), result.data(), M, N, static_cast<std::int32_t>(shape[2]),
                                 {.draws = &draws, .periodic = periodic});
    }
    for (k = 0; k < elements; ++k) out[where[k]] = std::bit_cast<std::uint32_t>(result[k]);
  }
  return out;
}

void writeGridMat(const fs::path& path, const Grid& g, mat_ft version) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  std::vector<double> d(g.values.begin(), g.values.end());
  std::vector<std::size_t> dims = g.dims;
  // The rank follows the grid, so the same helper writes arrays of three, four and five
  // dimensions.
  matvar_t* v = Mat_VarCreate("phi", MAT_C_DOUBLE, MAT_T_DOUBLE, static_cast<int>(dims.size()), dims.data(),
                              d.data(), 0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(Mat_VarWrite(mat, v, MAT_COMPRESSION_NONE), 0);
  Mat_VarFree(v);
  Mat_Close(mat);
}

// A NIfTI-1 file of float32 values, its header made byte by byte: dim[0]
// and the dimensions, unit voxel sizes, the values from byte 352.
std::string niftiBytes(const Grid& g) {
  std::string bytes = niftiFloatHeader({g.dims.begin(), g.dims.end()});
  // NIfTI also stores the first axis fastest, so the column-major values go in as they stand.
  for (float v : g.values) bytes += valueBytes<float>(v, false);
  return bytes;
}

// The bits of the values of a NIfTI-1 output with a 352-byte header.
std::vector<std::uint32_t> niftiOutputBits(const std::string& bytes, std::size_t count) {
  std::vector<std::uint32_t> out(count);
  // Copies only if the file has exactly the expected size, for example 352 + 4 * 360 = 1792 bytes
  // for 6 x 5 x 4 x 3 values. Otherwise the result stays all zeros and nothing is read past the
  // end.
  if (bytes.size() == 352 + 4 * count) std::memcpy(out.data(), bytes.data() + 352, 4 * count);
  return out;
}

// The values of a Fortran-order .npy output, with the shape it says.
std::vector<std::uint32_t> npyFortranBits(const std::string& bytes, const std::string& shape) {
  // Bytes 8 and 9 hold the length of the header text, low byte first. The casts keep a byte of 128
  // or more from turning negative. A length of 118 puts the values at byte 10 + 118 = 128.
  const std::size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  const std::string header = bytes.substr(10, headerLength);
  EXPECT_NE(header.find("'fortran_order': True, 'shape': " + shape), std::string::npos) << header;
  // The count comes from the file's size and not from the shape, so an output with too few or too
  // many values gives a vector of another length and fails the comparison.
  std::vector<std::uint32_t> out((bytes.size() - 10 - headerLength) / 4);
  std::memcpy(out.data(), bytes.data() + 10 + headerLength, 4 * out.size());
  return out;
}

TEST_F(Cli, StacksOfVolumesInMatFilesAlongEveryAxis) {
  // Four different extents, so that a mistaken axis shows in the number of volumes and in their
  // shape as well as in the values.
  const Grid g = makeGrid({5, 4, 6, 3}, 21);
  std::vector<mat_ft> versions = {MAT_FT_MAT5};
  if (canWriteMat73(file("probe.mat"))) versions.push_back(MAT_FT_MAT73);
  for (const mat_ft version : versions) {
    writeGridMat(file("in.mat"), g, version);
    for (std::size_t axis = 0; axis < 4; ++axis) {
      for (const std::string workers : {"1", "3"}) {
        const Outcome r = run({file("in.mat").string(), file("out.mat").string(), "--stack-axis",
                               std::to_string(axis), "--workers", workers, "--seed", "7"});
        ASSERT_EQ(r.status, 0) << axis << ": " << r.err;
        // Every extent here is above 1, so the plural is right for each axis; the stack of one
        // further down is reported as "1 volume".
        EXPECT_NE(r.out.find(std::to_string(g.dims[axis]) + " volumes of "), std::string::npos) << r.out;
        std::vector<std::size_t> dims;
        EXPECT_EQ(readStackMat(file("out.mat"), &dims), engineBitsAlong(g, axis, {}, 7)) << "axis " << axis;
        EXPECT_EQ(dims, g.dims);
      }
    }
  }
  // A volume that MATLAB saved with its trailing 1 dropped is a stack of one
  // along axis 3, as in MATLAB.
  const Grid one = makeGrid({5, 4, 6}, 22);
  writeGridMat(file("one.mat"), one, MAT_FT_MAT5);
  const Outcome r = run({file("one.mat").string(), file("out.mat").string(), "--stack-axis", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 volume of 5x4x6"), std::string::npos) << r.out;
  std::vector<std::size_t> dims;
  // The same values with the trailing 1 restored. engineBitsAlong needs it: there must be an axis
  // 3 to walk along, and three dimensions would send the data to the map function. A last extent
  // of 1 moves no element.
  Grid asFour = one;
  asFour.dims.push_back(1);
  EXPECT_EQ(readStackMat(file("out.mat"), &dims), engineBitsAlong(asFour, 3));
  EXPECT_EQ(dims, asFour.dims);
}

TEST_F(Cli, WrapAroundOnEachItemOfAStack) {
  // The axis names apply to each item, in any order, and "columns" means the same as "cols".
  // Stacking 4 x 6 x 5 along axis 0 gives 6 x 5 maps, so "cols,rows" wraps the array's axes 2 and
  // 1. Each wrapped axis is at least 3 long, the shortest the program accepts.
  const struct {
    std::vector<std::size_t> dims;
    std::size_t axis;
    const char* axes;
    std::array<bool, 3> periodic;
  } cases[] = {{{6, 5, 4}, 2, "rows", {true, false, false}},
               {{4, 6, 5}, 0, "cols,rows", {true, true, false}},
               {{5, 4, 6, 3}, 3, "slices", {false, false, true}},
               {{5, 3, 4, 6}, 1, "rows,cols,slices", {true, true, true}},
               {{3, 5, 4, 6}, 0, "columns", {false, true, false}}};
  for (const auto& c : cases) {
    // Noise enough that the joins through the seams make a difference.
    const Grid g = makeGrid(c.dims, 23, 2.5f);
    writeGridMat(file("in.mat"), g, MAT_FT_MAT5);
    const Outcome r = run({file("in.mat").string(), file("out.mat").string(), "--stack-axis", std::to_string(c.axis),
                           "--wrap-around", c.axes, "--workers", "2", "--quiet"});
    ASSERT_EQ(r.status, 0) << c.axes << ": " << r.err;
    std::vector<std::size_t> dims;
    const std::vector<std::uint32_t> want = engineBitsAlong(g, c.axis, c.periodic);
    // Guards the test itself: if wrapping made no difference to this data, an ignored option would
    // pass unnoticed.
    EXPECT_NE(want, engineBitsAlong(g, c.axis)) << c.axes;
    EXPECT_EQ(readStackMat(file("out.mat"), &dims), want) << c.axes;
  }
}

TEST_F(Cli, ANiftiTimeSeriesIsAStackOfVolumes) {
  const Grid g = makeGrid({6, 5, 4, 3}, 24);
  writeBytes(file("series.nii"), niftiBytes(g));
  // Along axis 3, the time: its header kept, each volume the engine's bits,
  // compressed or not.
  for (const std::string out : {"out.nii", "out.nii.gz"}) {
    const Outcome r = run({file("series.nii").string(), file(out).string(), "--stack-axis", "3", "--wrap-around",
                           "slices"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 volumes of 6x5x4"), std::string::npos) << r.out;
    std::string bytes = slurpFile(file(out));
    if (out.ends_with(".gz")) bytes = gunzip(bytes);
    // The expected header is the input's own 352 bytes with one field changed, so any other byte
    // the program altered would fail the comparison.
    std::string header = niftiBytes(g).substr(0, 352);
    const float one = 1;
    std::memcpy(header.data() + 112, &one, 4);  // scl_slope: the values are as they are
    EXPECT_EQ(bytes.substr(0, 352), header);
    EXPECT_EQ(niftiOutputBits(bytes, g.size()), engineBitsAlong(g, 3, {false, false, true}));
  }
  // Along another axis, into a .npy of four dimensions in Fortran order.
  const Outcome r = run({file("series.nii").string(), file("out.npy").string(), "--stack-axis", "0", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(npyFortranBits(slurpFile(file("out.npy")), "(6, 5, 4, 3)"), engineBitsAlong(g, 0));
  // From .npy to a NIfTI file of the program's own header: four dimensions.
  const Outcome made = run({file("out.npy").string(), file("made.nii").string(), "--stack-axis", "3", "--quiet"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bytes = slurpFile(file("made.nii"));
  // The dim field is eight 16-bit integers from byte 40, so it ends at byte 56. The first of them
  // is the number of dimensions, which is why 4 comes before the extents 6, 5, 4 and 3.
  ASSERT_GE(bytes.size(), 56u);
  std::int16_t dims[5];
  std::memcpy(dims, bytes.data() + 40, sizeof dims);
  EXPECT_EQ(std::vector<int>(dims, dims + 5), (std::vector<int>{4, 6, 5, 4, 3}));
}

TEST_F(Cli, BadStacksOfVolumesGetOneLineAndNoOutput) {
  // The small extents matter: the 2 slices of these volumes are too few to wrap around, and the 2
  // volumes of series.nii put picture item 3 out of range.
  writeGridMat(file("four.mat"), makeGrid({5, 4, 2, 3}, 25), MAT_FT_MAT5);
  writeGridMat(file("five.mat"), makeGrid({2, 3, 2, 3, 2}, 26), MAT_FT_MAT5);
  writeBytes(file("series.nii"), niftiBytes(makeGrid({4, 5, 3, 2}, 27)));
  writeBytes(file("mask.nii"), niftiBytes(makeGrid({4, 5, 4}, 28)));
  std::string cube = npyHeader("<f4", false, "(2, 3, 4)");
  for (int i = 0; i < 24; ++i) cube += valueBytes<float>(0.1f * static_cast<float>(i), false);
  writeBytes(file("cube.npy"), cube);
  // Headers alone: their shapes are refused before any value is looked for,
  // and before any product of the extents could overflow.
  writeBytes(file("huge.npy"), npyHeader("<f4", false, "(2147483647, 2147483647, 2147483647, 2)"));
  // The whole array would have 3.6e10 elements, which 64 bits hold easily; it is the single extent
  // of 3000000000 that passes the largest signed 32-bit value, 2147483647.
  writeBytes(file("wide.npy"), npyHeader("<f4", false, "(3, 3000000000, 2, 2)"));
  // Here each extent is small enough by itself, but one volume has 40000 * 40000 * 2 = 3.2e9
  // elements.
  writeBytes(file("big.npy"), npyHeader("<f4", true, "(40000, 40000, 2, 5)"));
  // Stacked along axis 0 this has two items, each without elements, so a zero in any extent counts
  // as an empty stack, not just one along the stack's axis.
  writeBytes(file("empty.npy"), npyHeader("<f4", false, "(2, 0, 3, 4)"));
  const std::vector<std::string> inputs = {"four.mat", "five.mat", "series.nii", "mask.nii", "cube.npy",
                                           "huge.npy", "wide.npy", "big.npy", "empty.npy"};
  // Each case gives a name, the arguments, the exit status and a piece of the message. Status 2
  // goes with errors the command line shows by itself, such as axis 4 or --png-item without a
  // picture; status 1 with those that need the input's contents. Messages about axes say
  // --periodic even when the option was given as --wrap-around.
  const BadCase cases[] = {
      {"axis beyond four dimensions", {"@/four.mat", "@/out.mat", "--stack-axis", "4"}, 2,
       "--stack-axis must be 0, 1, 2 or 3"},
      {"axis 3 of three dimensions", {"@/cube.npy", "@/out.npy", "--stack-axis", "3"}, 1,
       "no axis 3 to stack along: the array has 3 dimensions (2x3x4)"},
      {"five dimensions", {"@/five.mat", "@/out.mat", "--stack-axis", "0", "--var", "phi"}, 1,
       "not three- or four-dimensional: variable \"phi\" has 5 dimensions (2x3x2x3x2)"},
      {"no variable of four dimensions or three", {"@/five.mat", "@/out.mat", "--stack-axis", "0"}, 1,
       "holds no three- or four-dimensional real numeric variable"},
      {"four dimensions without a stack", {"@/four.mat", "@/out.mat", "--var", "phi"}, 1,
       "variable \"phi\" has 4 dimensions (5x4x2x3); a series of volumes? --stack-axis N unwraps each"},
      {"too few slices to wrap", {"@/four.mat", "@/out.mat", "--stack-axis", "3", "--wrap-around", "rows,slices"}, 1,
       "--periodic on the stack's 5x4x2 volumes: an axis that wraps around must be at least 3 long"},
      {"too few frames' rows to wrap", {"@/series.nii", "@/out.nii", "--stack-axis", "0", "--wrap-around", "slices"},
       1, "--periodic on the stack's 5x3x2 volumes"},
      {"the slices of maps", {"@/cube.npy", "@/out.npy", "--stack-axis", "1", "--wrap-around", "slices"}, 1,
       "the stack's 2x4 maps: an axis that wraps around must be at least 3 long"},
      {"a mask of another volume", {"@/series.nii", "@/out.nii", "--stack-axis", "3", "--mask", "@/mask.nii"}, 1,
       "the mask is 4x5x4, but the stack's volumes are 4x5x3"},
      {"a stack into a raster", {"@/series.nii", "@/out.tif", "--stack-axis", "3"}, 2, ".npy, .mat and NIfTI"},
      {"a picture of an item the stack lacks",
       {"@/series.nii", "@/out.nii", "--stack-axis", "3", "--png", "@/p.png", "--png-item", "3"}, 1,
       "--png-item 3: the stack holds 2 volumes"},
      {"a picture's item without a stack", {"@/series.nii", "@/out.nii", "--png", "@/p.png", "--png-item", "1"}, 2,
       "--png-item names the item of a stack"},
      {"a picture's item without a picture", {"@/series.nii", "@/out.nii", "--stack-axis", "3", "--png-item", "1"}, 2,
       "--png-item names the item of a stack"},
      {"a picture's item 0", {"@/series.nii", "@/out.nii", "--stack-axis", "3", "--png", "@/p.png", "--png-item", "0"},
       2, "--png-item must be from 1"},
      {"volumes of 2^93 elements", {"@/huge.npy", "@/out.npy", "--stack-axis", "3"}, 1,
       "2147483647x2147483647x2147483647x2, a stack of 2147483647x2147483647x2147483647 volumes: the map or "
       "volume is too large"},
      {"an extent beyond 32 bits", {"@/wide.npy", "@/out.npy", "--stack-axis", "0"}, 1,
       "3x3000000000x2x2: the map or volume is too large"},
      {"volumes beyond the limits", {"@/big.npy", "@/out.npy", "--stack-axis", "3"}, 1,
       "40000x40000x2x5, a stack of 40000x40000x2 volumes: the map or volume is too large"},
      {"an empty stack of volumes", {"@/empty.npy", "@/out.npy", "--stack-axis", "0"}, 1,
       "the stack is empty (2x0x3x4)"},
  };
  for (const BadCase& c : cases) expectRefused(c, inputs);
}

}  // namespace
}  // namespace keltrix::cli_test
