// The command-line program, run as a user runs it, on small files of every
// format: its values bit for bit against the engine, orientation and dtype
// round trips, and every kind of bad input.
#include <gtest/gtest.h>
#include <matio.h>
#include <tiffio.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "phase_unwrap.h"

namespace fs = std::filesystem;

namespace {

// A map with its values indexed (r, c), independent of any storage order.
struct Map {
  int rows = 0, cols = 0;
  std::vector<float> colMajor;
  float at(int r, int c) const { return colMajor[static_cast<std::size_t>(r + rows * c)]; }
};

Map makeMap(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
  Map m{rows, cols, {}};
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      m.colMajor.push_back(std::remainder(0.9f * r - 1.7f * c + noise(rng), 6.2831855f));
  return m;
}

Map engineResult(const Map& in, std::uint32_t seed = 1) {
  Map out{in.rows, in.cols, std::vector<float>(in.colMajor.size())};
  keltrix::RandSequence draws(seed);
  keltrix::unwrapPhaseMap(in.colMajor.data(), out.colMajor.data(), in.rows, in.cols, {.draws = &draws});
  return out;
}

std::vector<std::uint32_t> bits(const Map& m) {
  std::vector<std::uint32_t> b;
  for (float v : m.colMajor) b.push_back(std::bit_cast<std::uint32_t>(v));
  return b;
}

// ---- writing inputs ----

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
std::string valueBytes(T v, bool bigEndian) {
  std::string b(sizeof(T), '\0');
  std::memcpy(b.data(), &v, sizeof(T));
  if (bigEndian) std::reverse(b.begin(), b.end());
  return b;
}

std::string npyHeader(const std::string& descr, bool fortran, const std::string& shape) {
  std::string h = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                  ", 'shape': " + shape + ", }";
  h.append((64 - (10 + h.size() + 1) % 64) % 64, ' ');
  h.push_back('\n');
  std::string out = "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(h.size() & 0xFF);
  out += static_cast<char>(h.size() >> 8);
  return out + h;
}

void writeNpy(const fs::path& path, const Map& m, bool doubles, bool fortran, bool bigEndian = false) {
  std::string bytes = npyHeader(std::string(bigEndian ? ">" : "<") + (doubles ? "f8" : "f4"), fortran,
                                "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")");
  for (int i = 0; i < m.rows * m.cols; ++i) {
    const int r = fortran ? i % m.rows : i / m.cols;
    const int c = fortran ? i / m.rows : i % m.cols;
    bytes += doubles ? valueBytes<double>(m.at(r, c), bigEndian) : valueBytes<float>(m.at(r, c), bigEndian);
  }
  writeBytes(path, bytes);
}

void writeRaw(const fs::path& path, const Map& m) {
  std::string bytes;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) bytes += valueBytes<float>(m.at(r, c), false);
  writeBytes(path, bytes);
}

void writeTiff(const fs::path& path, const Map& m, bool doubles) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, m.cols);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, m.rows);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, doubles ? 64 : 32);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  for (int r = 0; r < m.rows; ++r) {
    std::vector<double> d;
    std::vector<float> f;
    for (int c = 0; c < m.cols; ++c) {
      d.push_back(m.at(r, c));
      f.push_back(m.at(r, c));
    }
    TIFFWriteScanline(t, doubles ? static_cast<void*>(d.data()) : static_cast<void*>(f.data()), r, 0);
  }
  TIFFClose(t);
}

void writeMat(const fs::path& path, const std::vector<std::pair<std::string, Map>>& vars, bool doubles,
              mat_ft version = MAT_FT_MAT5) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  for (const auto& [name, m] : vars) {
    std::size_t dims[2] = {static_cast<std::size_t>(m.rows), static_cast<std::size_t>(m.cols)};
    std::vector<double> d(m.colMajor.begin(), m.colMajor.end());
    std::vector<float> f = m.colMajor;
    matvar_t* v = doubles ? Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, d.data(), 0)
                          : Mat_VarCreate(name.c_str(), MAT_C_SINGLE, MAT_T_SINGLE, 2, dims, f.data(), 0);
    Mat_VarWrite(mat, v, MAT_COMPRESSION_NONE);
    Mat_VarFree(v);
  }
  Mat_Close(mat);
}

