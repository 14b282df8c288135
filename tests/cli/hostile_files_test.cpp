// The program against a hostile user: lying and truncated files, things
// that are not files, huge declared sizes, full disks, signals while it
// works, odd names and arguments. Every failure is one line naming the file,
// exit status 1 (2 for usage), and an existing output left as it was.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gdal.h>
#include <png.h>
#include <zlib.h>

#include "cli_support.h"

namespace keltrix::cli_test {
namespace {

#ifdef KELTRIX_TEST_SANITIZED
// Two tests read this: the one on huge declared sizes then runs without its `ulimit -v`, and the
// one on the memory limit is skipped, because its whole point is that limit.
constexpr bool kSanitized = true;  // shadow memory: no address-space limits
#else
constexpr bool kSanitized = false;
#endif

// Not a valid file in any of the output formats, so a test that finds these bytes again knows that
// the target was neither replaced nor partly written.
const std::string kOldOutput = "the old output, which must stay as it is";


// A .npy file of `m` whose header dict is `dict` exactly (padded and ended
// as NumPy does).
std::string npyWithDict(const std::string& dict, const Map& m) {
  // The dict is not checked here, so it may lie about the values that follow.
  std::string out = npyHeaderOf(dict);
  // Rows are the outer loop although Map stores columns: NumPy reads C order when 'fortran_order'
  // is False, as the dicts passed in say. For 3 x 4 that makes 12 floats, 48 bytes after the
  // header.
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) out += valueBytes<float>(m.at(r, c), false);
  return out;
}

// Writes the same map as `pages` float32 images, each in a single strip. It returns nothing
// because the ASSERT below needs a void function; a failed open leaves only this helper, and the
// calling test goes on.
void writeTiffPages(const fs::path& path, const Map& m, int pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (int p = 0; p < pages; ++p) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, m.cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, m.rows);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, m.rows);
    for (int r = 0; r < m.rows; ++r) {
      // A scanline needs the row's values side by side, while the map holds them by column, so
      // each row is gathered first.
      std::vector<float> line;
      for (int c = 0; c < m.cols; ++c) line.push_back(m.at(r, c));
      TIFFWriteScanline(t, line.data(), r, 0);
    }
    // Ends this page's directory and starts an empty one, which is why all the tags are set again
    // on each turn of the loop.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

// A TIFF whose header says `rows` x `cols` of `bits`-bit samples of
// `format`, holding only its first row.
void writeTiffHeader(const fs::path& path, std::uint32_t rows, std::uint32_t cols, int bits, int format) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, cols);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // One strip is to hold the whole image, so the byte count recorded for it covers just the row
  // written below. With 3 x 4 samples of 16 bits that is 8 bytes where the image needs 24.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  // The cast comes first so that the product is formed in size_t, not in 32 bits. The division is
  // exact for the widths used here: 4 columns of 16 bits give 8 bytes.
  std::vector<unsigned char> line(static_cast<std::size_t>(cols) * bits / 8, 0);
  TIFFWriteScanline(t, line.data(), 0, 0);
  TIFFClose(t);
}

// An ENVI raster of float32 zeros whose header says rows x cols, holding
// `bytes` of data.
void writeEnviClaiming(const Cli& t, std::int64_t rows, std::int64_t cols, std::size_t bytes,
                       const std::string& more = "") {
  // ENVI calls the columns samples and the rows lines. `more` is appended as it stands, so it must
  // bring its own line ends.
  writeBytes(t.file("in.hdr"), "ENVI\nsamples = " + std::to_string(cols) + "\nlines = " + std::to_string(rows) +
                                   "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\n"
                                   "interleave = bsq\nbyte order = 0\n" + more);
  // The data's length is independent of the header's claim. A true 3 x 4 file needs 3 * 4 * 4 = 48
  // bytes, so callers pass 47 for one byte short and 96 for two bands.
  writeBytes(t.file("in.envi"), std::string(bytes, '\0'));
}

