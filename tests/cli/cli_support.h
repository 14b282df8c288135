// Helpers of the program's tests: maps, files of every format written
// independently of the program, outputs read back, and a fixture that runs
// the program in a folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <matio.h>
#include <tiffio.h>
#include <zlib.h>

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

#include <sys/wait.h>
#include <unistd.h>

#include <keltrix/phase_unwrap.h>

namespace fs = std::filesystem;

namespace keltrix::cli_test {

// A map with its values indexed (r, c), independent of any storage order.
struct Map {
  int rows = 0, cols = 0;
  std::vector<float> colMajor;
  // Element (r, c) sits at r + rows * c, so with 3 rows (1, 2) is element 7. Neither index is
  // checked against the extents.
  float at(int r, int c) const { return colMajor[static_cast<std::size_t>(r + rows * c)]; }
};

inline Map makeMap(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
  Map m{rows, cols, {}};
  // Columns are the outer loop because push_back must fill colMajor in column-major order.
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      m.colMajor.push_back(std::remainder(0.9f * r - 1.7f * c + noise(rng), 6.2831855f));
  return m;
}

// The expected result, taken straight from the engine. A fresh RandSequence for each call makes
// the result depend on the map and the seed alone, not on earlier calls.
inline Map engineResult(const Map& in, std::uint32_t seed = 1) {
  Map out{in.rows, in.cols, std::vector<float>(in.colMajor.size())};
  keltrix::RandSequence draws(seed);
  keltrix::unwrapPhaseMap(in.colMajor.data(), out.colMajor.data(), in.rows, in.cols, {.draws = &draws});
  return out;
}

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 differ, while a NaN
// equals a NaN of the same bits.
inline std::vector<std::uint32_t> bits(const Map& m) {
  std::vector<std::uint32_t> b;
  for (float v : m.colMajor) b.push_back(std::bit_cast<std::uint32_t>(v));
  return b;
}

// ---- writing inputs ----

inline void writeBytes(const fs::path& path, const std::string& bytes) {
  // The explicit size keeps zero bytes inside the data. The temporary stream closes at the end of
  // the statement, so the file is complete when the function returns.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
inline std::string valueBytes(T v, bool bigEndian) {
  std::string b(sizeof(T), '\0');
  std::memcpy(b.data(), &v, sizeof(T));
  // The copied bytes are in the host's order, so reversing them gives big-endian on a
  // little-endian host: 1.0f goes from 00 00 80 3F to 3F 80 00 00.
  if (bigEndian) std::reverse(b.begin(), b.end());
  return b;
}

// A version 1.0 .npy header holding the dict text as it is, padded and
// ended as NumPy does.
inline std::string npyHeaderOf(std::string h) {
  // Ten bytes of magic, version and length come first and a newline last, and the total must be a
  // multiple of 64. A dict of 60 characters makes 71, so 57 spaces bring it to 128. The outer % 64
  // adds none where the total already fits, as with 53 characters.
  h.append((64 - (10 + h.size() + 1) % 64) % 64, ' ');
  h.push_back('\n');
  std::string out = "\x93NUMPY";
  out += '\x01';
  // Appended as a single char, since a zero inside a string literal would end the text there.
  out += '\x00';
  // The length, low byte first, counts the padding and the newline, so it must be taken after both
  // are added: 118 for the 60-character dict. Two bytes hold at most 65535.
  out += static_cast<char>(h.size() & 0xFF);
  out += static_cast<char>(h.size() >> 8);
  return out + h;
}

// A NIfTI-1 header of float32 values with these dimensions (dim[0] their
// count), unit voxel sizes, the values from byte 352 after four bytes of no
// extension.
inline std::string niftiFloatHeader(const std::vector<std::int64_t>& extents) {
  // Fields not set below stay zero. Among them is the slope at byte 112, where NIfTI-1 takes zero
  // to mean that values are not scaled.
  std::string h(352, '\0');
  const std::int32_t size = 348;
  std::memcpy(h.data(), &size, 4);
  // Extents {5, 4, 3} give 3, 5, 4, 3, 1, 1, 1, 1. There is room for seven extents, each at most
  // 32767.
  std::int16_t dims[8] = {static_cast<std::int16_t>(extents.size()), 1, 1, 1, 1, 1, 1, 1};
  for (std::size_t d = 0; d < extents.size(); ++d) dims[d + 1] = static_cast<std::int16_t>(extents[d]);
  std::memcpy(h.data() + 40, dims, sizeof dims);
  const std::int16_t float32 = 16, bits = 32;
  std::memcpy(h.data() + 70, &float32, 2);
  std::memcpy(h.data() + 72, &bits, 2);
  // NIfTI-1 stores the data offset as a float, hence its place beside the voxel sizes.
  const float pixdim[8] = {1, 1, 1, 1, 1, 1, 1, 1}, offset = 352;
  std::memcpy(h.data() + 76, pixdim, sizeof pixdim);
  std::memcpy(h.data() + 108, &offset, 4);
  // Four bytes, so that the terminating zero is written too; this magic says that header and
  // values share one file.
  std::memcpy(h.data() + 344, "n+1", 4);
  return h;
}

// The same header for values of another NIfTI datatype (of `bits` bits),
// scaled by slope and inter.
inline std::string niftiHeaderOf(const std::vector<std::int64_t>& extents, std::int16_t datatype, std::int16_t bits,
                                 float slope, float inter) {
  // Only the type and scaling fields are overwritten; the values still start at byte 352. A stored
  // x stands for slope * x + inter, so 4 with slope 0.5 and inter -1 reads as 1.
  std::string h = niftiFloatHeader(extents);
  std::memcpy(h.data() + 70, &datatype, 2);
  std::memcpy(h.data() + 72, &bits, 2);
  std::memcpy(h.data() + 112, &slope, 4);
  std::memcpy(h.data() + 116, &inter, 4);
  return h;
}

// The shape goes in as it is, so the caller writes its parentheses, and for one dimension the
// comma as well: "(5,)".
inline std::string npyHeader(const std::string& descr, bool fortran, const std::string& shape) {
  return npyHeaderOf("{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                     ", 'shape': " + shape + ", }");
}

inline void writeNpy(const fs::path& path, const Map& m, bool doubles, bool fortran, bool bigEndian = false) {
  std::string bytes = npyHeader(std::string(bigEndian ? ">" : "<") + (doubles ? "f8" : "f4"), fortran,
                                "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")");
  // i is the position in the file, turned back into (r, c). For 2 rows and 3 columns, i = 3 is (1,
  // 1) in Fortran order and (1, 0) in C order.
  for (int i = 0; i < m.rows * m.cols; ++i) {
    const int r = fortran ? i % m.rows : i / m.cols;
    const int c = fortran ? i / m.rows : i % m.cols;
    bytes += doubles ? valueBytes<double>(m.at(r, c), bigEndian) : valueBytes<float>(m.at(r, c), bigEndian);
  }
  writeBytes(path, bytes);
}

// Rows one after another with no header, so whoever reads the file must be told its size.
inline void writeRaw(const fs::path& path, const Map& m) {
  std::string bytes;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) bytes += valueBytes<float>(m.at(r, c), false);
  writeBytes(path, bytes);
}

inline void writeTiff(const fs::path& path, const Map& m, bool doubles) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // A fatal assertion leaves only this helper, which must return void for it; the calling test
  // carries on.
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, m.cols);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, m.rows);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, doubles ? 64 : 32);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Two rows to a strip make a map of more than two rows span several strips: 5 rows take 3.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  for (int r = 0; r < m.rows; ++r) {
    std::vector<double> d;
    std::vector<float> f;
    for (int c = 0; c < m.cols; ++c) {
      d.push_back(m.at(r, c));
      f.push_back(m.at(r, c));
    }
    // The void pointer carries no type, so the buffer chosen here must agree with the bits per
    // sample set above.
    TIFFWriteScanline(t, doubles ? static_cast<void*>(d.data()) : static_cast<void*>(f.data()), r, 0);
  }
  TIFFClose(t);
}