// ---- reading outputs, independently of the program's own readers ----

Map readNpyOutput(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  const std::string header = bytes.substr(10, headerLength);
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
  EXPECT_NE(header.find("'fortran_order': False"), std::string::npos) << header;
  Map m;
  std::sscanf(header.substr(header.find("'shape': (")).c_str(), "'shape': (%d, %d)", &m.rows, &m.cols);
  m.colMajor.resize(static_cast<std::size_t>(m.rows) * m.cols);
  const char* data = bytes.data() + 10 + headerLength;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c)
      std::memcpy(&m.colMajor[static_cast<std::size_t>(r + m.rows * c)], data + 4 * (c + m.cols * r), 4);
  return m;
}

Map readRawOutput(const fs::path& path, int rows, int cols) {
  std::ifstream in(path, std::ios::binary);
  Map m{rows, cols, std::vector<float>(static_cast<std::size_t>(rows) * cols)};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      in.read(reinterpret_cast<char*>(&m.colMajor[static_cast<std::size_t>(r + rows * c)]), 4);
  return m;
}

Map readTiffOutput(const fs::path& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  Map m;
  if (!t) return m;
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
  EXPECT_EQ(bps, 32);
  m.rows = static_cast<int>(h);
  m.cols = static_cast<int>(w);
  m.colMajor.resize(static_cast<std::size_t>(w) * h);
  std::vector<float> line(w);
  for (std::uint32_t r = 0; r < h; ++r) {
    TIFFReadScanline(t, line.data(), r, 0);
    for (std::uint32_t c = 0; c < w; ++c) m.colMajor[r + static_cast<std::size_t>(h) * c] = line[c];
  }
  TIFFClose(t);
  return m;
}

Map readMatOutput(const fs::path& path, std::string* name) {
  mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  Map m;
  if (!mat) return m;
  matvar_t* v = Mat_VarReadNext(mat);
  if (v) {
    EXPECT_EQ(v->class_type, MAT_C_SINGLE);
    m.rows = static_cast<int>(v->dims[0]);
    m.cols = static_cast<int>(v->dims[1]);
    const auto* f = static_cast<const float*>(v->data);
    m.colMajor.assign(f, f + m.rows * m.cols);
    if (name) *name = v->name;
    Mat_VarFree(v);
    EXPECT_EQ(Mat_VarReadNextInfo(mat), nullptr) << "more than one variable";
  }
  Mat_Close(mat);
  return m;
}

// ---- running the program ----

struct Outcome {
  int status;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("keltrix-cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name) const { return dir_ / name; }

  Outcome run(const std::vector<std::string>& args) const {
    std::string cmd = "'" + std::string(KELTRIX_CLI_PATH) + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " >'" + (dir_ / "stdout.txt").string() + "' 2>'" + (dir_ / "stderr.txt").string() + "'";
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ / "stdout.txt"), slurp(dir_ / "stderr.txt")};
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return r;
  }

  // Nothing but the given files is left in the folder (no partial outputs).
  void expectOnly(std::vector<std::string> names) const {
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(dir_)) present.push_back(e.path().filename().string());
    std::sort(present.begin(), present.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(present, names);
  }

  fs::path dir_;
};

