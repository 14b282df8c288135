// MAT version 5 files read by the program itself (mat_v5_reader.cpp), for
// the .mat format's reader (mat_format.cpp).
#pragma once

#include "files/input_file.h"
#include "formats/phase_map.h"

namespace keltrix::formats {

// MAT version 5 files are read by the program itself, version 7.3 ones by
// libmatio through HDF5. 5, 73, or 0 for anything else (version 4 files,
// from before 1997, are not read).
int matVersionOf(const files::InputFile& file);

PhaseMap readMatV5(files::InputFile& file, const ReadOptions& options);

}  // namespace keltrix::formats
