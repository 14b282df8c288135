// Quality maps: a file of the map's shape (for a stack, of one item's, the
// same for every item, or of the whole stack's) whose values, larger = more
// reliable, guide the order in which the engine joins pixels. Each value is
// kept as the file holds it, converted once to float32 (booleans, integers
// and floats alike; a NIfTI file's after its scaling).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/array_shape.h"
#include "formats/format_table.h"

namespace keltrix::formats {

struct QualityValues {
  // Column-major, laid out as the map's or the stack's values, or as one
  // item's when perItem.
  std::vector<float> values;
  bool perItem = false;
};

// Reads the quality map (any format of the table) for `map`, or for every
// item of the stack of `items`; `read` gains the files it was read
// from. Throws FileError naming the quality file.
QualityValues readQualityFile(const std::string& path, const PhaseMap& map, const std::optional<StackItems>& items,
                              std::vector<FilesRead>& read);

}  // namespace keltrix::formats
