// NumPy .npy (format versions 1 to 3): float16, float32 or float64 (with
// --phase-range also integers; for a mask or a quality map also booleans
// and integers), either byte order, C or Fortran order, two or three
// dimensions (three or four for a stack). Written as little-endian
// float32, version 1.0: a map in C order, anything of more dimensions in
// Fortran order.
#include <algorithm>
#include <bit>
#include <cstring>
#include <sstream>

#include "files/input_file.h"
#include "files/pending_file.h"
#include "formats/array_shape.h"
#include "formats/format_table.h"
#include "formats/map_values.h"
#include "formats/mask_values.h"
#include "formats/npy/npy_header.h"
#include "formats/phase_range.h"

namespace keltrix::formats {

using files::InputFile;
using files::PendingFile;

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

// A float16 as float32, exactly (every float16 is one), as NumPy converts it:
// infinities and NaN payloads kept.
float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu, fraction = half & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (fraction << 13));
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (fraction << 13));
  const float tiny = static_cast<float>(fraction) * 0x1p-24f;  // a subnormal: exact
  return sign != 0 ? -tiny : tiny;
}

// An integer value as R, converted once: as double, exact up to 2^53
// (beyond, rounded as NumPy's float64 rounds it); as float, as NumPy's
// astype(float32) converts it.
template <typename R>
R integerAs(const NpyHeader& h, const unsigned char* p) {
  switch (h.width * (h.kind == 'i' ? 1 : -1)) {
    case 1: return static_cast<R>(static_cast<std::int8_t>(p[0]));
    case -1: return static_cast<R>(p[0]);
    case 2: return static_cast<R>(fromBytes<std::int16_t>(p, h.bigEndian));
    case -2: return static_cast<R>(fromBytes<std::uint16_t>(p, h.bigEndian));
    case 4: return static_cast<R>(fromBytes<std::int32_t>(p, h.bigEndian));
    case -4: return static_cast<R>(fromBytes<std::uint32_t>(p, h.bigEndian));
    case 8: return static_cast<R>(fromBytes<std::int64_t>(p, h.bigEndian));
    default: return static_cast<R>(fromBytes<std::uint64_t>(p, h.bigEndian));
  }
}

// One value as float32 (through `range` when given); of a mask, whether it
// is zero, in its own type; of a quality map, the value converted once.
float valueOf(const NpyHeader& h, const unsigned char* p, bool mask, bool quality, const PhaseRange* range) {
  if (h.kind == 'f' && h.width == 2) {
    const float v = halfToFloat(fromBytes<std::uint16_t>(p, h.bigEndian));
    return mask ? maskOrValue(v, quality) : range ? range->phaseOf(v) : v;
  }
  if (h.kind == 'f' && h.width == 4) {
    const float v = fromBytes<float>(p, h.bigEndian);
    return mask ? maskOrValue(v, quality) : range ? range->phaseOf(v) : v;
  }
  if (h.kind == 'f') {
    const double v = fromBytes<double>(p, h.bigEndian);
    return mask ? maskOrValue(v, quality) : range ? range->phaseOf(v) : static_cast<float>(v);
  }
  if (!mask) return range->phaseOf(integerAs<double>(h, p));
  if (quality && h.kind != 'b') return integerAs<float>(h, p);
  // Booleans and integers of a mask, and a quality map's booleans: zero
  // when every byte is (a boolean's value is its mark).
  bool any = false;
  for (int b = 0; b < h.width; ++b) any |= p[b] != 0;
  return any ? 1.0f : 0.0f;
}

