/*
 * Ties a path's extension to one row of a fixed table and calls that row's function pointers to
 * read, check or write a map. formatOf and findFormat choose the row, which the caller then hands
 * to readMap, or to checkWritable and later writeMap. Limits shared by the formats are tested here
 * from the row's flags, and the rest is left to its functions. Failures leave as FileError, with
 * the usable extensions listed from the same table.
 */
#include "formats/format_table.h"

#include <array>

#include "files/paths.h"

namespace keltrix::formats {

// The rows, each defined beside its format's reader and writer.
extern const MapFormat npyFormat, matFormat, niftiFormat, rawFormat;
extern const MapFormat geoTiffFormat, enviFormat, ehdrFormat, netcdfFormat, roiPacFormat, otherRasterFormat;

namespace {

// Addresses are fixed before any row is constructed, but the rows' vectors are filled during
// static initialization, so lookups belong after it.
const std::array<const MapFormat*, 10> kTable = {
    &npyFormat,   &matFormat,  &niftiFormat,  &rawFormat,    &geoTiffFormat,
    &enviFormat,  &ehdrFormat, &netcdfFormat, &roiPacFormat, &otherRasterFormat,
};

// The added dot keeps a name like "mynpy" from passing as "npy".
bool endsInExtension(const std::string& path, std::string_view extension) {
  return files::endsWithNoCase(files::baseOf(path), "." + std::string(extension));
}

bool any(const MapFormat&) { return true; }


}  // namespace

std::span<const MapFormat* const> mapFormats() { return kTable; }

const MapFormat* findFormat(const std::string& path) {
  // The longest extension that fits: .nii.gz before any .gz.
  const MapFormat* found = nullptr;
  std::size_t longest = 0;
  for (const MapFormat* f : kTable) {
    for (const auto* list : {&f->extensions, &f->readOnlyExtensions}) {
      for (std::string_view e : *list) {
        // Strictly longer, so between equal extensions the earlier row wins.
        if (e.size() > longest && endsInExtension(path, e)) {
          found = f;
          longest = e.size();
        }
      }
    }
  }
  return found;
}

const MapFormat& formatOf(const std::string& path) {
  if (const MapFormat* f = findFormat(path)) return *f;
  // A header named where a map file is expected: what to give instead.
  for (const MapFormat* f : kTable) {
    // Asked only after the lookup failed; the first row with something to say ends the search.
    if (f->besideData == nullptr) continue;
    if (const std::string words = f->besideData(path); !words.empty()) throw FileError(words);
  }
  const std::string ext = files::extensionOf(path);
  throw FileError("unknown extension \"" + (ext.empty() ? std::string() : "." + ext) + "\"; use " +
                  extensionList(any, true));
}

// Expects the path's own format: an extension in neither list also gives true.
bool writes(const MapFormat& format, const std::string& path) {
  if (format.write == nullptr) return false;
  for (std::string_view e : format.readOnlyExtensions) {
    if (endsInExtension(path, e)) return false;
  }
  return true;
}

// A plain function pointer, so a lambda passed here cannot capture.
std::string extensionList(bool (*which)(const MapFormat&), bool readOnly) {
  std::string list;
  for (const MapFormat* f : kTable) {
    if (!which(*f)) continue;
    for (const auto* names : {&f->extensions, &f->readOnlyExtensions}) {
      if (names == &f->readOnlyExtensions && !readOnly) continue;
      for (std::string_view e : *names) list += (list.empty() ? "." : ", .") + std::string(e);
    }
  }
  return list;
}

PhaseMap readMap(const std::string& path, const MapFormat& format, const ReadOptions& options) {
  // Refused before the file is opened.
  if (options.stackAxis && !format.holdsStacks) {
    throw FileError("holds no stack: stacks are read from " +
                    extensionList([](const MapFormat& f) { return f.holdsStacks; }) + " files only");
  }
  files::InputFile file(path);
  PhaseMap map = format.read(file, options);
  if (options.phaseRange && !options.mask) {
    const std::string note = options.phaseRange->note();
    // Joined to the reader's own note: "a" and "b" become "a, b".
    map.note = map.note.empty() ? note : map.note + ", " + note;
  }
  return map;
}

void checkWritable(files::PendingFile& out, const MapFormat& format, const PhaseMap& map,
                   const std::vector<FilesRead>& read, const WriteOptions& options) {
  if (map.rank >= 3 && !format.holdsVolumes) {
    throw FileError("holds maps, not the " + shapeText(map) + " volume; write it as " +
                    extensionList([](const MapFormat& f) { return f.holdsVolumes; }));
  }
  if (format.checkWritable != nullptr) format.checkWritable(out, map, read, options);
}

// Needs a format for which writes() is true, as a read-only row has a null pointer here.
void writeMap(files::PendingFile& out, const MapFormat& format, const PhaseMap& map, const WriteOptions& options) {
  format.write(out, map, options);
}

}  // namespace keltrix::formats
