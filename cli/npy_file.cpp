// NumPy .npy (format versions 1 to 3): float32 or float64 (for a mask also
// booleans and integers), either byte order, C or Fortran order, two
// dimensions (three for a stack). Written as little-endian float32, version
// 1.0: a map in C order, a stack in Fortran order.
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

PhaseMap readNpy(InputFile& file, bool mask, std::optional<int> stackAxis) {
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
  // A stack has three dimensions; otherwise two make a map, three a volume.
  const std::size_t rank = stackAxis ? 3 : h.shape.size();
  if (h.shape.size() != rank || rank < 2 || rank > 3) {
    throw FileError(std::string(stackAxis ? "not three-dimensional" : "not two- or three-dimensional") +
                    ": the array has " + std::to_string(h.shape.size()) +
                    (h.shape.size() == 1 ? " dimension" : " dimensions"));
  }
  // Two dimensions are three with one slice.
  const std::int64_t dims[3] = {h.shape[0], h.shape[1], rank == 3 ? h.shape[2] : 1};
  std::string shape = std::to_string(dims[0]) + "x" + std::to_string(dims[1]);
  if (rank == 3) {
    if (stackAxis) {
      checkStackShape(dims, *stackAxis);
    } else {
      checkShape(dims[0], dims[1], dims[2]);
    }
    shape += "x" + std::to_string(dims[2]);
  } else {
    checkShape(dims[0], dims[1]);
  }
  shape += " " + (h.kind == 'b' ? std::string("bool")
                                : std::string(h.kind == 'f' ? "float" : h.kind == 'i' ? "int" : "uint") +
                                      std::to_string(h.width * 8));
  const std::uint64_t dataStart = headerStart + headerLength;
  const std::uint64_t count = static_cast<std::uint64_t>(dims[0]) * static_cast<std::uint64_t>(dims[1]) *
                              static_cast<std::uint64_t>(dims[2]);
  const std::uint64_t needed = count * static_cast<std::uint64_t>(h.width);
  checkHolds(file, dataStart, needed, "the shape " + shape);
  if (file.size() - dataStart > needed) {
    throw FileError("inconsistent: " + bytesInWords(file.size() - dataStart - needed) +
                    " follow the " + shape + " values");
  }

  PhaseMap map;
  map.values = stackAxis ? allocateStackValues(dims, *stackAxis) : allocateValues(dims[0], dims[1], dims[2]);
  map.rows = dims[0];
  map.cols = dims[1];
  map.slices = dims[2];
  map.rank = static_cast<int>(rank);
  // In slices of whole values. Fortran order is the map's own; in C order
  // the last index runs fastest: (i, j, k) goes to i + rows*(j + cols*k).
  const std::uint64_t perSlice = (std::uint64_t{1} << 20) / static_cast<std::uint64_t>(h.width);
  std::vector<unsigned char> slice(static_cast<std::size_t>(perSlice) * static_cast<std::size_t>(h.width));
  const std::int64_t last = rank == 3 ? dims[2] : dims[1];
  const std::int64_t middle = rank == 3 ? dims[1] : 1;
  std::int64_t i = 0, j = 0, k = 0;  // C order: i slowest; k the last index (j for two dimensions)
  for (std::uint64_t first = 0; first < count; first += perSlice) {
    const std::uint64_t n = std::min(perSlice, count - first);
    file.readAt(dataStart + first * static_cast<std::uint64_t>(h.width), slice.data(),
                static_cast<std::size_t>(n) * static_cast<std::size_t>(h.width));
    for (std::uint64_t e = 0; e < n; ++e) {
      std::size_t to = static_cast<std::size_t>(first + e);
      if (!h.fortran) {
        const std::int64_t row = i, col = rank == 3 ? j : k, sl = rank == 3 ? k : 0;
        to = static_cast<std::size_t>(row + dims[0] * (col + dims[1] * sl));
        if (++k == last) {
          k = 0;
          if (++j == middle) {
            j = 0;
            ++i;
          }
        }
      }
      map.values[to] = valueOf(h, slice.data() + e * static_cast<std::uint64_t>(h.width));
    }
  }
  return map;
}

void writeNpy(PendingFile& out, const PhaseMap& map) {
  std::ostringstream dict;
  // Three dimensions (a stack or a volume) are written as they are held, in
  // Fortran order.
  if (map.rank == 3) {
    dict << "{'descr': '<f4', 'fortran_order': True, 'shape': (" << map.rows << ", " << map.cols << ", "
         << map.slices << "), }";
  } else {
    dict << "{'descr': '<f4', 'fortran_order': False, 'shape': (" << map.rows << ", " << map.cols
         << "), }";
  }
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
  if (map.rank == 3) {
    writeValuesLittleEndian(out, map);
  } else {
    writeRowsLittleEndian(out, map);
  }
}

}  // namespace keltrix::cli
