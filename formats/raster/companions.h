// The files beside a raster: those GDAL may read with an input (its header,
// its sidecars), which must be regular files of sane size, and those a
// driver writes beside an output, which are put in place with it and must
// never replace a file that was read.
#pragma once

#include <cpl_string.h>

#include <string>
#include <vector>

#include "files/pending_file.h"
#include "formats/format_table.h"

namespace keltrix::formats::raster {

// `path` made absolute, as GDAL is given it.
std::string absolute(const std::string& path);

// The files beside the input that GDAL is shown: its name or stem followed
// by "." or "_" (in.hdr, in.int.rsc, in.tif.aux.xml, in_RPC.TXT), regular
// files only (a FIFO or a device among them is refused), headers of at most
// 64 MiB. Throws FileError.
CPLStringList siblingsOf(const std::string& path);

// The companions `driver` may write beside its file, as suffixes of the
// pending stem (".hdr" replaces the extension, ".EXT.aux.xml" follows it).
std::vector<std::string> companionsOf(const std::string& driver, const std::string& extension);

// Files under the pending stem that GDAL wrote and no list foresaw.
std::vector<std::string> writtenUnder(const std::string& stem);

// Refuses an output whose header or sidecars (out.hdr for out.bil) would
// replace one of the files read. Throws FileError.
void checkCompanions(const files::PendingFile& out, const std::string& driver, const FilesRead& read);

}  // namespace keltrix::formats::raster
