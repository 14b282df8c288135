#include "formats/map_values.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "formats/array_shape.h"

namespace keltrix::formats {

using files::PendingFile;

std::string shapeText(const std::vector<std::int64_t>& dims) {
  std::string text;
  for (const std::int64_t d : dims) text += (text.empty() ? "" : "x") + std::to_string(d);
  return text;
}

std::string shapeText(const PhaseMap& map) {
  std::vector<std::int64_t> dims = {map.rows, map.cols};
  if (map.rank >= 3) dims.push_back(map.slices);
  if (map.rank >= 4) dims.push_back(map.frames);
  return shapeText(dims);
}

void applyMask(PhaseMap& map, const PhaseMap& mask) {
  if (mask.rows != map.rows || mask.cols != map.cols || mask.slices != map.slices || mask.frames != map.frames) {
    throw FileError("the mask is " + shapeText(mask) + ", but the " + (map.rank == 3 ? "volume" : "map") +
                    " is " + shapeText(map));
  }
  for (std::size_t k = 0; k < map.values.size(); ++k) {
    if (mask.values[k] != 0.0f) map.values[k] = std::numeric_limits<float>::quiet_NaN();
  }
}

void applyMaskToStack(PhaseMap& stack, const PhaseMap& mask, int axis) {
  const StackItems items = itemsOf(stack, axis);
  const auto [rows, cols, slices] = items.shape;
  if (mask.rows != rows || mask.cols != cols || mask.slices != slices || mask.frames != 1) {
    throw FileError("the mask is " + shapeText(mask) + ", but the stack's " + items.noun() + "s are " +
                    items.shapeText());
  }
  for (std::int64_t i = 0; i < items.count; ++i) {
    for (std::int64_t s = 0; s < slices; ++s) {
      for (std::int64_t c = 0; c < cols; ++c) {
        for (std::int64_t r = 0; r < rows; ++r) {
          if (mask.values[static_cast<std::size_t>(r + rows * (c + cols * s))] == 0.0f) continue;
          stack.values[static_cast<std::size_t>(i * items.step + r * items.strides[0] + c * items.strides[1] +
                                                s * items.strides[2])] = std::numeric_limits<float>::quiet_NaN();
        }
      }
    }
  }
}

ValueRange finiteRange(const PhaseMap& map) {
  ValueRange range;
  for (float v : map.values) {
    if (!std::isfinite(v)) continue;
    const double x = v;
    range.lo = range.any ? std::min(range.lo, x) : x;
    range.hi = range.any ? std::max(range.hi, x) : x;
    range.any = true;
  }
  return range;
}

void writeRowsLittleEndian(PendingFile& out, const PhaseMap& map) {
  std::vector<unsigned char> row(static_cast<std::size_t>(map.cols) * 4);
  for (std::int64_t r = 0; r < map.rows; ++r) {
    for (std::int64_t c = 0; c < map.cols; ++c) {
      const auto bits = std::bit_cast<std::uint32_t>(map.values[static_cast<std::size_t>(r + map.rows * c)]);
      for (int b = 0; b < 4; ++b) row[static_cast<std::size_t>(c * 4 + b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(row.data(), row.size());
  }
}

void writeValuesLittleEndian(PendingFile& out, const PhaseMap& map) {
  std::vector<unsigned char> block(std::size_t{1} << 16);
  for (std::size_t first = 0; first < map.values.size(); first += block.size() / 4) {
    const std::size_t n = std::min(block.size() / 4, map.values.size() - first);
    for (std::size_t k = 0; k < n; ++k) {
      const auto bits = std::bit_cast<std::uint32_t>(map.values[first + k]);
      for (int b = 0; b < 4; ++b) block[4 * k + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(block.data(), 4 * n);
  }
}

}  // namespace keltrix::formats
