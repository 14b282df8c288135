#include "formats/masks.h"

#include <limits>

#include "formats/array_shape.h"
#include "formats/raster/raster_origin.h"

namespace keltrix::formats {

namespace {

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

}  // namespace

void applyMaskFile(PhaseMap& map, const std::string& path, std::optional<int> stackAxis,
                   std::vector<FilesRead>& read) {
  try {
    const std::array<std::int64_t, 3> shape =
        stackAxis ? itemsOf(map, *stackAxis).shape : std::array{map.rows, map.cols, map.slices};
    const MapFormat& format = formatOf(path);
    ReadOptions options{.mask = true};
    if (format.needsSize) options.size = std::pair{shape[0], shape[1]};
    const PhaseMap mask = readMap(path, format, options);
    if (mask.origin) read.push_back({mask.origin->files, "the mask"});
    if (stackAxis) {
      applyMaskToStack(map, mask, *stackAxis);
    } else {
      applyMask(map, mask);
    }
  } catch (const FileError& e) {
    throw FileError(e.what(), path);
  }
}

}  // namespace keltrix::formats