// Overwrites in place and keeps the length as long as `with` ends inside `bytes`, so every offset
// after the patch stays valid. The string is taken by value, which leaves the caller's copy whole.
// An `at` beyond the end throws.
std::string patched(std::string bytes, std::size_t at, const std::string& with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// Two values fill the 8 bytes to which MAT v5 elements are aligned, so nothing has to be padded
// after them.
std::string int32s(std::int32_t a, std::int32_t b) { return valueBytes(a, false) + valueBytes(b, false); }

// `bytes` deflated, in a zlib (`gzip` false) or a gzip wrapper.
std::string deflated(const std::string& bytes, bool gzip) {
  // Zeroed fields also mean null allocator pointers, with which zlib uses its own.
  z_stream z = {};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of the zlib
  // ones.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case, so that the single deflate call below can finish the stream. It is
  // asked for after deflateInit2 because the bound depends on the stream's settings.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  // next_in may be declared without const, but deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The unused room must go: callers store this length in a MAT tag or count the gzip trailer back
  // from the end. total_out is read before deflateEnd releases the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A NIfTI-1 header of float32 values, rows x cols (x slices, beyond one).
std::string niftiHeader(std::int16_t rows, std::int16_t cols, std::int16_t slices) {
  // A single slice gives a plain two-dimensional header. The sizes are 16-bit as in NIfTI-1
  // itself, so a dimension can claim at most 32767; the tests go up to 20000.
  if (slices == 1) return niftiFloatHeader({rows, cols});
  return niftiFloatHeader({rows, cols, slices});
}

// A MAT v5 file of one compressed element holding `element` (a matrix's
// tag and data).
std::string matCompressed(const std::string& element) {
  // The fixed v5 header is 128 bytes: 116 of text, 8 of subsystem offset, then 2 of version and 2
  // of byte order mark.
  std::string header = "MATLAB 5.0 MAT-file";
  header.resize(116, ' ');
  header.append(8, '\0');
  // The length is passed because the first byte is NUL, which would otherwise end the string at
  // once. Read in little-endian order the four bytes are version 0x0100 and the mark of a
  // little-endian file.
  header += std::string("\x00\x01IM", 4);
  const std::string z = deflated(element, false);
  // The tag gives the compressed length, which is true. The lie, if there is one, lies inside the
  // compressed element and shows only once it is inflated.
  return header + valueBytes<std::uint32_t>(15, false) + valueBytes<std::uint32_t>(static_cast<std::uint32_t>(z.size()), false) + z;
}

// A single-precision matrix "phi" of rows x cols whose values' tag says
// they are all there, followed by `stored` bytes of them.
std::string matMatrix(std::int32_t rows, std::int32_t cols, std::size_t stored) {
  const auto tag = [](std::uint32_t type, std::uint32_t bytes) {
    return valueBytes(type, false) + valueBytes(bytes, false);
  };
  // The claimed size in bytes, computed in 64 bits. The tag below has 32 bits, so rows * cols * 4
  // must stay under 4294967296: 20000 x 20000 gives 1600000000 and fits, 40000 x 40000 would not.
  const std::uint64_t values = std::uint64_t{4} * static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
  // In the order a v5 matrix needs: array flags, dimensions, name, values. The name's tag says 3
  // bytes, but "phi" takes 8 with its padding, since the next tag must begin on a multiple of 8.
  std::string body = tag(6, 8) + int32s(7, 0) + tag(5, 8) + int32s(rows, cols) + tag(1, 3) + std::string("phi\0\0\0\0\0", 8) +
                     tag(7, static_cast<std::uint32_t>(values)) + std::string(stored, '\0');
  // The outer length counts the claimed values, not the stored ones, so that both tags tell the
  // same story. The parts before the values take 56 bytes; for 20000 x 20000 with 1000 stored, the
  // body is 1056 bytes and the tag says 1600000056.
  return tag(14, static_cast<std::uint32_t>(body.size() - stored + values)) + body;
}

// One row of a test's table, run by Hostile::expectRefusals. The name appears only in failure
// messages.
struct Refusal {
  const char* name;
  std::function<void(Cli&)> make;  // writes the input files
  std::vector<std::string> args;   // "@/" stands for the folder
  int status;
  // Searched for anywhere in the error output, so a piece of the message is enough; a file name in
  // it pins which file gets the blame.
  std::string says;
};

// Adds a table-driven check to the Cli fixture, whose folder dir_ is emptied and filled again for
// each case. Files that a test wrote before calling expectRefusals are therefore gone afterwards.
class Hostile : public Cli {
 protected:
  // The tables are written with "@/" in place of the test's folder. Only a leading "@/" is
  // replaced: "@/no/such/out.npy" becomes a path under dir_, while "--size" and "3x4" pass
  // unchanged.
  std::vector<std::string> expand(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (std::string a : args) {
      if (a.rfind("@/", 0) == 0) a = (dir_ / a.substr(2)).string();
      out.push_back(a);
    }
    return out;
  }

  // Each case on a fresh folder holding an old out.npy: one line naming the
  // file, the status, and nothing changed or left behind.
  void expectRefusals(const std::vector<Refusal>& cases, const std::string& before = "") {
    for (const Refusal& c : cases) {
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      // Written even for cases that name another output, so that those too show that out.npy is
      // left alone.
      writeBytes(file("out.npy"), kOldOutput);
      c.make(*this);
      std::vector<std::string> present;
      // Taken after the inputs are made and before the program runs, so the comparison at the end
      // finds pending files left behind as well as inputs removed. Only the top level is listed; a
      // subfolder counts by its name.
      for (const auto& e : fs::directory_iterator(dir_)) present.push_back(e.path().filename().string());
      // `before` is shell text that takes effect ahead of the program, such as a ulimit; empty
      // means no preparation.
      const Outcome r = runAfter(before, expand(c.args));
      // These are EXPECTs so that one failing case does not hide the ones after it; each prints
      // the case's name and the message received.
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
      // Exactly one line end: a message of a library printed beside the program's own would fail
      // here.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
      EXPECT_EQ(r.err.rfind("keltrix: ", 0), 0u) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(slurpFile(file("out.npy")), kOldOutput) << c.name;
      expectOnly(present);
    }
  }
};

// Must give the same map on each call, because inputs are built from one call and compared with
// engineResult of another. Its rows and columns differ, so a transposed result would show, and as
// float32 it takes 48 bytes.
Map small() { return makeMap(3, 4, 21); }

void put(Cli& t, const char* name, const std::string& bytes) { writeBytes(t.file(name), bytes); }

// A file that reads without complaint, with the shape that small() has. Cases spoil one part of it
// or use it as the good input beside a bad mask or output.
std::string goodNpy() { return npyWithDict("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }", small()); }

// The values of small() as float32, column by column.
std::string smallValues() {
  // NIfTI stores the first index fastest, which is the order colMajor already has, so the values
  // are appended as they lie.
  std::string out;
  for (float v : small().colMajor) out += valueBytes<float>(v, false);
  return out;
}

// Each case departs in one point from a header that would be read, and asks for the words of that
// point, so a refusal for another reason does not pass.
TEST_F(Hostile, NpyHeadersNumPyWouldNotRead) {
  const Map m = small();
  // The returned function owns copies of the dict and the map. It is called later, inside
  // expectRefusals, when the string built in the table's row no longer exists.
  auto npy = [m](const std::string& dict) { return [dict, m](Cli& t) { put(t, "in.npy", npyWithDict(dict, m)); }; };
  const std::string d = "'descr': '<f4', 'fortran_order': False, ";
  const std::vector<std::string> args = {"@/in.npy", "@/out.npy"};
  // Shape (2, 4) accounts for 32 of the 48 bytes of values, so 16 follow. In the last two cases,
  // byte 7 is the minor version, after the six magic bytes and the major version, and bytes 8 and
  // 9 are the header length, which 0xff 0xff makes 65535.
  expectRefusals({
      {"negative dimension", npy("{" + d + "'shape': (-1, 5), }"), args, 1, "negative"},
      {"negative dimensions", npy("{" + d + "'shape': (-3, -4), }"), args, 1, "negative"},
      {"dimensions as strings", npy("{" + d + "'shape': ('3', '4'), }"), args, 1, "whole number"},
      {"no comma between dimensions", npy("{" + d + "'shape': (3 4), }"), args, 1, "no ','"},
      {"nested tuple", npy("{" + d + "'shape': ((3, 4)), }"), args, 1, "nested"},
      {"no braces", npy(d + "'shape': (3, 4), "), args, 1, "'{'"},
      {"NUL byte", npy("{" + d + "'shape': (3, 4), }" + std::string(1, '\0')), args, 1, "NUL"},
      {"a string holding a shape first", npy("{'note': \"'shape': (1, 1)\", " + d + "'shape': (3, 4), }"),
       args, 1, "unknown key 'note'"},
      {"shape twice", npy("{" + d + "'shape': (1, 1), 'shape': (3, 4), }"), args, 1, "'shape' twice"},
      {"no shape", npy("{" + d + "}"), args, 1, "no 'shape'"},
      {"float dimension", npy("{" + d + "'shape': (3.0, 4), }"), args, 1, "whole number"},
      {"leading zero", npy("{" + d + "'shape': (03, 4), }"), args, 1, "leading zero"},
      {"huge dimension", npy("{" + d + "'shape': (99999999999999999999999, 4), }"), args, 1, "out of range"},
      {"fortran order not a boolean", npy("{'descr': '<f4', 'fortran_order': 0, 'shape': (3, 4), }"), args, 1,
       "not a string, True, False"},
      {"text after the dict", npy("{" + d + "'shape': (3, 4), } x"), args, 1, "follows"},
      {"object dtype", npy("{'descr': '|O', 'fortran_order': False, 'shape': (3, 4), }"), args, 1,
       "Python objects"},
      {"unicode dtype", npy("{'descr': '<U3', 'fortran_order': False, 'shape': (3, 4), }"), args, 1,
       "Unicode strings"},
      {"structured dtype", npy("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (3, 4), }"), args, 1,
       "structured dtype"},
      {"integer dtype", npy("{'descr': '<i4', 'fortran_order': False, 'shape': (3, 4), }"), args, 1,
       "32-bit signed integers"},
      {"more data than the shape", npy("{" + d + "'shape': (2, 4), }"), args, 1, "follow the 2x4"},
      {"version 1.1", [](Cli& t) { put(t, "in.npy", patched(goodNpy(), 7, std::string(1, '\x01'))); }, args, 1,
       "unsupported .npy version 1.1"},
      {"header length beyond the file", [](Cli& t) { put(t, "in.npy", patched(goodNpy(), 8, "\xff\xff")); }, args,
       1, "truncated .npy header"},
  });
}

// The counterpart of the refusals: spellings that are valid Python must be read, and to the very
// same bits. The dicts here also mix quote styles and leave out the trailing comma.
TEST_F(Hostile, NpyHeadersNumPyReadsAreRead) {
  const Map m = small();
  const Map want = engineResult(m);
  // The 30000 spaces make a header far longer than usual, yet one that still fits the 16-bit
  // length field of a version 1 file (65535).
  const std::string shapes[] = {
      "(3, 4)", "(3,4)", "(3, 4,)", "(3," + std::string(30000, ' ') + "4)",  // 30 KB of spaces
      "(\n3,\t4\n)"};
  for (const std::string& shape : shapes) {
    // 'f4' and '=f4' mean the machine's own byte order, while the values are written as '<f4', so
    // this list expects a little-endian machine.
    for (const std::string& descr : {"'<f4'", "\"<f4\"", "'f4'", "'=f4'"}) {
      writeBytes(file("in.npy"),
                 npyWithDict("{\"descr\": " + descr + ", 'fortran_order': False, 'shape': " + shape + "}", m));
      const Outcome r = run({file("in.npy").string(), file("out.npy").string(), "--quiet"});
      // The shape's length is printed in place of its text, which may be 30 KB of spaces.
      ASSERT_EQ(r.status, 0) << shape.size() << " " << descr << ": " << r.err;
      EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(want));
    }
  }
}

// Opening a FIFO for reading waits for a writer, and /dev/zero never ends, so the kind of file has
// to be found out before it is opened or read. A program that does not would hang here rather than
// fail.
TEST_F(Hostile, NotRegularFilesAreRefusedAtOnce) {
  const std::vector<std::string> args = {"@/in.npy", "@/out.npy"};
  // The FIFO is tried under each extension because that decides how the input is read. The name of
  // 300 characters is over the usual limit of 255 for one path component.
  std::vector<Refusal> cases = {
      {"folder", [](Cli& t) { fs::create_directory(t.file("in.npy")); }, args, 1, "in.npy: is a folder"},
      {"FIFO .npy", [](Cli& t) { ASSERT_EQ(mkfifo(t.file("in.npy").c_str(), 0600), 0); }, args, 1, "FIFO"},
      {"FIFO .tif", [](Cli& t) { ASSERT_EQ(mkfifo(t.file("in.tif").c_str(), 0600), 0); },
       {"@/in.tif", "@/out.npy"}, 1, "FIFO"},
      {"FIFO .mat", [](Cli& t) { ASSERT_EQ(mkfifo(t.file("in.mat").c_str(), 0600), 0); },
       {"@/in.mat", "@/out.npy"}, 1, "FIFO"},
      {"FIFO raw", [](Cli& t) { ASSERT_EQ(mkfifo(t.file("in.f32").c_str(), 0600), 0); },
       {"@/in.f32", "@/out.npy", "--size", "3x4"}, 1, "FIFO"},
      {"link to /dev/zero", [](Cli& t) { fs::create_symlink("/dev/zero", t.file("in.npy")); }, args, 1, "device"},
      {"link to /dev/zero as raw", [](Cli& t) { fs::create_symlink("/dev/zero", t.file("in.f32")); },
       {"@/in.f32", "@/out.npy", "--size", "1000x1000"}, 1, "device"},
      {"loop of links", [](Cli& t) {
         // The first link points at a name that does not exist yet, which symlinks allow; the
         // second closes the circle.
         fs::create_symlink(t.file("b.npy"), t.file("in.npy"));
         fs::create_symlink(t.file("in.npy"), t.file("b.npy"));
       }, args, 1, "symbolic links"},
      {"name component of 300 characters", [](Cli&) {}, {"@/" + std::string(300, 'n') + ".npy", "@/out.npy"}, 1,
       "File name too long"},
      {"missing", [](Cli&) {}, args, 1, "in.npy: no such file"},
      {"folder named .mat", [](Cli& t) { fs::create_directory(t.file("in.mat")); }, {"@/in.mat", "@/out.npy"}, 1,
       "is a folder"},
      {"empty .mat", [](Cli& t) { put(t, "in.mat", ""); }, {"@/in.mat", "@/out.npy"}, 1, "it is empty"},
  };
  if (geteuid() != 0) {  // permissions do not hold for root
    // Appended as the last case, so no later case has to empty a folder that contains an
    // unreadable one.
    cases.push_back({"folder without read permission", [](Cli& t) {
                       fs::create_directory(t.file("locked"));
                       put(t, "locked/in.npy", goodNpy());
                       // Permissions go last: once they are gone, the file inside could not be
                       // written.
                       fs::permissions(t.file("locked"), fs::perms::none);
                     }, {"@/locked/in.npy", "@/out.npy"}, 1, "Permission denied"});
  }
  expectRefusals(cases);
  // Gives the rights back so that the test's folder can be removed. For root the case was not
  // added and "locked" does not exist.
  if (fs::exists(file("locked"))) fs::permissions(file("locked"), fs::perms::owner_all);
}

// The .mat variable of 20 x 30 doubles in a v6 (uncompressed) and a v7
// (compressed) file.
std::string matBytes(Cli& t, matio_compression compression, const std::string& name = "one.mat") {
  // The file stays in the folder after its bytes are returned, so callers that want only their
  // patched copy there remove it themselves.
  writeMat(t.file(name), {{"phi", makeMap(20, 30, 5)}}, true, MAT_FT_MAT5, compression);
  return t.slurpFile(t.file(name));
}

// A v7.3 file of the variable of 300 x 400 doubles, contiguous or in
// compressed chunks, whose dimensions are patched to rows x cols (HDF5
// keeps them last first, in 64 bits).
std::string mat73Patched(Cli& t, matio_compression compression, std::uint64_t rows, std::uint64_t cols) {
  // Unlike matBytes, this removes the file it made, and returns only the patched bytes.
  writeMat(t.file("one.mat"), {{"phi", makeMap(300, 400, 5)}}, true, MAT_FT_MAT73, compression);
  std::string b = t.slurpFile(t.file("one.mat"));
  fs::remove(t.file("one.mat"));
  // Finds the dimensions by value, not at a fixed offset: 400 and then 300, each in 8 bytes,
  // columns first. This 16-byte pattern is specific enough to search for, and only its first
  // occurrence is patched.
  const std::size_t at = b.find(valueBytes<std::uint64_t>(400, false) + valueBytes<std::uint64_t>(300, false));
  EXPECT_NE(at, std::string::npos);
  // When nothing was found the failure is already recorded. The unpatched bytes are returned
  // because a function with a result cannot use ASSERT.
  return at == std::string::npos ? b : patched(b, at, valueBytes(cols, false) + valueBytes(rows, false));
}

TEST_F(Hostile, TruncatedOrInconsistentMatFiles) {
  const std::vector<std::string> args = {"@/in.mat", "@/out.npy"};
  // The dimensions of a v5 variable lie at byte 160 (after the file header,
  // the matrix tag, the array flags and the dimensions' tag).
  expectRefusals({
      {"first 1000 bytes of a v6 file", [](Cli& t) {
         // The 600 doubles alone take 4800 bytes, so the cut falls among the values, after a
         // complete header.
         put(t, "in.mat", matBytes(t, MAT_COMPRESSION_NONE).substr(0, 1000));
         fs::remove(t.file("one.mat"));
       }, args, 1, "truncated"},
      {"v6 file without its last byte", [](Cli& t) {
         const std::string b = matBytes(t, MAT_COMPRESSION_NONE);
         put(t, "in.mat", b.substr(0, b.size() - 1));
         fs::remove(t.file("one.mat"));
       }, args, 1, "truncated"},
      {"v7 compressed file without its last 10 bytes", [](Cli& t) {
         const std::string b = matBytes(t, MAT_COMPRESSION_ZLIB);
         put(t, "in.mat", b.substr(0, b.size() - 10));
         fs::remove(t.file("one.mat"));
       }, args, 1, "truncated"},
      {"dimensions patched to 200 x 300", [](Cli& t) {
         // 160 is 128 for the file header plus 8 each for the matrix tag, the flags' tag, the
         // flags and the dimensions' tag. Only the dimensions change; the values' own tag still
         // speaks of 600.
         put(t, "in.mat", patched(matBytes(t, MAT_COMPRESSION_NONE), 160, int32s(200, 300)));
         fs::remove(t.file("one.mat"));
       }, args, 1, "inconsistent: its dimensions say 60000 values, but it stores 600"},
      {"dimensions patched to 20 x 31, within the file's size", [](Cli& t) {
         // The near miss: 620 values claimed against 600 stored. It has to be caught by comparing
         // counts, not by a claim that is absurdly large.
         put(t, "in.mat", patched(matBytes(t, MAT_COMPRESSION_NONE), 160, int32s(20, 31)));
         fs::remove(t.file("one.mat"));
       }, args, 1, "inconsistent"},
      {"dimensions patched to 40000 x 40000", [](Cli& t) {
         // 1600000000 doubles, or 12.8 GB. The size itself is refused here, whereas 30000 x 30000
         // in the test of huge sizes is expected to fail the comparison with what is stored.
         put(t, "in.mat", patched(matBytes(t, MAT_COMPRESSION_NONE), 160, int32s(40000, 40000)));
         fs::remove(t.file("one.mat"));
       }, args, 1, "too large"},
      {"v7.3 dimensions patched to 300 x 401", [](Cli& t) {
         // Stored contiguously, the data has a definite size: 120000 values, where 300 x 401 would
         // need 120300.
         put(t, "in.mat", mat73Patched(t, MAT_COMPRESSION_NONE, 300, 401));
       }, args, 1, "inconsistent"},
      {"v7.3 compressed dimensions patched to 600 x 400", [](Cli& t) {
         // HDF5 hands out fill values for chunks that were never stored, without an error. Half of
         // the 600 rows would therefore come back as plausible numbers, so the refusal must come
         // from looking at the chunks.
         put(t, "in.mat", mat73Patched(t, MAT_COMPRESSION_ZLIB, 600, 400));
       }, args, 1, "never written"},
  });
}

// A NIfTI file holds exactly its header and its values; a compressed one
// ends its gzip stream, checked, right after them.
TEST_F(Hostile, NiftiFilesThatEndEarlyOrHoldMore) {
  // A 3 x 4 map with nothing before, between or after its header and values, from which each case
  // takes or to which it adds.
  const std::string whole = niftiHeader(3, 4, 1) + smallValues();
  // A gzip stream ends in 8 bytes, the check sum and then the length. Cutting just those leaves
  // every value readable, so a reader that stops after the last value would not notice.
  const std::string packed = deflated(whole, true);
  const std::vector<std::string> args = {"@/in.nii.gz", "@/out.npy"};
  expectRefusals({
      {"nii.gz without its trailer", [packed](Cli& t) { put(t, "in.nii.gz", packed.substr(0, packed.size() - 8)); },
       args, 1, "truncated"},
      {"nii.gz with a wrong check sum", [packed](Cli& t) {
         std::string b = packed;
         // The first byte of the stored check sum, with one bit turned: the values inflate
         // correctly and only the check fails.
         b[b.size() - 8] = static_cast<char>(b[b.size() - 8] ^ 1);
         put(t, "in.nii.gz", b);
       }, args, 1, "damaged"},
      {"nii.gz holding more than its values", [whole](Cli& t) { put(t, "in.nii.gz", deflated(whole + "more", true)); },
       args, 1, "inconsistent"},
      {"nii.gz followed by another stream", [packed](Cli& t) { put(t, "in.nii.gz", packed + packed); }, args, 1,
       "inconsistent"},
      {"nii holding more than its values", [whole](Cli& t) { put(t, "in.nii", whole + "more"); },
       {"@/in.nii", "@/out.npy"}, 1, "inconsistent"},
      {"nii of two slices whose header says one", [](Cli& t) {
         // The second slice is 48 more bytes. Read by the header alone, the file would pass as a
         // good single slice.
         put(t, "in.nii", niftiHeader(3, 4, 1) + smallValues() + smallValues());
       }, {"@/in.nii", "@/out.npy"}, 1, "inconsistent"},
      {"mask nii.gz without its trailer", [packed](Cli& t) {
         put(t, "in.npy", goodNpy());
         put(t, "mask.nii.gz", packed.substr(0, packed.size() - 8));
       }, {"@/in.npy", "@/out.npy", "--mask", "@/mask.nii.gz"}, 1, "mask.nii.gz: truncated"},
  });
  // Whole, they are read.
  for (const auto& [name, bytes] : {std::pair{"in.nii", whole}, std::pair{"in.nii.gz", packed}}) {
    // The same two byte strings that the cases were cut from, so the refusals above are due to the
    // changes made and not to the files as such.
    writeBytes(file(name), bytes);
    const Outcome r = run({file(name).string(), file("out.npy").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(small()))) << name;
  }
}

// MATLAB stores whole-numbered doubles in narrower types; they read as the
// class says, compressed or not. (Their steps pass 3 pi: --no-fold keeps
// the values as read.)
TEST_F(Hostile, MatValuesStoredInNarrowerTypes) {
  const int rows = 4, cols = 5;
  std::vector<std::uint8_t> u8;
  std::vector<std::int16_t> i16;
  Map want{rows, cols, {}};
  // The factors keep both series within their types: k runs to 19, so the bytes reach 247 and the
  // 16-bit values run from -9000 to 9563.
  for (int k = 0; k < rows * cols; ++k) {
    u8.push_back(static_cast<std::uint8_t>(k * 13));
    i16.push_back(static_cast<std::int16_t>(k * 977 - 9000));
  }
  std::size_t dims[2] = {rows, cols};
  for (const matio_compression z : {MAT_COMPRESSION_NONE, MAT_COMPRESSION_ZLIB}) {
    for (int which = 0; which < 2; ++which) {
      mat_t* mat = Mat_CreateVer(file("in.mat").c_str(), nullptr, MAT_FT_MAT5);
      ASSERT_NE(mat, nullptr);
      // The class (double or single) says what the variable is, the type (uint8 or int16) how its
      // values lie in the file. A reader that took the bytes to be of the class would read 8 or 4
      // bytes per value where 1 or 2 are stored.
      matvar_t* v = which == 0 ? Mat_VarCreate("u", MAT_C_DOUBLE, MAT_T_UINT8, 2, dims, u8.data(), 0)
                               : Mat_VarCreate("s", MAT_C_SINGLE, MAT_T_INT16, 2, dims, i16.data(), 0);
      ASSERT_EQ(Mat_VarWrite(mat, v, z), 0);
      Mat_VarFree(v);
      // Closed before the program starts, so that the file is complete on disk.
      Mat_Close(mat);
      Map in{rows, cols, {}};
      // What the program should see: the same whole numbers as float, in the column order in which
      // MAT files store them. All of them are exact in float, so results can be compared bit for
      // bit.
      for (int k = 0; k < rows * cols; ++k) in.colMajor.push_back(which == 0 ? u8[k] : static_cast<float>(i16[k]));
      const Outcome r = run({file("in.mat").string(), file("out.npy").string(), "--quiet", "--no-fold"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(bits(readNpyOutput(file("out.npy"))), bits(engineResult(in))) << which << " " << z;
    }
  }
}

TEST_F(Hostile, TiffFilesThatAreNotOneFloatImage) {
  const std::vector<std::string> args = {"@/in.tif", "@/out.npy"};
  // In the one-row cases the strip holds 8 of 24 bytes (16-bit integers) or 16 of 48 (floats). The
  // claim of 2000000000 rows would need 8 GB.
  expectRefusals({
      {"two pages", [](Cli& t) { writeTiffPages(t.file("in.tif"), small(), 2); }, args, 1, "2 images"},
      // libtiff takes the one row's byte count for a mistake and guesses the
      // whole image's, which reads the file's own directory as values.
      {"integers of one row in three", [](Cli& t) { writeTiffHeader(t.file("in.tif"), 3, 4, 16, SAMPLEFORMAT_INT); },
       args, 1, "truncated: the TIFF's strip byte counts hold less than its image"},
      {"floats of one row in three", [](Cli& t) { writeTiffHeader(t.file("in.tif"), 3, 4, 32, SAMPLEFORMAT_IEEEFP); },
       args, 1, "truncated: the TIFF's strip byte counts hold less than its image"},
      {"2000000000 x 1 in a few bytes", [](Cli& t) {
         writeTiffHeader(t.file("in.tif"), 2000000000u, 1, 32, SAMPLEFORMAT_IEEEFP);
       }, args, 1, "truncated"},
      {"truncated strip", [](Cli& t) {
         writeTiffPages(t.file("in.tif"), makeMap(40, 50, 3), 1);
         const std::string b = t.slurpFile(t.file("in.tif"));
         // libtiff writes the directory after the strip, so half the file ends within the 8000
         // bytes of values and the directory is gone. The case asks only for the file's name in
         // the message, since libtiff decides how the failure shows.
         put(t, "in.tif", b.substr(0, b.size() / 2));
       }, args, 1, "in.tif: "},
  });
}

// Header sizes beyond what the file holds are refused before the memory for
// them is obtained: under a 300 MB address-space limit, which an attempt
// would exceed.
TEST_F(Hostile, HugeDeclaredSizesAreRefusedBeforeAllocating) {
  // The unit is KiB. The sanitizers reserve far more address space than this at start, so under
  // them the cases run without the limit and check the messages alone.
  const std::string limit = kSanitized ? "" : "ulimit -v 300000";
  expectRefusals({
      {"npy (1, 2000000000) in 48 bytes", [](Cli& t) {
         // The header alone, with no values behind it: it claims 8 GB.
         put(t, "in.npy", npyHeader("<f4", false, "(1, 2000000000)"));
       }, {"@/in.npy", "@/out.npy"}, 1, "truncated"},
      {"npy (30000, 30000) float64", [](Cli& t) {
         put(t, "in.npy", npyHeader("<f8", false, "(30000, 30000)"));
       }, {"@/in.npy", "@/out.npy"}, 1, "truncated"},
      {"tiff 2000000000 x 1", [](Cli& t) {
         writeTiffHeader(t.file("in.tif"), 2000000000u, 1, 64, SAMPLEFORMAT_IEEEFP);
       }, {"@/in.tif", "@/out.npy"}, 1, "truncated"},
      {"mat 30000 x 30000 over 600 values", [](Cli& t) {
         put(t, "in.mat", patched(matBytes(t, MAT_COMPRESSION_NONE), 160, int32s(30000, 30000)));
         fs::remove(t.file("one.mat"));
       }, {"@/in.mat", "@/out.npy"}, 1, "inconsistent"},
      {"raw size beyond the file", [](Cli& t) { put(t, "in.f32", std::string(48, '\0')); },
       {"@/in.f32", "@/out.npy", "--size", "30000x30000"}, 1, "needs 3600000000 bytes"},
      {"tiff 50000 x 50000, beyond the engine's limits", [](Cli& t) {
         // One row of 200000 bytes is present, so the file is also truncated; the message asked
         // for starts with the size, because the engine's limit is to be reported here.
         writeTiffHeader(t.file("in.tif"), 50000u, 50000u, 32, SAMPLEFORMAT_IEEEFP);
       }, {"@/in.tif", "@/out.npy"}, 1, "50000x50000: "},
      {"ENVI 30000 x 30000 over 48 bytes", [](Cli& t) { writeEnviClaiming(t, 30000, 30000, 48); },
       {"@/in.envi", "@/out.npy"}, 1, "Image file is too small"},  // GDAL says so itself
      {"nii.gz 20000 x 20000 in a few KB", [](Cli& t) {
         // A compressed file's own size does not say how much it inflates to, so the 1.6 GB
         // claimed can be disproved only by inflating, and the memory must not be obtained before
         // that.
         put(t, "in.nii.gz", deflated(niftiHeader(20000, 20000, 1), true));
       }, {"@/in.nii.gz", "@/out.npy"}, 1, "truncated"},
      {"nii.gz whose extensions claim 255 MB", [](Cli& t) {
         std::string h = niftiHeader(3, 4, 1);
         // 255 * 2^20 = 267386880 is exact in a float, the type in which NIfTI-1 keeps the offset
         // of the values, at byte 108 of the header.
         const float offset = 255.0f * 1024 * 1024;
         std::memcpy(h.data() + 108, &offset, 4);
         put(t, "in.nii.gz", deflated(h, true));
       }, {"@/in.nii.gz", "@/out.npy"}, 1, "truncated"},
      {"v7.3 mat of 300 x 400 doubles patched to 20000 x 20000", [](Cli& t) {
         put(t, "in.mat", mat73Patched(t, MAT_COMPRESSION_NONE, 20000, 20000));
       }, {"@/in.mat", "@/out.npy"}, 1, "inconsistent"},
      {"compressed mat 20000 x 20000 in 200 bytes", [](Cli& t) {
         // The tags inside agree with each other on 1.6 GB; only the end of the stream after 1000
         // bytes of values shows the lie.
         put(t, "in.mat", matCompressed(matMatrix(20000, 20000, 1000)));
       }, {"@/in.mat", "@/out.npy"}, 1, "truncated"},
      {"mask nii.gz 20000 x 20000 in a few KB", [](Cli& t) {
         put(t, "in.npy", goodNpy());
         put(t, "mask.nii.gz", deflated(niftiHeader(20000, 20000, 1), true));
       }, {"@/in.npy", "@/out.npy", "--mask", "@/mask.nii.gz"}, 1, "mask.nii.gz: truncated"},
      {"a sparse mask of 40000 x 40000 in a few hundred bytes", [](Cli& t) {
         put(t, "in.npy", goodNpy());
         mat_t* mat = Mat_CreateVer(t.file("mask.mat").c_str(), nullptr, MAT_FT_MAT5);
         // Column pointers need one entry more than there are columns, hence 40001. With 0 first
         // and 1 from then on, the single element belongs to column 0, at row 5.
         std::vector<mat_uint32_t> ir = {5}, jc(40001, 1);
         jc[0] = 0;
         std::uint8_t one = 1;
         // One element, its row index, the 40001 column pointers and its value. Spread out as a
         // full mask this would be 1600000000 cells, so the mismatch with the 3 x 4 map has to be
         // found from the dimensions first.
         mat_sparse_t sparse{1, ir.data(), 1, jc.data(), 40001, 1, &one};
         std::size_t dims[2] = {40000, 40000};
         matvar_t* v = Mat_VarCreate("m", MAT_C_SPARSE, MAT_T_UINT8, 2, dims, &sparse, MAT_F_LOGICAL);
         Mat_VarWrite(mat, v, MAT_COMPRESSION_ZLIB);
         Mat_VarFree(v);
         Mat_Close(mat);
       }, {"@/in.npy", "@/out.npy", "--mask", "@/mask.mat"}, 1, "mask.mat: the mask is 40000x40000, but the map is 3x4"},
      {"a mask of 30000 x 30000 bytes, whole, for a map of 3 x 4", [](Cli& t) {
         put(t, "in.npy", goodNpy());
         writeBytes(t.file("mask.npy"), npyHeader("|b1", false, "(30000, 30000)"));
         // Extending the file gives it the 900000000 bytes its header promises, reading as zeros,
         // with no need to write them. The mask is then whole, and its size is the only thing
         // wrong with it.
         fs::resize_file(t.file("mask.npy"), fs::file_size(t.file("mask.npy")) + 30000ull * 30000ull);
       }, {"@/in.npy", "@/out.npy", "--invalid", "@/mask.npy"}, 1, "mask.npy: the mask is 30000x30000, but the map is 3x4"},
      {".int 20000 x 20000 over 64 bytes", [](Cli& t) {
         put(t, "in.int", std::string(64, '\0'));
         // At 8 bytes per complex value the claim is 3.2 GB.
         put(t, "in.int.rsc", "WIDTH 20000\nFILE_LENGTH 20000\n");
       }, {"@/in.int", "@/out.npy"}, 1, "truncated"},
  }, limit);
}

// Rasters through GDAL: the files beside the input are checked as the input
// is, headers that describe more than the file holds are refused.
TEST_F(Hostile, RastersThatLieOrAreNotFiles) {
  const std::vector<std::string> args = {"@/in.envi", "@/out.npy"};
  // The one input here that is in order; it is for the case where the output's name is at fault.
  const auto envi = [](Cli& t) { writeEnviClaiming(t, 3, 4, 48); };
  expectRefusals({
      {"data one byte short", [](Cli& t) { writeEnviClaiming(t, 3, 4, 47); }, args, 1,
       "truncated: its header describes 3x4 Float32 values ending at byte 48, but the file holds 47 bytes"},
      {"header offset beyond the data", [](Cli& t) {
         writeEnviClaiming(t, 3, 4, 48);
         // The 17 characters replaced are exactly "header offset = 0". With the new offset the 48
         // bytes of values would end at byte 4144 of a 48-byte file.
         put(t, "in.hdr", t.slurpFile(t.file("in.hdr")).replace(t.slurpFile(t.file("in.hdr")).find("header offset = 0"),
                                                                  17, "header offset = 4096"));
       }, args, 1, "truncated"},
      {"the data is a FIFO", [](Cli& t) {
         writeEnviClaiming(t, 3, 4, 48);
         // A valid pair is written first and then one half is exchanged, so the FIFO is the only
         // thing wrong. The next cases do the same with the header.
         fs::remove(t.file("in.envi"));
         ASSERT_EQ(mkfifo(t.file("in.envi").c_str(), 0600), 0);
       }, args, 1, "FIFO"},
      {"the header is a FIFO", [](Cli& t) {
         writeEnviClaiming(t, 3, 4, 48);
         fs::remove(t.file("in.hdr"));
         ASSERT_EQ(mkfifo(t.file("in.hdr").c_str(), 0600), 0);
       }, args, 1, "the file beside it in.hdr is a FIFO"},
      {"the header links to /dev/zero", [](Cli& t) {
         writeEnviClaiming(t, 3, 4, 48);
         fs::remove(t.file("in.hdr"));
         fs::create_symlink("/dev/zero", t.file("in.hdr"));
       }, args, 1, "the file beside it in.hdr is a device"},
      {"a sidecar links to /dev/zero", [](Cli& t) {
         writeEnviClaiming(t, 3, 4, 48);
         // GDAL looks for this sidecar by itself when it opens the data, so the user never named
         // it and the program must check it all the same.
         fs::create_symlink("/dev/zero", t.file("in.envi.aux.xml"));
       }, args, 1, "in.envi.aux.xml is a device"},
      {"a .int links to /dev/zero", [](Cli& t) {
         fs::create_symlink("/dev/zero", t.file("in.int"));
         put(t, "in.int.rsc", "WIDTH 4\nFILE_LENGTH 3\n");
       }, {"@/in.int", "@/out.npy"}, 1, "device"},
      {"a header of 100 MB", [](Cli& t) {
         writeEnviClaiming(t, 3, 4, 48);
         // The good header stays at the start and zeros follow up to 104857600 bytes, so the size
         // is what must be refused.
         fs::resize_file(t.file("in.hdr"), 100u << 20);
       }, args, 1, "too much for a header"},
      {"a .int whose .rsc lies", [](Cli& t) {
         // 96 bytes are 4 x 3 values of 8 bytes, while the .rsc claims 4 x 4, which needs 128.
         put(t, "in.int", std::string(96, '\0'));
         put(t, "in.int.rsc", "WIDTH 4\nFILE_LENGTH 4\n");
       }, {"@/in.int", "@/out.npy"}, 1, "but the file holds 96 bytes"},
      {"a classic netCDF file cut in half", [](Cli& t) {
         // The test process itself uses GDAL here, and no driver can be found by name before they
         // are registered.
         GDALAllRegister();
         // GDAL takes the width before the height: 40 columns and 30 rows, which the message gives
         // as 30x40.
         GDALDatasetH ds = GDALCreate(GDALGetDriverByName("netCDF"), t.file("whole.nc").c_str(), 40, 30, 1,
                                      GDT_Float32, nullptr);
         ASSERT_NE(ds, nullptr);
         std::vector<float> ones(40 * 30, 1.0f);
         ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 40, 30, ones.data(), 40, 30, GDT_Float32, 0, 0),
                   CE_None);
         // Closing writes out what GDAL still holds; the bytes are read only after that.
         GDALClose(ds);
         const std::string b = t.slurpFile(t.file("whole.nc"));
         put(t, "in.nc", b.substr(0, b.size() / 2));
         fs::remove(t.file("whole.nc"));
       }, {"@/in.nc", "@/out.npy"}, 1, "truncated: its variable holds 30x40 x 1 Float32 values"},
      {"garbage with a header", [](Cli& t) {
         put(t, "in.envi", "garbage");
         put(t, "in.hdr", "not an ENVI header");
       }, args, 1, "not a raster GDAL reads"},
      {"scaled values", [](Cli& t) { writeEnviClaiming(t, 3, 4, 48, "data gain values = {2}\n"); }, args, 1,
       "stored scaled (scale 2, offset 0)"},
      {"two bands and no --band", [](Cli& t) {
         // 96 bytes are two full bands of 48, so the file is consistent and the missing choice of
         // a band is the only objection.
         writeEnviClaiming(t, 3, 4, 96);
         put(t, "in.hdr", t.slurpFile(t.file("in.hdr")).replace(t.slurpFile(t.file("in.hdr")).find("bands = 1"), 9,
                                                                  "bands = 2"));
       }, args, 1, "holds 2 bands (1 Float32, 2 Float32); choose one with --band N"},
      {"a mask of two bands", [](Cli& t) {
         put(t, "in.npy", goodNpy());
         writeEnviClaiming(t, 3, 4, 96, "");
         put(t, "in.hdr", t.slurpFile(t.file("in.hdr")).replace(t.slurpFile(t.file("in.hdr")).find("bands = 1"), 9,
                                                                  "bands = 2"));
       }, {"@/in.npy", "@/out.npy", "--mask", "@/in.envi"}, 1, "a mask must hold one (--band chooses the input's)"},
      {"a .unw output of a real map", envi, {"@/in.envi", "@/out.unw"}, 1, "only a complex input has"},
      {"a name GDAL would take for another file", [](Cli& t) {
         fs::create_directories(t.file("vsimem:"));
         put(t, "vsimem:/in.tif", "x");
       }, {"@/vsimem:/in.tif", "@/out.npy"}, 1, "not a raster GDAL reads"},
  });
}

// A map whose working memory cannot be had under the process's limit is
// refused with a message, not killed.
TEST_F(Hostile, MapsBeyondTheMemoryLimitAreRefused) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
  expectRefusals({
      {"3000 x 3000 under 200 MB", [](Cli& t) {
         // The file is whole: 36000000 bytes for 3000 x 3000 floats. The values themselves would
         // fit under the limit of 200000 KiB, and it is the working memory on top that does not.
         writeBytes(t.file("in.f32"), std::string(3000u * 3000u * 4u, '\0'));
       }, {"@/in.f32", "@/out.npy", "--size", "3000x3000"}, 1, "more than the system has available"},
  }, "ulimit -v 200000");
}

