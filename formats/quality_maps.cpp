#include "formats/quality_maps.h"

#include "formats/masks.h"

namespace keltrix::formats {

QualityValues readQualityFile(const std::string& path, const PhaseMap& map, std::optional<int> stackAxis,
                              std::vector<FilesRead>& read) {
  try {
    BesideFile file = readBesideMap(path, map, stackAxis, true, read);
    return {std::move(file.values.values), file.perItem};
  } catch (const FileError& e) {
    throw FileError(e.what(), path);
  }
}

}  // namespace keltrix::formats
