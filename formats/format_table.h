// The table of formats: one row per format, with everything the program,
// its help, its folder mode, the fuzz targets and the tests need to know of
// it. No other place lists extensions. A format is one row here and one
// source of its own (beside its reader and writer) that defines the row.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/input_file.h"
#include "files/pending_file.h"
#include "formats/phase_map.h"

namespace keltrix::formats {

// Files an output must never replace (a header or a sidecar of a raster
// output written beside it), and whose they are ("the input", "the mask").
struct FilesRead {
  std::vector<std::string> files;
  std::string whose;
};

struct MapFormat {
  std::string_view name;  // in words, for messages: "NumPy", "GeoTIFF"
  // Lower case, without their dot; read and written, or read only.
  std::vector<std::string_view> extensions;
  std::vector<std::string_view> readOnlyExtensions;
  PhaseMap (*read)(files::InputFile& file, const ReadOptions& options);
  // Refuses, before any work is done, a map this format cannot hold in
  // `out` (null: nothing beyond the table's own checks); `read` are the
  // files the map came from.
  void (*checkWritable)(files::PendingFile& out, const PhaseMap& map, const std::vector<FilesRead>& read,
                        const WriteOptions& options) = nullptr;
  // Writes the map as float32 into the pending file; null: read only.
  void (*write)(files::PendingFile& out, const PhaseMap& map, const WriteOptions& options) = nullptr;
  bool holdsVolumes = false;   // three-dimensional maps
  bool holdsStacks = false;    // with a stack axis
  bool takesVariable = false;  // --var
  bool takesBand = false;      // --band
  bool needsSize = false;      // --size: the file says nothing of its shape
  // An output keeps the amplitude of a complex input beside the phase.
  bool writesAmplitude = false;
  // Outputs of one stem share a header STEM.hdr (ENVI, EHdr).
  bool stemHeader = false;
  // For formats whose outputs take GDAL creation options: refuses those
  // its driver does not take, in GDAL's words (FileError). Null: it takes
  // none.
  void (*checkCreationOptions)(const WriteOptions& options) = nullptr;
  // What to say of a file the format keeps beside its data (a header) when
  // it is named as a map; empty when `path` is no such file of this format.
  std::string (*besideData)(const std::string& path) = nullptr;
  // For --help: the extensions first, then these words.
  std::string_view help;
};

// Every format, in the order the help lists them.
std::span<const MapFormat* const> mapFormats();

// The format of a file by its extension, in any case. Throws FileError
// naming the extensions there are.
const MapFormat& formatOf(const std::string& path);
// The same, null when the extension is none of them.
const MapFormat* findFormat(const std::string& path);
// Whether the format writes the extension `path` has.
bool writes(const MapFormat& format, const std::string& path);

// ".npy, .mat, ..." of the formats that pass `which`, their written
// extensions (and the read-only ones, with `readOnly`).
std::string extensionList(bool (*which)(const MapFormat&), bool readOnly = false);

// Opens `path` as a regular file and reads the map in its format. Throws
// FileError.
PhaseMap readMap(const std::string& path, const MapFormat& format, const ReadOptions& options);
// Refuses, before any work is done, a map `format` cannot hold, or an output
// that would replace one of the files read. Throws FileError.
void checkWritable(files::PendingFile& out, const MapFormat& format, const PhaseMap& map,
                   const std::vector<FilesRead>& read, const WriteOptions& options = {});
// Writes the map as float32 into the pending file.
void writeMap(files::PendingFile& out, const MapFormat& format, const PhaseMap& map,
              const WriteOptions& options = {});

}  // namespace keltrix::formats