// Outputs that cannot be made: the reason is given, nothing is left.
TEST_F(Hostile, OutputsThatCannotBeWritten) {
  const auto input = [](Cli& t) { put(t, "in.npy", goodNpy()); };
  // in.bil and in.envi both have in.hdr as their header, so writing the first would destroy a file
  // that the input or the mask is still described by. The clash is in a name the user did not
  // type.
  std::vector<Refusal> cases = {
      {"missing folder", input, {"@/in.npy", "@/no/such/out.npy"}, 1, "its folder does not exist"},
      {"output is a folder", [](Cli& t) {
         put(t, "in.npy", goodNpy());
         fs::create_directory(t.file("o.npy"));
       }, {"@/in.npy", "@/o.npy"}, 1, "o.npy: is a folder"},
      {"output is a FIFO", [](Cli& t) {
         put(t, "in.npy", goodNpy());
         ASSERT_EQ(mkfifo(t.file("o.npy").c_str(), 0600), 0);
       }, {"@/in.npy", "@/o.npy"}, 1, "not a regular file"},
      {"name too long", input, {"@/in.npy", "@/" + std::string(300, 'o') + ".npy"}, 1, "File name too long"},
      {"picture in a missing folder", input, {"@/in.npy", "@/out2.npy", "--png", "@/no/p.png"}, 1, "p.png: "},
      {"output's header is the input's", [](Cli& t) { writeEnviClaiming(t, 3, 4, 48); }, {"@/in.envi", "@/in.bil"}, 1,
       "in.hdr, a file of the input"},
      {"output's header is the mask's", [](Cli& t) {
         put(t, "m.npy", goodNpy());
         writeEnviClaiming(t, 3, 4, 48);
       }, {"@/m.npy", "@/in.bil", "--mask", "@/in.envi"}, 1, "in.hdr, a file of the mask"},
      {"output is a link to the input", [](Cli& t) {
         put(t, "in.npy", goodNpy());
         // The two paths differ as text and meet only when the link is followed. This counts as a
         // usage error, hence status 2.
         fs::create_symlink(t.file("in.npy"), t.file("link.npy"));
       }, {"@/in.npy", "@/link.npy"}, 2, "never overwritten"},
  };
  if (geteuid() != 0) {
    cases.push_back({"read-only folder", [](Cli& t) {
                       put(t, "in.npy", goodNpy());
                       fs::create_directory(t.file("ro"));
                       // Without write permission the folder can be entered and listed, but no
                       // pending file can be made in it. It stays empty, so it can be removed
                       // without restoring anything.
                       fs::permissions(t.file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
                     }, {"@/in.npy", "@/ro/out.npy"}, 1, "Permission denied"});
  }
  expectRefusals(cases);
}

// A raster output is its file and the header and sidecars beside it: when
// one of them cannot be put in place (a folder holds its name), none is,
// and the old output stays whole, with every file of its own.
TEST_F(Hostile, AnOutputWhoseSidecarCannotBeReplacedKeepsTheOldOne) {
  // The two maps differ in size, so an output mixing the data of one with the header of the other
  // could not equal the old one.
  writeNpy(file("old.npy"), makeMap(20, 50, 3), false, false);
  writeNpy(file("in.npy"), small(), false, false);
  for (const auto& [out, blocked] : {std::pair{"out.bil", "out.hdr"}, std::pair{"out.envi", "out.hdr"}, std::pair{"out.envi", "out.envi.aux.xml"}}) {
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      // remove_all, because the folder that blocked a name in the previous round is among the
      // entries.
      if (name != "old.npy" && name != "in.npy") fs::remove_all(e.path());
    }
    // The old output is a real one here, made by the program with its header and any sidecar,
    // since the point is that the set stays together.
    ASSERT_EQ(run({file("old.npy").string(), file(out).string(), "--quiet"}).status, 0);
    // Nothing happens if the file is not there, so the name can be blocked whether or not the
    // first run wrote such a sidecar.
    fs::remove(file(blocked));
    // A file cannot be renamed over a folder, so putting the new one in place fails for root as
    // well.
    fs::create_directory(file(blocked));
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // The blocking folder is not a regular file and stays out of the comparison.
      if (e.is_regular_file()) before[e.path().filename().string()] = slurpFile(e.path());
    }
    const Outcome r = run({file("in.npy").string(), file(out).string(), "--quiet"});
    EXPECT_EQ(r.status, 1) << out << " " << blocked << ": " << r.err;
    EXPECT_NE(r.err.find(std::string(blocked) + " in place"), std::string::npos) << r.err;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.is_regular_file()) after[e.path().filename().string()] = slurpFile(e.path());
    }
    // Comparing whole maps catches a changed file, a missing one and a leftover pending one alike.
    // EXPECT_TRUE keeps a failure from printing the binary contents.
    EXPECT_TRUE(after == before) << out << " " << blocked;
  }
}

