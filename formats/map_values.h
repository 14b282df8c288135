// What every format does with a map's values: the range of the valid values,
// and float32 little-endian runs of them for the writers.
#pragma once

#include "files/pending_file.h"
#include "formats/phase_map.h"

namespace keltrix::formats {

// The smallest and the largest finite value of a map; `any` is false when it
// has none.
struct ValueRange {
  double lo = 0, hi = 0;
  bool any = false;
};
ValueRange finiteRange(const PhaseMap& map);

// How many values are NaN or infinite.
std::int64_t countNonFinite(const PhaseMap& map);

// The map's values as little-endian float32, row by row.
void writeRowsLittleEndian(files::PendingFile& out, const PhaseMap& map);
// All the values as little-endian float32, in the order they are held.
void writeValuesLittleEndian(files::PendingFile& out, const PhaseMap& map);

}  // namespace keltrix::formats
