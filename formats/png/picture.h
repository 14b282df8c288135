// The picture of a run: the wrapped and the unwrapped map side by side, each
// with its colour scale and value range in radians; of a volume, its middle
// slice (slice K/2 + 1 of K, counted from 1), and of a stack, one of its
// items, named in the titles. NIfTI inputs are drawn as NIfTI viewers show
// them (picture_plane.h).
#pragma once

#include <string>

#include "files/pending_file.h"
#include "formats/phase_map.h"
#include "formats/png/picture_plane.h"

namespace keltrix::formats {

// Writes the PNG into the pending file. Throws FileError.
void writePicture(files::PendingFile& out, const PhaseMap& wrapped, const PhaseMap& unwrapped,
                  const PictureChoice& choice = {});

}  // namespace keltrix::formats