PhaseMap readNpy(InputFile& file, const ReadOptions& options) {
  const bool mask = options.mask;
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
  const PhaseRange* range = mask || !options.phaseRange ? nullptr : &*options.phaseRange;
  if (h.kind == 'b' && !mask) {
    throw FileError("wrong " + h.dtype + "; float32 or float64 is expected (booleans only in a mask)");
  }
  if (h.kind != 'f' && !mask && !range) {
    throw FileError("wrong " + h.dtype + "; phase is float32 or float64 radians, or " + integerPhaseAdvice());
  }
  PhaseMap map = shapeToRead({h.shape}, options, "the array");
  const std::string shape =
      shapeText(map) + " " +
      (h.kind == 'b' ? std::string("bool")
                     : std::string(h.kind == 'f' ? "float" : h.kind == 'i' ? "int" : "uint") + std::to_string(h.width * 8));
  const std::uint64_t dataStart = headerStart + headerLength;
  const std::int64_t dims[4] = {map.rows, map.cols, map.slices, map.frames};
  const std::uint64_t count = static_cast<std::uint64_t>(dims[0]) * static_cast<std::uint64_t>(dims[1]) *
                              static_cast<std::uint64_t>(dims[2]) * static_cast<std::uint64_t>(dims[3]);
  const std::uint64_t needed = count * static_cast<std::uint64_t>(h.width);
  checkHolds(file, dataStart, needed, "the shape " + shape);
  if (file.size() - dataStart > needed) {
    throw FileError("inconsistent: " + bytesInWords(file.size() - dataStart - needed) +
                    " follow the " + shape + " values");
  }

  allocateArray(map, options);
  // In slices of whole values. Fortran order is the engine's own; in C order
  // the last index runs fastest, so the index into the values is counted as
  // the file's indices run, the last one first.
  const int rank = map.rank;
  const std::int64_t strides[4] = {1, dims[0], dims[0] * dims[1], dims[0] * dims[1] * dims[2]};
  std::int64_t index[4] = {0, 0, 0, 0};
  std::int64_t to = 0;
  const std::uint64_t perSlice = (std::uint64_t{1} << 20) / static_cast<std::uint64_t>(h.width);
  std::vector<unsigned char> slice(static_cast<std::size_t>(perSlice) * static_cast<std::size_t>(h.width));
  for (std::uint64_t first = 0; first < count; first += perSlice) {
    const std::uint64_t n = std::min(perSlice, count - first);
    file.readAt(dataStart + first * static_cast<std::uint64_t>(h.width), slice.data(),
                static_cast<std::size_t>(n) * static_cast<std::size_t>(h.width));
    for (std::uint64_t e = 0; e < n; ++e) {
      const float v = valueOf(h, slice.data() + e * static_cast<std::uint64_t>(h.width), mask, options.quality, range);
      if (h.fortran) {
        map.values[static_cast<std::size_t>(first + e)] = v;
        continue;
      }
      map.values[static_cast<std::size_t>(to)] = v;
      for (int d = rank - 1; d >= 0; --d) {
        to += strides[d];
        if (++index[d] < dims[d]) break;
        to -= strides[d] * dims[d];
        index[d] = 0;
      }
    }
  }
  return map;
}

void writeNpy(PendingFile& out, const PhaseMap& map, const WriteOptions&) {
  std::ostringstream dict;
  // Three dimensions (a stack or a volume) or four (a stack) are written as
  // they are held, in Fortran order.
  if (map.rank >= 3) {
    dict << "{'descr': '<f4', 'fortran_order': True, 'shape': (" << map.rows << ", " << map.cols << ", "
         << map.slices << (map.rank == 4 ? ", " + std::to_string(map.frames) : std::string()) << "), }";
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
  if (map.rank >= 3) {
    writeValuesLittleEndian(out, map);
  } else {
    writeRowsLittleEndian(out, map);
  }
}

}  // namespace

extern const MapFormat npyFormat = {
    .name = "NumPy",
    .extensions = {"npy"},
    .read = readNpy,
    .write = writeNpy,
    .holdsVolumes = true,
    .holdsStacks = true,
    .help = "NumPy float16, float32 or float64, C or Fortran order, 2 or 3\n"
            "dimensions (3 or 4 for a stack; written float32, C order; 3 and 4\n"
            "dimensions in Fortran order)",
};

}  // namespace keltrix::formats
