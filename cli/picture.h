// The picture of a run: the wrapped and the unwrapped map side by side, each
// with its colour scale and value range in radians.
#pragma once

#include <string>

#include "map_file.h"

namespace keltrix::cli {

// Writes a PNG to exactly `path`. Throws FileError.
void writePicture(const std::string& path, const PhaseMap& wrapped, const PhaseMap& unwrapped);

}  // namespace keltrix::cli