inline void writeMat(const fs::path& path, const std::vector<std::pair<std::string, Map>>& vars, bool doubles,
              mat_ft version = MAT_FT_MAT5, matio_compression compression = MAT_COMPRESSION_NONE) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  for (const auto& [name, m] : vars) {
    // MAT files are column-major like Map, so the values go in without being transposed.
    std::size_t dims[2] = {static_cast<std::size_t>(m.rows), static_cast<std::size_t>(m.cols)};
    std::vector<double> d(m.colMajor.begin(), m.colMajor.end());
    std::vector<float> f = m.colMajor;
    matvar_t* v = doubles ? Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, d.data(), 0)
                          : Mat_VarCreate(name.c_str(), MAT_C_SINGLE, MAT_T_SINGLE, 2, dims, f.data(), 0);
    Mat_VarWrite(mat, v, compression);
    Mat_VarFree(v);
  }
  Mat_Close(mat);
}

// Whether this libmatio writes MAT v7.3 files (it needs HDF5): tried at
// `probe`, which is removed again.
inline bool canWriteMat73(const fs::path& probe) {
  // The probe path is created and then deleted, so it must not name a file the test still needs.
  mat_t* mat = Mat_CreateVer(probe.c_str(), nullptr, MAT_FT_MAT73);
  if (!mat) return false;
  Mat_Close(mat);
  fs::remove(probe);
  return true;
}

// ---- reading outputs, independently of the program's own readers ----

