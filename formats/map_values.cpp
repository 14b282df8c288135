/*
 * Turns a map's values into what reports and writers need: shape words for messages, the finite
 * range, a count of the rest, and float32 bytes. Values are held column by column, so writing by
 * rows has to gather them.
 */
#include "formats/map_values.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>


namespace keltrix::formats {

using files::PendingFile;

std::string shapeText(const std::vector<std::int64_t>& dims) {
  std::string text;
  for (const std::int64_t d : dims) text += (text.empty() ? "" : "x") + std::to_string(d);
  return text;
}

std::string shapeText(const PhaseMap& map) {
  std::vector<std::int64_t> dims = {map.rows, map.cols};
  // The rank decides, not the extent: a rank 3 map of one slice still ends in "x1".
  if (map.rank >= 3) dims.push_back(map.slices);
  if (map.rank >= 4) dims.push_back(map.frames);
  return shapeText(dims);
}

ValueRange finiteRange(const PhaseMap& map) {
  ValueRange range;
  for (float v : map.values) {
    if (!std::isfinite(v)) continue;
    const double x = v;
    // The first finite value replaces the 0 defaults: values 2 and 5 give lo 2, not 0.
    range.lo = range.any ? std::min(range.lo, x) : x;
    range.hi = range.any ? std::max(range.hi, x) : x;
    range.any = true;
  }
  return range;
}

std::int64_t countNonFinite(const PhaseMap& map) {
  std::int64_t n = 0;
  for (float v : map.values) n += !std::isfinite(v);
  return n;
}

void writeRowsLittleEndian(PendingFile& out, const PhaseMap& map) {
  std::vector<unsigned char> row(static_cast<std::size_t>(map.cols) * 4);
  for (std::int64_t r = 0; r < map.rows; ++r) {
    for (std::int64_t c = 0; c < map.cols; ++c) {
      // Row 1 of a 2x3 map gathers values 1, 3 and 5.
      const auto bits = std::bit_cast<std::uint32_t>(map.values[static_cast<std::size_t>(r + map.rows * c)]);
      // Shifting makes the order independent of the host's: 1.0f (0x3F800000) becomes 00 00 80 3F.
      for (int b = 0; b < 4; ++b) row[static_cast<std::size_t>(c * 4 + b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(row.data(), row.size());
  }
}

void writeValuesLittleEndian(PendingFile& out, const PhaseMap& map) {
  std::vector<unsigned char> block(std::size_t{1} << 16);
  for (std::size_t first = 0; first < map.values.size(); first += block.size() / 4) {
    // A block takes 16384 values, so 20000 go out as 16384 and then 3616.
    const std::size_t n = std::min(block.size() / 4, map.values.size() - first);
    for (std::size_t k = 0; k < n; ++k) {
      const auto bits = std::bit_cast<std::uint32_t>(map.values[first + k]);
      for (int b = 0; b < 4; ++b) block[4 * k + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(block.data(), 4 * n);
  }
}

}  // namespace keltrix::formats
