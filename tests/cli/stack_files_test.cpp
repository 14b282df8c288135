// Stacks of maps in .mat files (--stack-axis), written and read back with
// libmatio, against the engine map by map, each map from a fresh generator.
#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

// An M x N x K array, column-major, as MATLAB holds it.
struct Stack {
  std::size_t dims[3];
  std::vector<float> values;
};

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
  const auto pixels = s.dims[0] * s.dims[1];
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < s.dims[2]; ++k) {
    Map m{static_cast<int>(s.dims[0]), static_cast<int>(s.dims[1]),
          std::vector<float>(s.values.begin() + static_cast<std::ptrdiff_t>(k * pixels),
                             s.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * pixels))};
    const std::vector<std::uint32_t> b = bits(engineResult(m, seed));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void writeStackMat(const fs::path& path, const Stack& s, int rank, bool doubles, mat_ft version,
                   matio_compression compression) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  std::vector<double> d(s.values.begin(), s.values.end());
  std::vector<float> f = s.values;
  std::size_t dims[3] = {s.dims[0], s.dims[1], s.dims[2]};
  matvar_t* v = doubles ? Mat_VarCreate("phi", MAT_C_DOUBLE, MAT_T_DOUBLE, rank, dims, d.data(), 0)
                        : Mat_VarCreate("phi", MAT_C_SINGLE, MAT_T_SINGLE, rank, dims, f.data(), 0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(Mat_VarWrite(mat, v, compression), 0);
  Mat_VarFree(v);
  Mat_Close(mat);
}

// The single variable of an output, its dimensions and its values' bits.
std::vector<std::uint32_t> readStackMat(const fs::path& path, std::vector<std::size_t>* dims) {
  std::vector<std::uint32_t> out;
  mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (!mat) return out;
  if (matvar_t* v = Mat_VarReadNext(mat)) {
    EXPECT_EQ(v->class_type, MAT_C_SINGLE);
    EXPECT_STREQ(v->name, "phi");
    dims->assign(v->dims, v->dims + v->rank);
    std::size_t count = 1;
    for (int d = 0; d < v->rank; ++d) count *= v->dims[d];
    const auto* p = static_cast<const std::uint32_t*>(v->data);
    out.assign(p, p + count);
    Mat_VarFree(v);
  }
  Mat_Close(mat);
  return out;
}

bool canWriteMat73(const fs::path& probe) {
  mat_t* mat = Mat_CreateVer(probe.c_str(), nullptr, MAT_FT_MAT73);
  if (!mat) return false;
  Mat_Close(mat);
  fs::remove(probe);
  return true;
}

TEST_F(Cli, StacksInMatFilesGiveTheEnginesBitsMapByMap) {
  const Stack s = makeStack(7, 9, 4);
  struct Case {
    const char* name;
    bool doubles;
    mat_ft version;
    matio_compression compression;
  };
  std::vector<Case> cases = {{"v5 single", false, MAT_FT_MAT5, MAT_COMPRESSION_NONE},
                             {"v5 double", true, MAT_FT_MAT5, MAT_COMPRESSION_NONE},
                             {"v7 compressed", false, MAT_FT_MAT5, MAT_COMPRESSION_ZLIB}};
  if (canWriteMat73(file("probe.mat"))) cases.push_back({"v7.3", true, MAT_FT_MAT73, MAT_COMPRESSION_NONE});
  for (const Case& c : cases) {
    writeStackMat(file("in.mat"), s, 3, c.doubles, c.version, c.compression);
    for (const std::string workers : {"1", "3"}) {
      const Outcome r = run({file("in.mat").string(), file("out.mat").string(), "--stack-axis", "2", "--workers",
                             workers, "--seed", "9", "--quiet"});
      ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
      std::vector<std::size_t> dims;
      EXPECT_EQ(readStackMat(file("out.mat"), &dims), engineBits(s, 9)) << c.name;
      EXPECT_EQ(dims, (std::vector<std::size_t>{7, 9, 4})) << c.name;
    }
  }
}

TEST_F(Cli, StacksAlongEveryAxisOfAMatFile) {
  // Maps along axis 0 of a 4 x 6 x 5 array are 6 x 5: element (r, c) of map
  // i is (i, r, c).
  const Stack s = makeStack(4, 6, 5);
  writeStackMat(file("in.mat"), s, 3, false, MAT_FT_MAT5, MAT_COMPRESSION_NONE);
  for (int axis = 0; axis < 3; ++axis) {
    const Outcome r = run({file("in.mat").string(), file("out.mat").string(), "--stack-axis", std::to_string(axis),
                           "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::size_t> dims;
    const std::vector<std::uint32_t> got = readStackMat(file("out.mat"), &dims);
    const std::size_t d[3] = {4, 6, 5};
    const std::size_t strides[3] = {1, 4, 24};
    const int a = axis == 0 ? 1 : 0, b = axis == 2 ? 1 : 2;  // the map's row and column axes
    for (std::size_t i = 0; i < d[axis]; ++i) {
      Map m{static_cast<int>(d[a]), static_cast<int>(d[b]), {}};
      for (std::size_t c = 0; c < d[b]; ++c)
        for (std::size_t r = 0; r < d[a]; ++r) m.colMajor.push_back(s.values[i * strides[axis] + r * strides[a] + c * strides[b]]);
      const std::vector<std::uint32_t> want = bits(engineResult(m));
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
  writeStackMat(file("in.mat"), s, 2, false, MAT_FT_MAT5, MAT_COMPRESSION_NONE);
  const Outcome r = run({file("in.mat").string(), file("out.mat").string(), "--stack-axis", "2", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::size_t> dims;
  EXPECT_EQ(readStackMat(file("out.mat"), &dims), engineBits(s));
  EXPECT_EQ(dims.front(), 5u);
  EXPECT_EQ(dims.at(1), 8u);
}

TEST_F(Cli, MatStackRefusals) {
  const Stack s = makeStack(3, 4, 2);
  writeStackMat(file("in.mat"), s, 3, false, MAT_FT_MAT5, MAT_COMPRESSION_NONE);
  const Outcome tiff = run({file("in.mat").string(), file("out.tif").string(), "--stack-axis", "0"});
  EXPECT_EQ(tiff.status, 2);
  expectOnly({"in.mat"});
  // Without --stack-axis the array is one volume, unwrapped as a whole.
  const Outcome volume = run({file("in.mat").string(), file("out.mat").string()});
  EXPECT_EQ(volume.status, 0) << volume.err;
  EXPECT_NE(volume.out.find("3x4x2"), std::string::npos) << volume.out;
}

}  // namespace
}  // namespace keltrix::cli_test
