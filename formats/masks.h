// Masks: a file of the map's shape (for a stack, of one item's, the same
// for every item, or of the whole stack's) whose non-zero values (True, or
// any number but 0, NaN included) say which pixels are valid (the sense of
// FSL's and ROMEO's brain masks and of InSAR's water and coherence masks)
// or which are invalid (NumPy's masked-array sense). Invalid pixels become
// NaN.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/array_shape.h"
#include "formats/format_table.h"

namespace keltrix::formats {

enum class MaskSense {
  keepNonZero,     // valid where the file is not zero, invalid where it is
  invalidNonZero,  // invalid where the file is not zero
};

struct MaskFile {
  std::string path;
  MaskSense sense = MaskSense::keepNonZero;
  std::string why;  // the reason the summary gives for the pixels it made invalid
};

// A second file read for a map (a mask, or with `quality` a quality map)
// through the table of formats: of the map's shape, or for a stack of
// `items` of the whole stack's or of one item's (perItem, for every item). Throws FileError naming both shapes when it is neither; `read`
// gains the files it was read from.
struct BesideFile {
  PhaseMap values;
  bool perItem = false;
};
BesideFile readBesideMap(const std::string& path, const PhaseMap& map, const std::optional<StackItems>& items,
                         bool quality, std::vector<FilesRead>& read);

// Reads the mask (any format of the table) and makes the pixels it marks
// invalid NaN in `map`, or in every item of the stack of `items`;
// map.invalid gains how many it made invalid that were valid before, and
// `read` the files it was read from. Throws FileError naming the mask file.
void applyMaskFile(PhaseMap& map, const MaskFile& mask, const std::optional<StackItems>& items,
                   std::vector<FilesRead>& read);

}  // namespace keltrix::formats
