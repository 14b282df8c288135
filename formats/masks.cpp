/*
 * Reads a second file to lie beside a map, settles whether it covers the whole map or one item of
 * a stack, and turns the pixels a mask marks into NaN. The shapes are checked before any pixel
 * changes, since the loops that apply the marks index both arrays without checks of their own.
 */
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
  // A NaN mark counts as non-zero: it compares unequal to 0.
  const bool invalid = sense == MaskSense::keepNonZero ? mark == 0.0f : mark != 0.0f;
  if (!invalid) return false;
  // Taken before the overwrite, so a pixel that was already NaN or infinite isn't counted as newly
  // invalid.
  const bool wasValid = std::isfinite(value);
  value = std::numeric_limits<float>::quiet_NaN();
  return wasValid;
}

std::int64_t applyWhole(PhaseMap& map, const PhaseMap& mask, MaskSense sense) {
  std::int64_t made = 0;
  // Pairs values by index alone, which needs equal extents.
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
          // The mask is packed column by column (row 1, column 2 of a 2x3 mask is value 5), while
          // an item's pixels may lie apart in the stack and are found by its strides. The same
          // mark serves every item.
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

BesideFile readBesideMap(const std::string& path, const PhaseMap& map, const std::optional<StackItems>& items,
                         bool quality, std::vector<FilesRead>& read) {
  // For a stack this is one item's shape, so a format that can't tell its own size is read as a
  // single item.
  const std::array<std::int64_t, 3> shape = items ? items->shape : std::array{map.rows, map.cols, map.slices};
  const MapFormat& format = formatOf(path);
  ReadOptions options{.mask = true,
                      .quality = quality,
                      .maskLimit = map.values.size(),
                      .maskFor = std::string(items ? "the stack is " : map.rank == 3 ? "the volume is " : "the map is ") +
                                 shapeText(map)};
  if (format.needsSize) options.size = std::pair{shape[0], shape[1]};
  BesideFile file{readMap(path, format, options), false};
  const std::string noun = std::string("the ") + options.maskName();
  // Recorded before the shapes are compared, so `read` names the file even when a mismatch throws.
  if (!file.values.filesRead.empty()) read.push_back({file.values.filesRead, noun});
  // The whole shape is tried first; a file that fits both ways is applied whole, with perItem left
  // false.
  if (sameExtents(file.values, map.rows, map.cols, map.slices, map.frames)) return file;
  if (!items) {
    throw FileError(noun + " is " + shapeText(file.values) + ", but the " + (map.rank == 3 ? "volume" : "map") +
                    " is " + shapeText(map));
  }
  if (!sameExtents(file.values, items->shape[0], items->shape[1], items->shape[2], 1)) {
    throw FileError(noun + " is " + shapeText(file.values) + ", but the stack's " + items->noun() + "s are " +
                    items->shapeText() + " (and the stack is " + shapeText(map) + ")");
  }
  file.perItem = true;
  return file;
}

void applyMaskFile(PhaseMap& map, const MaskFile& mask, const std::optional<StackItems>& items,
                   std::vector<FilesRead>& read) {
  try {
    const BesideFile marks = readBesideMap(mask.path, map, items, false, read);
    // perItem is set only when `items` holds a value, which the dereference relies on.
    const std::int64_t made = marks.perItem ? applyToItems(map, *items, marks.values, mask.sense)
                                            : applyWhole(map, marks.values, mask.sense);
    // A mask that invalidates nothing new leaves no entry.
    if (made > 0) map.invalid.push_back({mask.why, made});
  } catch (const FileError& e) {
    // Thrown again with the mask's path, so the error points to the mask and not to the map.
    throw FileError(e.what(), mask.path);
  }
}

}  // namespace keltrix::formats
