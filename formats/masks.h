// Masks: a file of the map's shape (or of one item's, for a stack) whose
// non-zero values mark invalid pixels, which become NaN.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/format_table.h"

namespace keltrix::formats {

// Reads the mask at `path` (any format of the table) for `map`, or for every
// item of the stack along `stackAxis`, and makes the pixels it marks NaN;
// `read` gains the files the mask was read from. Throws FileError naming the
// mask file.
void applyMaskFile(PhaseMap& map, const std::string& path, std::optional<int> stackAxis,
                   std::vector<FilesRead>& read);

}  // namespace keltrix::formats