inline Map readNpyOutput(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The casts to unsigned char keep a byte of 0x80 or more from turning negative. Bytes 0x76 0x00
  // give 118, which puts the first value at byte 128.
  const std::size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  const std::string header = bytes.substr(10, headerLength);
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
  EXPECT_NE(header.find("'fortran_order': False"), std::string::npos) << header;
  Map m;
  std::sscanf(header.substr(header.find("'shape': (")).c_str(), "'shape': (%d, %d)", &m.rows, &m.cols);
  m.colMajor.resize(static_cast<std::size_t>(m.rows) * m.cols);
  const char* data = bytes.data() + 10 + headerLength;
  // The file runs along rows and Map along columns, so this transposes: with 2 rows and 3 columns,
  // (1, 0) is value 3 of the file and element 1 of colMajor.
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c)
      std::memcpy(&m.colMajor[static_cast<std::size_t>(r + m.rows * c)], data + 4 * (c + m.cols * r), 4);
  return m;
}

inline Map readRawOutput(const fs::path& path, int rows, int cols) {
  std::ifstream in(path, std::ios::binary);
  // The values start at zero, so elements wholly past the end of a short file stay zero. Bytes
  // beyond rows * cols values go unnoticed.
  Map m{rows, cols, std::vector<float>(static_cast<std::size_t>(rows) * cols)};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      in.read(reinterpret_cast<char*>(&m.colMajor[static_cast<std::size_t>(r + rows * c)]), 4);
  return m;
}

inline Map readTiffOutput(const fs::path& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  Map m;
  // A file that cannot be opened gives an empty map rather than a failure here; the caller's
  // comparison has to catch it.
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

inline Map readMatOutput(const fs::path& path, std::string* name) {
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
    // The name is copied before Mat_VarFree, which releases the variable it belongs to.
    if (name) *name = v->name;
    Mat_VarFree(v);
    // Reading goes on after the first variable, so null here means that the file held just one.
    EXPECT_EQ(Mat_VarReadNextInfo(mat), nullptr) << "more than one variable";
  }
  Mat_Close(mat);
  return m;
}

// A gzip stream's bytes, inflated.
inline std::string gunzip(const std::string& packed) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip wrapper instead of its own.
  inflateInit2(&z, 15 + 16);
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int result = Z_OK;
  // Ends at the end of the stream or at an error, and either way returns what was inflated so far.
  // An output of 100000 bytes takes at least two rounds, as the buffer holds 65536.
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// ---- running the program ----

struct Outcome {
  int status;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and the process id keep tests that run side by side in separate processes
    // out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("keltrix-cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

 public:
  fs::path file(const std::string& name) const { return dir_ / name; }

  Outcome run(const std::vector<std::string>& args) const { return runAfter("", args); }

  // Runs the program after the shell commands `before` (a ulimit, a umask),
  // never for more than a minute.
  Outcome runAfter(const std::string& before, const std::vector<std::string>& args) const {
    // The commands in `before` run in the same subshell, so a limit or umask set there reaches the
    // program but not the test process. Single quotes pass spaces and dollar signs through
    // unchanged; an argument must not contain a single quote itself.
    std::string cmd = before + (before.empty() ? "" : "; ") + "exec timeout -s KILL 60 '" +
                      std::string(KELTRIX_CLI_PATH) + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd = "( " + cmd;
    // The redirection is outside the parentheses, so what `before` prints is captured as well.
    cmd += " ) >'" + (dir_ / "stdout.txt").string() + "' 2>'" + (dir_ / "stderr.txt").string() + "'";
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    // A shell that did not exit normally gives -1, which no exit status can equal.
    Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ / "stdout.txt"), slurp(dir_ / "stderr.txt")};
    // Both captures lie in the test's folder and must go before expectOnly lists it.
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return r;
  }

  // Nothing but the given files is left in the folder (no partial outputs).
  void expectOnly(std::vector<std::string> names) const {
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(dir_)) present.push_back(e.path().filename().string());
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(present.begin(), present.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(present, names);
  }

  // A run that must fail: its status, its one line naming what is wrong,
  // nothing on standard output, and no file but `inputs` left behind.
  struct BadCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the folder
    int status;
    std::string says;
  };
  void expectRefused(const BadCase& c, const std::vector<std::string>& inputs) const {
    std::vector<std::string> args;
    for (std::string a : c.args) {
      // Replaced only at the start of an argument: "@/a.npy" becomes a path in the folder, while
      // "x=@/a.npy" is passed as it stands.
      if (a.rfind("@/", 0) == 0) a = (dir_ / a.substr(2)).string();
      args.push_back(a);
    }
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // Cases of one test share the folder, so `inputs` must name everything put there so far, not
    // just this case's files.
    expectOnly(inputs);
  }

  // A file that cannot be opened reads as an empty string.
  std::string slurpFile(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

}  // namespace keltrix::cli_test
