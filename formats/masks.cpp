#include "formats/masks.h"

#include <cmath>
#include <limits>

#include "formats/array_shape.h"

namespace keltrix::formats {

namespace {

bool sameExtents(const PhaseMap& a, std::int64_t rows, std::int64_t cols, std::int64_t slices, std::int64_t frames) {
  return a.rows == rows && a.cols == cols && a.slices == slices && a.frames == frames;
}

// Makes `value` invalid where the mask's mark says so; true when it was
// valid before.
bool applyMark(float& value, float mark, MaskSense sense) {
  const bool invalid = sense == MaskSense::keepNonZero ? mark == 0.0f : mark != 0.0f;
  if (!invalid) return false;
  const bool wasValid = std::isfinite(value);
  value = std::numeric_limits<float>::quiet_NaN();
  return wasValid;
}

std::int64_t applyWhole(PhaseMap& map, const PhaseMap& mask, MaskSense sense) {
  std::int64_t made = 0;
  for (std::size_t k = 0; k < map.values.size(); ++k) made += applyMark(map.values[k], mask.values[k], sense);
  return made;
}

std::int64_t applyToItems(PhaseMap& stack, const StackItems& items, const PhaseMap& mask, MaskSense sense) {
  const auto [rows, cols, slices] = items.shape;
  std::int64_t made = 0;
  for (std::int64_t i = 0; i < items.count; ++i) {
    for (std::int64_t s = 0; s < slices; ++s) {
      for (std::int64_t c = 0; c < cols; ++c) {
        for (std::int64_t r = 0; r < rows; ++r) {
          const float mark = mask.values[static_cast<std::size_t>(r + rows * (c + cols * s))];
          made += applyMark(stack.values[static_cast<std::size_t>(i * items.step + r * items.strides[0] +
                                                                  c * items.strides[1] + s * items.strides[2])],
                            mark, sense);
        }
      }
    }
  }
  return made;
}

}  // namespace

void applyMaskFile(PhaseMap& map, const MaskFile& mask, std::optional<int> stackAxis,
                   std::vector<FilesRead>& read) {
  try {
    const std::array<std::int64_t, 3> shape =
        stackAxis ? itemsOf(map, *stackAxis).shape : std::array{map.rows, map.cols, map.slices};
    const MapFormat& format = formatOf(mask.path);
    ReadOptions options{.mask = true,
                        .maskLimit = map.values.size(),
                        .maskFor = std::string(stackAxis ? "the stack is " : map.rank == 3 ? "the volume is " : "the map is ") +
                                   shapeText(map)};
    if (format.needsSize) options.size = std::pair{shape[0], shape[1]};
    const PhaseMap marks = readMap(mask.path, format, options);
    if (!marks.filesRead.empty()) read.push_back({marks.filesRead, "the mask"});
    std::int64_t made = 0;
    if (sameExtents(marks, map.rows, map.cols, map.slices, map.frames)) {
      made = applyWhole(map, marks, mask.sense);
    } else if (!stackAxis) {
      throw FileError("the mask is " + shapeText(marks) + ", but the " + (map.rank == 3 ? "volume" : "map") +
                      " is " + shapeText(map));
    } else {
      const StackItems items = itemsOf(map, *stackAxis);
      if (!sameExtents(marks, items.shape[0], items.shape[1], items.shape[2], 1)) {
        throw FileError("the mask is " + shapeText(marks) + ", but the stack's " + items.noun() + "s are " +
                        items.shapeText() + " (and the stack is " + shapeText(map) + ")");
      }
      made = applyToItems(map, items, marks, mask.sense);
    }
    if (made > 0) map.invalid.push_back({mask.why, made});
  } catch (const FileError& e) {
    throw FileError(e.what(), mask.path);
  }
}

}  // namespace keltrix::formats
