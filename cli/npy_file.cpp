// NumPy .npy (format versions 1 to 3): float32 or float64 (for a mask also
// booleans and integers), either byte order, C or Fortran order, two
// dimensions. Written as little-endian float32 in C
// order, version 1.0.
#include <algorithm>
#include <bit>
#include <cstring>
#include <sstream>

#include "map_file.h"
#include "npy_header.h"
#include "safe_file.h"

namespace keltrix::cli {

namespace {

constexpr char kMagic[] = "\x93NUMPY";
// NumPy itself refuses longer headers unless told to trust the file.
constexpr std::uint64_t kLongestHeader = std::uint64_t{1} << 20;

std::uint32_t littleEndian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

template <typename T>
T fromBytes(const unsigned char* p, bool bigEndian) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (bigEndian != (std::endian::native == std::endian::big)) std::reverse(bytes, bytes + sizeof(T));
  T v;
  std::memcpy(&v, bytes, sizeof(T));
  return v;
}

// One value as float32; integers and booleans (masks) only as zero or not.
float valueOf(const NpyHeader& h, const unsigned char* p) {
  if (h.kind == 'f') {
    return h.width == 4 ? fromBytes<float>(p, h.bigEndian) : static_cast<float>(fromBytes<double>(p, h.bigEndian));
  }
  bool any = false;
  for (int b = 0; b < h.width; ++b) any |= p[b] != 0;
  return any ? 1.0f : 0.0f;
}

}  // namespace

PhaseMap readNpy(InputFile& file, bool mask) {
  unsigned char prelude[12] = {};
  if (file.size() < 10) throw FileError("not a .npy file (it is too short)");
  file.readAt(0, prelude, 10);
  if (std::memcmp(prelude, kMagic, 6) != 0) throw FileError("not a .npy file");
  const int major = prelude[6], minor = prelude[7];
  if (major < 1 || major > 3 || minor != 0) {
    throw FileError("unsupported .npy version " + std::to_string(major) + "." + std::to_string(minor));
  }
  const int lengthBytes = major == 1 ? 2 : 4;
  const std::uint64_t headerStart = 8 + static_cast<std::uint64_t>(lengthBytes);
  if (file.size() < headerStart) throw FileError("truncated .npy header");
  file.readAt(8, prelude + 8, static_cast<std::size_t>(lengthBytes));
  const std::uint64_t headerLength = littleEndian(prelude + 8, lengthBytes);
  if (headerLength > kLongestHeader) {
    throw FileError("malformed .npy header: it claims " + bytesInWords(headerLength) + " of header");
  }
  if (file.size() < headerStart + headerLength) throw FileError("truncated .npy header");
  std::string text(static_cast<std::size_t>(headerLength), '\0');
  file.readAt(headerStart, text.data(), text.size());
  const NpyHeader h = parseNpyHeader(text);
  if (h.kind != 'f' && !mask) {
    throw FileError("wrong " + h.dtype + "; float32 or float64 is expected (booleans and integers only in a mask)");
  }
  if (h.shape.size() != 2) {
    throw FileError("not two-dimensional: the array has " + std::to_string(h.shape.size()) +
                    (h.shape.size() == 1 ? " dimension" : " dimensions"));
  }
  const std::int64_t rows = h.shape[0], cols = h.shape[1];
  checkShape(rows, cols);
  const std::uint64_t dataStart = headerStart + headerLength;
  const std::uint64_t needed = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) *
                               static_cast<std::uint64_t>(h.width);
  const std::string shape = std::to_string(rows) + "x" + std::to_string(cols) + " " +
                            (h.kind == 'b' ? std::string("bool")
                                           : std::string(h.kind == 'f' ? "float" : h.kind == 'i' ? "int" : "uint") +
                                                 std::to_string(h.width * 8));
  checkHolds(file, dataStart, needed, "the shape " + shape);
  if (file.size() - dataStart > needed) {
    throw FileError("inconsistent: " + bytesInWords(file.size() - dataStart - needed) +
                    " follow the " + shape + " values");
  }

  PhaseMap map;
  map.values = allocateValues(rows, cols);
  map.rows = rows;
  map.cols = cols;
  // In slices of whole values; element i of the file is (r, c) of the map.
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
  const std::uint64_t perSlice = (std::uint64_t{1} << 20) / static_cast<std::uint64_t>(h.width);
  std::vector<unsigned char> slice(static_cast<std::size_t>(perSlice) * static_cast<std::size_t>(h.width));
  // (outer, inner) walk the file's order: rows then columns in C order.
  const std::uint64_t innerCount = static_cast<std::uint64_t>(h.fortran ? rows : cols);
  std::int64_t outer = 0, inner = 0;
  for (std::uint64_t first = 0; first < count; first += perSlice) {
    const std::uint64_t n = std::min(perSlice, count - first);
    file.readAt(dataStart + first * static_cast<std::uint64_t>(h.width), slice.data(),
                static_cast<std::size_t>(n) * static_cast<std::size_t>(h.width));
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::int64_t r = h.fortran ? inner : outer;
      const std::int64_t c = h.fortran ? outer : inner;
      const unsigned char* p = slice.data() + j * static_cast<std::uint64_t>(h.width);
      map.values[static_cast<std::size_t>(r + rows * c)] = valueOf(h, p);
      if (static_cast<std::uint64_t>(++inner) == innerCount) {
        inner = 0;
        ++outer;
      }
    }
  }
  return map;
}

void writeNpy(PendingFile& out, const PhaseMap& map) {
  std::ostringstream dict;
  dict << "{'descr': '<f4', 'fortran_order': False, 'shape': (" << map.rows << ", " << map.cols
       << "), }";
  std::string header = dict.str();
  // The header, with its magic and length, ends on a 64-byte boundary.
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  out.write(kMagic, 6);
  const unsigned char version[2] = {1, 0};
  out.write(version, 2);
  const unsigned char length[2] = {static_cast<unsigned char>(header.size() & 0xFF),
                                   static_cast<unsigned char>(header.size() >> 8)};
  out.write(length, 2);
  out.write(header.data(), header.size());
  writeRowsLittleEndian(out, map);
}

}  // namespace keltrix::cli
