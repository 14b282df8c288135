/*
 * Has readBesideMap read the quality map, then keeps only its values and per-item flag.
 */
#include "formats/quality_maps.h"

#include "formats/masks.h"

namespace keltrix::formats {

QualityValues readQualityFile(const std::string& path, const PhaseMap& map, const std::optional<StackItems>& items,
                              std::vector<FilesRead>& read) {
  try {
    BesideFile file = readBesideMap(path, map, items, true, read);
    return {std::move(file.values.values), file.perItem};
  } catch (const FileError& e) {
    // Rethrown with the quality file's path; exceptions of other types pass through unchanged.
    throw FileError(e.what(), path);
  }
}

}  // namespace keltrix::formats
