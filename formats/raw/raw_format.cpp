// Raw little-endian float32, stored row by row; the shape is the caller's
// (the program's --size).
#include <algorithm>
#include <bit>

#include "files/input_file.h"
#include "files/pending_file.h"
#include "formats/array_shape.h"
#include "formats/format_table.h"
#include "formats/map_values.h"
#include "formats/mask_values.h"

namespace keltrix::formats {

namespace {

using files::InputFile;
using files::PendingFile;

PhaseMap readRaw(InputFile& file, const ReadOptions& options) {
  if (!options.size) {
    throw FileError("raw files need --size ROWSxCOLS: a raw file says nothing of its shape");
  }
  const auto [rows, cols] = *options.size;
  checkShape(rows, cols);
  // The length must match exactly: 3x5 needs 60 bytes, and 56 or 64 are both refused. Swapped
  // sides are not noticed, since 5x3 needs 60 as well.
  const auto wanted = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4;
  if (file.size() != wanted) {
    throw FileError("--size " + std::to_string(rows) + "x" + std::to_string(cols) + " needs " +
                    std::to_string(wanted) + " bytes, but the file holds " + std::to_string(file.size()));
  }
  PhaseMap map;
  map.values = allocateValues(rows, cols, 1, options);
  map.rows = rows;
  map.cols = cols;
  // Whole rows at a time, about a mebibyte of them.
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(cols) * 4;
  // At 1000 columns a row is 4000 bytes, so a slice is 262 rows. A row wider than a mebibyte would
  // give 0, and the loop below would never advance, hence the least of 1. The division needs cols
  // above 0.
  const std::int64_t perSlice = static_cast<std::int64_t>(std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / rowBytes));
  std::vector<unsigned char> slice(static_cast<std::size_t>(rowBytes * static_cast<std::uint64_t>(std::min(perSlice, rows))));
  for (std::int64_t r0 = 0; r0 < rows; r0 += perSlice) {
    const std::int64_t n = std::min(perSlice, rows - r0);
    file.readAt(static_cast<std::uint64_t>(r0) * rowBytes, slice.data(), static_cast<std::size_t>(rowBytes * static_cast<std::uint64_t>(n)));
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t c = 0; c < cols; ++c) {
        const unsigned char* p = slice.data() + static_cast<std::uint64_t>(i) * rowBytes + static_cast<std::uint64_t>(c) * 4;
        // Joining the bytes by shifts gives the same value on a host of either byte order: 00 00
        // 80 3F becomes 0x3F800000, which is 1.0.
        const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        const float v = std::bit_cast<float>(bits);
        // The file runs along rows but the map is held column by column: in a 3x5 map, row 2,
        // column 1 is value 11 of the file and goes to index 2 + 3 * 1 = 5. A mask read takes
        // precedence over a phase range; with neither, the value is stored as read.
        map.values[static_cast<std::size_t>(r0 + i + rows * c)] =
            options.mask ? maskOrValue(v, options.quality) : options.phaseRange ? options.phaseRange->phaseOf(v) : v;
      }
    }
  }
  return map;
}

// The write options go unused. The shape must be given again to read the file back.
void writeRaw(PendingFile& out, const PhaseMap& map, const WriteOptions&) { writeRowsLittleEndian(out, map); }

}  // namespace

// Without extern, a const at namespace scope is visible in its own source file only.
extern const MapFormat rawFormat = {
    .name = "raw float32",
    .extensions = {"f32", "raw"},
    .read = readRaw,
    .write = writeRaw,
    .needsSize = true,
    .help = "little-endian float32, row by row; needs --size (maps only)",
};

}  // namespace keltrix::formats