TEST_F(Cli, EveryFormatInAndOutGivesTheEnginesBits) {
  const Map in = makeMap(6, 9, 1);
  const Map want = engineResult(in);
  writeNpy(file("in.npy"), in, false, false);
  writeTiff(file("in.tif"), in, false);
  writeMat(file("in.mat"), {{"phase", in}}, false);
  writeRaw(file("in.f32"), in);
  const std::vector<std::vector<std::string>> inputs = {
      {file("in.npy")}, {file("in.tif")}, {file("in.mat")}, {file("in.f32"), "--size", "6x9"}};
  for (const auto& input : inputs) {
    for (const std::string ext : {"npy", "tiff", "mat", "raw"}) {
      const fs::path out = file("out." + ext);
      std::vector<std::string> args = {input[0], out.string(), "--quiet"};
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
      EXPECT_EQ(got.rows, 6);
      EXPECT_EQ(got.cols, 9);
      EXPECT_EQ(bits(got), bits(want)) << input[0] << " -> " << out;
      if (ext == "mat") EXPECT_EQ(name, input[0].ends_with(".mat") ? "phase" : "unwrapped");
      fs::remove(out);
    }
  }
}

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

TEST_F(Cli, SeedAndThreads) {
  const Map in = makeMap(2, 40, 3);  // border pixels only: the draws decide
  writeRaw(file("in.f32"), in);
  for (const char* seed : {"1", "5", "4294967295"}) {
    const Map want = engineResult(in, static_cast<std::uint32_t>(std::stoul(seed)));
    for (const char* threads : {"1", "7"}) {
      const Outcome r = run({file("in.f32").string(), file("out.f32").string(), "--size", "2x40", "--seed", seed,
                         "--threads", threads, "--quiet"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(bits(readRawOutput(file("out.f32"), 2, 40)), bits(want)) << seed << " " << threads;
    }
  }
  EXPECT_NE(bits(engineResult(in, 1)), bits(engineResult(in, 5))) << "the map does not show the seed";
}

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
  EXPECT_EQ(name, "beta");
  r = run({file("two.mat").string(), file("x.mat").string(), "--var", "gamma"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("gamma"), std::string::npos) << r.err;
  writeMat(file("v73.mat"), {{"phase", a}}, true, MAT_FT_MAT73);
  if (fs::exists(file("v73.mat")) && fs::file_size(file("v73.mat")) > 0) {
    r = run({file("v73.mat").string(), file("o73.npy").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bits(readNpyOutput(file("o73.npy"))), bits(engineResult(a)));
  }
}

TEST_F(Cli, NaNAndInfinitiesPassThrough) {
  Map in = makeMap(8, 8, 6);
  in.colMajor[20] = NAN;
  in.colMajor[30] = INFINITY;
  writeRaw(file("in.f32"), in);
  const Outcome r = run({file("in.f32").string(), file("out.f32").string(), "--size", "8x8", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Map out = readRawOutput(file("out.f32"), 8, 8);
  EXPECT_TRUE(std::isnan(out.colMajor[20]));
  EXPECT_EQ(out.colMajor[30], INFINITY);
  EXPECT_EQ(bits(out), bits(engineResult(in)));
}

TEST_F(Cli, SummaryLineHelpAndVersion) {
  writeRaw(file("in.f32"), makeMap(3, 4, 7));
  Outcome r = run({file("in.f32").string(), file("out.npy").string(), "--size", "3x4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3x4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rad"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: keltrix INPUT OUTPUT"), std::string::npos);
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("keltrix ", 0), 0u) << r.out;
}

TEST_F(Cli, PictureHasBothPanels) {
  writeRaw(file("in.f32"), makeMap(30, 50, 8));
  const Outcome r = run({file("in.f32").string(), file("out.npy").string(), "--size", "30x50", "--png",
                     file("pic.png").string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream png(file("pic.png"), std::ios::binary);
  unsigned char head[24];
  png.read(reinterpret_cast<char*>(head), 24);
  EXPECT_EQ(std::memcmp(head, "\x89PNG\r\n\x1a\n", 8), 0);
  const std::uint32_t width = (head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19];
  const std::uint32_t height = (head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23];
  EXPECT_GT(width, 2 * 512u) << "two panels of 512 pixels";
  EXPECT_GT(height, 30u * 512 / 50);
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the folder
  int status;
  std::string says;
};

TEST_F(Cli, BadInputGetsOneLineAndNoOutput) {
  const Map m = makeMap(4, 5, 9);
  writeRaw(file("m.f32"), m);
  writeNpy(file("m.npy"), m, false, false);
  {
    std::string whole;
    std::ifstream in(file("m.npy"), std::ios::binary);
    whole.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    writeBytes(file("short.npy"), whole.substr(0, whole.size() - 10));
    writeBytes(file("header.npy"), whole.substr(0, 20));
  }
  writeBytes(file("int.npy"), npyHeader("<i4", false, "(2, 2)") + std::string(16, '\0'));
  writeBytes(file("cube.npy"), npyHeader("<f4", false, "(2, 2, 2)") + std::string(32, '\0'));
  writeBytes(file("vector.npy"), npyHeader("<f4", false, "(5,)") + std::string(20, '\0'));
  writeBytes(file("huge.npy"), npyHeader("<f4", false, "(46341, 46341)"));
  writeBytes(file("garbage.npy"), "not a numpy file at all");
  writeBytes(file("garbage.tif"), "II*\0garbage");
  writeBytes(file("garbage.mat"), std::string(200, 'x'));
  const std::vector<std::string> inputs = {"m.f32", "m.npy", "short.npy", "header.npy", "int.npy",
                                           "cube.npy", "vector.npy", "huge.npy", "garbage.npy",
                                           "garbage.tif", "garbage.mat"};
  const BadCase cases[] = {
      {"missing file", {"@/none.npy", "@/out.npy"}, 1, "none.npy: no such file"},
      {"unknown input extension", {"@/m.f32x", "@/out.npy"}, 2, "unknown extension"},
      {"unknown output extension", {"@/m.npy", "@/out.png"}, 2, "unknown extension"},
      {"truncated data", {"@/short.npy", "@/out.npy"}, 1, "short.npy: truncated"},
      {"truncated header", {"@/header.npy", "@/out.npy"}, 1, "header.npy: truncated"},
      {"wrong dtype", {"@/int.npy", "@/out.npy"}, 1, "wrong dtype"},
      {"three dimensions", {"@/cube.npy", "@/out.npy"}, 1, "not two-dimensional"},
      {"one dimension", {"@/vector.npy", "@/out.npy"}, 1, "not two-dimensional"},
      {"too large", {"@/huge.npy", "@/out.npy"}, 1, "too large"},
      {"not npy", {"@/garbage.npy", "@/out.npy"}, 1, "not a .npy file"},
      {"not tiff", {"@/garbage.tif", "@/out.npy"}, 1, "garbage.tif: "},
      {"not mat", {"@/garbage.mat", "@/out.npy"}, 1, "not a readable .mat file"},
      {"raw without size", {"@/m.f32", "@/out.npy"}, 1, "needs --size"},
      {"size does not match", {"@/m.f32", "@/out.npy", "--size", "5x5"}, 1, "needs 100 bytes, but the file holds 80"},
      {"size malformed", {"@/m.f32", "@/out.npy", "--size", "4by5"}, 2, "--size must be ROWSxCOLS"},
      {"size for npy", {"@/m.npy", "@/out.npy", "--size", "4x5"}, 1, "only for raw files"},
      {"bad seed", {"@/m.npy", "@/out.npy", "--seed", "-3"}, 2, "--seed"},
      {"bad threads", {"@/m.npy", "@/out.npy", "--threads", "0"}, 2, "--threads"},
      {"unknown option", {"@/m.npy", "@/out.npy", "--fast"}, 2, "unknown option --fast"},
      {"one file only", {"@/m.npy"}, 2, "INPUT and OUTPUT"},
      {"output is the input", {"@/m.npy", "@/m.npy"}, 2, "never overwritten"},
      {"picture not png", {"@/m.npy", "@/out.npy", "--png", "@/pic.jpg"}, 2, ".png"},
      {"output folder missing", {"@/m.npy", "@/no/such/dir/out.npy"}, 1, "out.npy: "},
  };
  for (const BadCase& c : cases) {
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (a.rfind("@/", 0) == 0) a = (dir_ / a.substr(2)).string();
      args.push_back(a);
    }
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    expectOnly(inputs);
  }
}

}  // namespace
