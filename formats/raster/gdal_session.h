// GDAL's session for the raster formats: started once, quiet, with the
// first failure of each thread's work kept for the message, and the drivers
// an input may be opened with.
#pragma once

#include <cpl_string.h>
#include <gdal_priv.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/phase_map.h"

namespace keltrix::formats::raster {

struct GdalErrors {
  bool failed = false;
  std::string message;  // the first failure's
  // libtiff found a file's byte counts wrong and put guesses in their place
  // (which read whatever lies there, such as the file's own directory).
  std::string guessed;
};
// This thread's, since the program's workers read and write at once.
extern thread_local GdalErrors gdalErrors;

// Starts GDAL once (its error handler, its block cache of 16 MiB unless
// GDAL_CACHEMAX says otherwise, its drivers) and clears this thread's errors.
void startGdal();

// `what`, with GDAL's words when it gave any.
FileError gdalError(const std::string& what);

// The raster drivers an input may be opened with: none of those that open
// other files or the network by what a file says (VRT, WMS, ...).
CPLStringList inputDrivers();

struct DatasetClose {
  void operator()(GDALDataset* d) const noexcept { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetClose>;

std::string typeName(GDALDataType t);
// "Float32", or "16-bit signed integers".
std::string typeInWords(GDALDataType t);

// A GDAL string list as strings.
std::vector<std::string> listOf(char** list);

}  // namespace keltrix::formats::raster