// Under a file size limit every format fails with the reason, and the old
// output stays.
TEST_F(Hostile, FullDiskKeepsTheOldOutput) {
  const Map m = makeMap(200, 300, 4);  // 240 KB of values: beyond 100 KiB
  writeNpy(file("in.npy"), m, false, false);
  for (const std::string out : {"out.npy", "out.tif", "out.mat", "out.f32", "out.envi", "out.nc"}) {
    writeBytes(file(out), kOldOutput);
    // Writing past this limit raises SIGXFSZ, whose default action kills the process. Exit status
    // 1 therefore also shows that the program met it as an ordinary write error.
    const Outcome r = runAfter("ulimit -f 100", {file("in.npy").string(), file(out).string(), "--quiet"});
    EXPECT_EQ(r.status, 1) << out << ": " << r.err;
    EXPECT_NE(r.err.find(out + ": cannot write it"), std::string::npos) << out << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << out << ": " << r.err;
    EXPECT_EQ(slurpFile(file(out)), kOldOutput) << out;
  }
  // The picture of a large map is larger than 4 KiB.
  writeBytes(file("pic.png"), kOldOutput);
  // The map's own output of 240000 bytes is beyond this limit too, yet the picture has to be the
  // one named, and small.f32 must not appear in the folder afterwards.
  const Outcome r = runAfter("ulimit -f 4", {file("in.npy").string(), file("small.f32").string(), "--png",
                                             file("pic.png").string(), "--quiet"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("pic.png: cannot write"), std::string::npos) << r.err;
  // libpng's own text must not reach the user in place of, or beside, the program's line.
  EXPECT_EQ(r.err.find("libpng"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(slurpFile(file("pic.png")), kOldOutput);
  expectOnly({"in.npy", "out.npy", "out.tif", "out.mat", "out.f32", "out.envi", "out.nc", "pic.png"});
}

// A real full disk: a small tmpfs, where one can be mounted (root).
TEST_F(Hostile, NoSpaceLeftOnDevice) {
  const fs::path mountPoint = file("disk");
  fs::create_directory(mountPoint);
  // Needs the right to mount, so the test is skipped for ordinary users. 64 KiB is well under the
  // 240000 bytes of values.
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Unmounted however the test ends, before the folder is removed.
  struct Unmount {
    fs::path at;
    // MNT_DETACH unmounts even when something still has the mount in use, which would make a plain
    // umount fail.
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const Map m = makeMap(200, 300, 4);
  // The input lies outside the small disk, so only the outputs compete for its space.
  writeNpy(file("in.npy"), m, false, false);
  for (const std::string out : {"out.npy", "out.tif", "out.mat", "out.f32", "out.envi", "out.nc", "pic.png"}) {
    const fs::path target = mountPoint / out;
    writeBytes(target, kOldOutput);
    std::vector<std::string> args = {file("in.npy").string(), target.string(), "--quiet"};
    // The picture needs a map output beside it. That one goes to the same disk and, like the
    // picture, must be gone after the failure.
    if (out == "pic.png") args = {file("in.npy").string(), (mountPoint / "o.f32").string(), "--png",
                                  target.string(), "--quiet"};
    // Fill what is left, for the picture too.
    const Outcome r = runAfter("head -c 30000 /dev/zero > '" + (mountPoint / "filler").string() + "'", args);
    EXPECT_EQ(r.status, 1) << out << ": " << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << out << ": " << r.err;
    EXPECT_EQ(slurpFile(target), kOldOutput) << out;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(mountPoint)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Exactly the filler and the old output: any pending file or o.f32 would make the lists
    // differ.
    std::vector<std::string> want = {"filler", out};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want) << out;
    // Frees the space again, so each format starts from the same disk.
    fs::remove(target);
    fs::remove(mountPoint / "filler");
  }
}

// Modes: a new output gets what the umask allows, a replaced one keeps its
// own permissions.
TEST_F(Hostile, OutputModesFollowTheUmaskOrTheReplacedFile) {
  writeNpy(file("in.npy"), small(), false, false);
  for (const std::string out : {"o.npy", "o.tif", "o.mat", "o.f32", "o.envi"}) {
    // Each mode is 0666 without the umask's bits: 022 leaves 0644, 027 leaves 0640, 002 leaves
    // 0664.
    for (const auto& [umask, want] : {std::pair{"022", 0644}, std::pair{"027", 0640}, std::pair{"002", 0664}}) {
      // Both must be absent, or the modes of the files being replaced would be kept and the umask
      // not tested.
      fs::remove(file(out));
      fs::remove(file("p.png"));
      const Outcome r = runAfter(std::string("umask ") + umask,
                                 {file("in.npy").string(), file(out).string(), "--png", file("p.png").string(), "--quiet"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(static_cast<int>(fs::status(file(out)).permissions()), want) << out << " umask " << umask;
      if (out == "o.envi") {  // its header too
        EXPECT_EQ(static_cast<int>(fs::status(file("o.hdr")).permissions()), want) << "o.hdr umask " << umask;
      }
      EXPECT_EQ(static_cast<int>(fs::status(file("p.png")).permissions()), want) << "png umask " << umask;
    }
    // A new file under the umask 077 used below would get 0600, so finding 0604 again shows that
    // the mode came from the replaced file.
    fs::permissions(file(out), static_cast<fs::perms>(0604));
    fs::permissions(file("p.png"), static_cast<fs::perms>(0600));
    const Outcome r = runAfter("umask 077", {file("in.npy").string(), file(out).string(), "--png",
                                             file("p.png").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(static_cast<int>(fs::status(file(out)).permissions()), 0604) << out;
    EXPECT_EQ(static_cast<int>(fs::status(file("p.png")).permissions()), 0600);
    // Of a replaced file's mode, the permissions: a map is never set-user-ID
    // or set-group-ID, nor sticky.
    fs::permissions(file(out), static_cast<fs::perms>(07755));
    const Outcome again = run({file("in.npy").string(), file(out).string(), "--quiet"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(static_cast<int>(fs::status(file(out)).permissions()), 0755) << out;
  }
}

// Starts the program, waits until its pending output is there, and sends
// `signal`: the pending file goes, the old output stays, and the program
// dies of the signal.
TEST_F(Hostile, SignalsRemoveThePendingOutput) {
  // Large enough, on one thread, for the program to be still at work when the signal arrives.
  const int side = 1500;
  writeRaw(file("in.f32"), makeMap(side, side, 2));
  writeBytes(file("out.tif"), kOldOutput);
  writeBytes(file("out.npy"), kOldOutput);
  writeBytes(file("out.envi"), kOldOutput);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::string out : {"out.tif", "out.npy", "out.envi"}) {
      const std::string size = std::to_string(side) + "x" + std::to_string(side);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        execl(KELTRIX_CLI_PATH, KELTRIX_CLI_PATH, file("in.f32").c_str(), file(out).c_str(), "--size", size.c_str(),
              "--threads", "1", "--png", file("p.png").c_str(), "--quiet", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the test process's
        // exit handlers or flushing its buffers a second time.
        _exit(127);
      }
      bool pending = false;
      // At most 2000 looks a millisecond apart, about two seconds. A name with ".part-" in it
      // marks an output not yet put in place.
      for (int wait = 0; wait < 2000 && !pending; ++wait) {
        for (const auto& e : fs::directory_iterator(dir_)) {
          if (e.path().filename().string().find(".part-") != std::string::npos) pending = true;
        }
        if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(pending) << "no pending output appeared";
      kill(child, sig);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // The parent must see a death by signal, not an exit code, so that a shell or script that
      // started the program can tell it was interrupted.
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << ": the program was too quick";
      EXPECT_EQ(WTERMSIG(status), sig);
      EXPECT_EQ(slurpFile(file(out)), kOldOutput);
      // p.png is missing from the list: the picture had no old file, so none may remain.
      expectOnly({"in.f32", "out.tif", "out.npy", "out.envi"});
    }
  }
}

// A signal while GDAL writes: once the pending header of an ENVI output is
// there, GDAL is writing; the data, the header and any sidecar go, the old
// output and its header stay. (Tried again when the program was too quick.)
TEST_F(Hostile, SignalsWhileGdalWritesRemoveEveryPendingFile) {
  const int side = 2000;
  writeRaw(file("in.f32"), makeMap(side, side, 3));
  writeBytes(file("out.envi"), kOldOutput);
  writeBytes(file("out.hdr"), kOldOutput);
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl(KELTRIX_CLI_PATH, KELTRIX_CLI_PATH, file("in.f32").c_str(), file("out.envi").c_str(), "--size",
            size.c_str(), "--quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
    bool writing = false;
    // No sleep between looks, because the header is pending only for a short time. The child is
    // polled too, so an early end stops the loop.
    for (int wait = 0; wait < 200000 && !writing; ++wait) {
      for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (name.find(".part-") != std::string::npos && name.ends_with(".hdr")) writing = true;
      }
      int status = 0;
      // A child collected here is gone for the waitpid below, which then leaves its status at 0:
      // that reads as a normal exit and leads to the next attempt.
      if (!writing && waitpid(child, &status, WNOHANG) == child) break;
    }
    if (writing) kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFSIGNALED(status)) {  // done before the signal: the next try
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // The run that finished replaced both files, so the old contents are put back before trying
      // again, and sidecars it wrote are removed, since the final check allows three files only.
      writeBytes(file("out.envi"), kOldOutput);
      writeBytes(file("out.hdr"), kOldOutput);
      for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().filename().string().ends_with(".aux.xml")) fs::remove(e.path());
      }
      continue;
    }
    caught = true;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(slurpFile(file("out.envi")), kOldOutput);
    EXPECT_EQ(slurpFile(file("out.hdr")), kOldOutput);
    expectOnly({"in.f32", "out.envi", "out.hdr"});
  }
  EXPECT_TRUE(caught) << "the program never was still writing when signalled";
}

// The program over the folder IN into OUT with 64 workers, as a child
// process; its pid (negative when fork fails).
// A folder run of 64 files at once on 64 threads, or on `threads` threads
// with as many files at once as the program chooses.
pid_t startFolderRun(const fs::path& in, const fs::path& out, const char* threads = nullptr) {
  // The child never returns from this function: it becomes the program or ends in _exit. The
  // parent gets the pid, or -1, which callers check before waiting.
  const pid_t child = fork();
  if (child == 0) {
    if (threads != nullptr) {
      execl(KELTRIX_CLI_PATH, KELTRIX_CLI_PATH, in.c_str(), out.c_str(), "--threads", threads, "--quiet",
            static_cast<char*>(nullptr));
    } else {
      execl(KELTRIX_CLI_PATH, KELTRIX_CLI_PATH, in.c_str(), out.c_str(), "--workers", "64", "--threads", "64",
            "--quiet", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  return child;
}

// A signal while many workers of a folder run write ENVI outputs (each
// with its header and sidecars, GDAL creating them by name on threads of
// their own): every pending file goes, whichever thread the signal finds.
// On more threads than outputs a signal can clean up, no more outputs than
// that are written at once.
TEST_F(Hostile, SignalsDuringAFolderRunRemoveEveryPendingFile) {
  // More files than the 64 handled at once, so new outputs keep starting while others finish.
  const int files = 150, side = 200;
  fs::create_directory(file("in"));
  const Map m = makeMap(side, side, 7);
  for (int i = 0; i < files; ++i) {
    const std::string stem = "in/m" + std::to_string(i);
    writeRaw(file(stem + ".envi"), m);
    writeBytes(file(stem + ".hdr"), "ENVI\nsamples = " + std::to_string(side) + "\nlines = " + std::to_string(side) +
                                        "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\n"
                                        "interleave = bsq\nbyte order = 0\n");
  }
  // The cast gives both entries the same type, without which the list's type could not be deduced.
  // A null pointer selects the run with 64 workers.
  for (const char* threads : {static_cast<const char*>(nullptr), "300"}) {
    const std::string how = threads ? std::string(threads) + " threads" : "64 at once";
    int caught = 0;
    for (int attempt = 0; attempt < 12 && caught < 4; ++attempt) {
      fs::remove_all(file("out"));
      fs::create_directory(file("out"));
      const pid_t child = startFolderRun(file("in"), file("out"), threads);
      ASSERT_GE(child, 0);
      // Once some pending headers are there, GDAL is writing.
      bool writing = false;
      int status = 0;
      bool ended = false;
      // Ends when enough headers are pending or when the child is done, whichever is seen first;
      // without sleeping, since pending names come and go quickly.
      while (!writing && !ended) {
        int headers = 0;
        for (const auto& e : fs::directory_iterator(file("out"))) {
          const std::string name = e.path().filename().string();
          headers += name.find(".part-") != std::string::npos && name.ends_with(".hdr");
        }
        // The threshold moves with the attempt from 4 up to 11, so that the signals do not all
        // arrive at the same stage of the run.
        writing = headers >= 4 + attempt % 8;
        ended = waitpid(child, &status, WNOHANG) == child;
      }
      if (writing) kill(child, SIGINT);
      // A child already collected in the loop must not be waited for again; its status is already
      // in `status`.
      if (!ended) ASSERT_EQ(waitpid(child, &status, 0), child);
      if (!WIFSIGNALED(status)) continue;  // done before the signal
      ++caught;
      EXPECT_EQ(WTERMSIG(status), SIGINT) << how;
      // Outputs finished before the signal may stay, so only the pending names are looked for, not
      // an exact list.
      for (const auto& e : fs::directory_iterator(file("out"))) {
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << how << ": " << e.path().filename();
      }
    }
    EXPECT_GT(caught, 0) << how << ": the program never was still writing when signalled";
  }
}

// Outputs begun on many threads at once keep the umask's permissions: the
// umask is read once, never left at 0 by two threads reading it at once.
TEST_F(Hostile, AFolderRunKeepsTheUmask) {
  fs::create_directory(file("in"));
  // Tiny maps, so that the run consists mostly of beginning outputs, which is when the umask
  // matters.
  for (int i = 0; i < 600; ++i) writeNpy(file("in/m" + std::to_string(i) + ".npy"), makeMap(4, 4, 3), false, false);
  const Outcome r = runAfter("umask 077", {file("in").string(), file("out").string(), "--items-at-once", "15",
                                           "--threads", "15", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  int others = 0;
  for (const auto& e : fs::directory_iterator(file("out"))) {
    // Under the umask 077 the one right mode is 0600. A thread that took the umask for 0 would
    // make a file of 0666. The comparison counts as 1 for each output that differs.
    others += (fs::status(e.path()).permissions() & fs::perms::all) != (fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(others, 0) << "of 600 outputs";
}

// A signal while many workers begin their outputs at once: a file made on
// one thread as the signal is taken on another goes too.
TEST_F(Hostile, SignalsWhileAFolderRunBeginsRemoveEveryPendingFile) {
  fs::create_directory(file("in"));
  // One file for each of the 64 workers, so that all of them begin their first output at about the
  // same time.
  for (int i = 0; i < 64; ++i) writeNpy(file("in/m" + std::to_string(i) + ".npy"), makeMap(200, 200, 3), false, false);
  int caught = 0;
  // All 100 attempts are made, even after a signal was caught: the moment looked for is brief, and
  // each attempt tries another delay.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::remove_all(file("out"));
    fs::create_directory(file("out"));
    const pid_t child = startFolderRun(file("in"), file("out"));
    ASSERT_GE(child, 0);
    int status = 0;
    bool ended = false;
    while (!ended && fs::is_empty(file("out"))) ended = waitpid(child, &status, WNOHANG) == child;
    // Counted from the first entry in the folder, or the child's end. The delay grows by 40
    // microseconds per attempt, from 0 to 3960, and so sweeps the signal across the start of the
    // run.
    std::this_thread::sleep_for(std::chrono::microseconds(attempt * 40 % 4000));
    if (!ended) {
      kill(child, SIGTERM);
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    if (!WIFSIGNALED(status)) continue;
    ++caught;
    for (const auto& e : fs::directory_iterator(file("out"))) {
      EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path().filename();
    }
  }
  EXPECT_GT(caught, 0) << "the program never was still working when signalled";
}

TEST_F(Hostile, UsageErrors) {
  const auto input = [](Cli& t) { put(t, "in.npy", goodNpy()); };
  const std::vector<std::string> io = {"@/in.npy", "@/o.npy"};
  // Copies the usual input and output and appends the case's options, so `io` stays the same for
  // the next row.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = io;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // 4294967296 is 2^32, one more than a 32-bit seed can hold, while the number of 23 digits does
  // not fit 64 bits either, hence the different message. "--var --help" shows that an option's
  // name is not taken as another option's value.
  expectRefusals({
      {"--size 3x", input, with({"--size", "3x"}), 2, "--size's column count must be a whole number"},
      {"--size x4", input, with({"--size", "x4"}), 2, "--size's row count must be a whole number"},
      {"--size 3x-4", input, with({"--size", "3x-4"}), 2, "whole number"},
      {"three positional arguments", input, {"@/in.npy", "@/o.npy", "@/third.npy"}, 2, "too many arguments"},
      {"--var --help", input, with({"--var", "--help"}), 2, "--var needs a value"},
      {"--png --quiet", input, with({"--png", "--quiet"}), 2, "--png needs a value"},
      {"repeated option", input, with({"--seed", "1", "--seed", "2"}), 2, "--seed is given twice"},
      {"--var on a .npy file", input, with({"--var", "x"}), 2, "--var is only for .mat"},
      {"--threads 1.5", input, with({"--threads", "1.5"}), 2, "--threads must be a whole number"},
      {"--seed too large", input, with({"--seed", "4294967296"}), 2, "at most 4294967295"},
      {"--seed far too large", input, with({"--seed", "99999999999999999999999"}), 2, "out of range"},
      {"picture same as output", input, with({"--png", "@/o.npy"}), 2, ".png"},
  });
}

TEST_F(Hostile, ArgumentsThatAreFine) {
  writeNpy(file("in.npy"), small(), false, false);
  const Map want = engineResult(small());
  // "--" ends the options: a file whose name starts with "-" follows it.
  writeNpy(file("-dash.npy"), small(), false, false);
  // With 255 bytes allowed for a name, five are left: appending even ".part-" would go beyond
  // that, so the pending file's name cannot simply be the output's with something added.
  const std::string longName = std::string(246, 'b') + ".npy";  // 250 characters
  // std::filesystem sees no extension in a name such as ".tif", so a format chosen by that alone
  // would not be found. "o.NPY" and "p.PNG" ask for extensions in capitals.
  const std::vector<std::vector<std::string>> runs = {
      {file("in.npy").string(), file("o.NPY").string(), "--png", file("p.PNG").string(), "--quiet"},
      {"--quiet", "--", file("-dash.npy").string(), file("o.NPY").string()},
      {file("in.npy").string(), file(longName).string(), "--quiet"},
      // Names that are all extension.
      {file("in.npy").string(), file(".tif").string(), "--quiet"},
      {file("in.npy").string(), file(".envi").string(), "--quiet"},
  };
  for (const auto& args : runs) {
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // With --quiet a successful run writes nothing at all to the error output, not even a remark
    // about odd names.
    EXPECT_EQ(r.err, "");
  }
  // Two runs wrote this file, the later one from -dash.npy; both inputs hold small(), so the same
  // result is due.
  EXPECT_EQ(bits(readNpyOutput(file("o.NPY"))), bits(want));
  EXPECT_EQ(bits(readNpyOutput(file(longName))), bits(want));
  EXPECT_TRUE(fs::exists(file("p.PNG")));
  EXPECT_EQ(bits(readTiffOutput(file(".tif"))), bits(want));
  EXPECT_TRUE(fs::exists(file(".envi")) && fs::exists(file(".hdr")));
}

// Such a map is not an error: the run succeeds and its summary has to say so in words. --quiet is
// left out because that summary is what is tested.
TEST_F(Hostile, AllInfiniteMapSaysSo) {
  Map m = small();
  for (float& v : m.colMajor) v = INFINITY;
  writeRaw(file("in.f32"), m);
  const Outcome r = run({file("in.f32").string(), file("o.f32").string(), "--size", "3x4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("no finite values"), std::string::npos) << r.out;
  // Statistics taken over no values at all would come out as nan.
  EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
}

// The picture's pixels, row by row as RGB.
std::vector<unsigned char> pixelsOf(const fs::path& path, int& width, int& height) {
  png_image image = {};
  // libpng's simplified reader checks this field, so it must be set before the first call.
  image.version = PNG_IMAGE_VERSION;
  std::vector<unsigned char> rgb;
  // An unreadable file gives an empty vector and leaves width and height as they were; the caller
  // asserts that there are pixels before using them.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return rgb;
  // Set between the two calls: libpng then converts whatever the file holds to three bytes per
  // pixel, and PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  // The row stride of 0 means rows packed without gaps, so channel ch of pixel (x, y) is at (y *
  // width + x) * 3 + ch.
  png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return rgb;
}

// The wrapped panel shows phase on the circle: a map in [0, 2*pi) looks as
// the same map less 2*pi does, not half of it one flat colour.
TEST_F(Hostile, WrappedPanelWrapsInsteadOfClamping) {
  Map positive = makeMap(64, 64, 9);
  Map shifted = positive;
  for (std::size_t k = 0; k < positive.colMajor.size(); ++k) {
    // fmod keeps the sign of its argument, so 2 pi is added first: -1 becomes 5.283 rather than
    // staying negative.
    positive.colMajor[k] = std::fmod(positive.colMajor[k] + 6.2831855f, 6.2831855f);
    // Derived from the value just stored, so the two maps differ by one whole turn everywhere:
    // 5.283 here gives -1.
    shifted.colMajor[k] = positive.colMajor[k] - 6.2831855f;
  }
  writeRaw(file("a.f32"), positive);
  writeRaw(file("b.f32"), shifted);
  for (const char* name : {"a", "b"}) {
    const Outcome r = run({file(std::string(name) + ".f32").string(), file(std::string(name) + ".npy").string(),
                           "--size", "64x64", "--png", file(std::string(name) + ".png").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  int wa = 0, ha = 0, wb = 0, hb = 0;
  const auto a = pixelsOf(file("a.png"), wa, ha);
  const auto b = pixelsOf(file("b.png"), wb, hb);
  ASSERT_FALSE(a.empty());
  // Equal sizes are needed before the pixels are compared, since the index below uses the width of
  // `a` for both.
  ASSERT_EQ(wa, wb);
  ASSERT_EQ(ha, hb);
  // The map itself: 512 x 512 pixels from (20, 40).
  int differ = 0;
  for (int y = 40; y < 40 + 512; ++y)
    for (int x = 20; x < 20 + 512; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const std::size_t at = (static_cast<std::size_t>(y) * wa + x) * 3 + ch;
        // The unsigned bytes are promoted to int, so the difference may be negative before abs. Up
        // to 2 steps are allowed because taking 2 pi off in float rounds and can tip a colour
        // slightly.
        differ += std::abs(a[at] - b[at]) > 2;
      }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace keltrix::cli_test
