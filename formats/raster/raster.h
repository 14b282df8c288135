// Rasters through GDAL, for the table's raster rows (raster_formats.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/input_file.h"
#include "files/pending_file.h"
#include "formats/format_table.h"

namespace keltrix::formats::raster {

// The headers a raw raster's format needs beside its file, by name: "+.rsc"
// follows the whole name (in.int.rsc), ".hdr" takes the extension's place
// (in.hdr). When GDAL reads none of a file and none of them is there, the
// message says so.
struct HeadersBeside {
  std::vector<std::string_view> names;
  bool certain = false;    // the format is read by no other way
  std::string_view needs;  // what the header gives, for the message
};

// A band of the raster GDAL finds the file to be (raster_read.cpp).
PhaseMap readRaster(files::InputFile& file, const ReadOptions& options, const HeadersBeside& headers = {});

// Refuses, before any work, an output whose companions would replace a file
// that was read, and a .unw output without the amplitude it holds.
// And creation options the driver does not take.
void checkRasterWritable(files::PendingFile& out, const PhaseMap& map, const std::vector<FilesRead>& read,
                         const WriteOptions& options, const std::string& driver);

// Refuses creation options `driver` does not take, or values it does not
// take for them, in GDAL's words. Throws FileError.
void checkCreationOptions(const WriteOptions& options, const std::string& driver);

// The map as a float32 band, through the GDAL driver `driver`, with the
// input's storage kept where the driver allows and the creation options
// given over it (raster_write.cpp).
void writeRaster(files::PendingFile& out, const PhaseMap& map, const WriteOptions& options,
                 const std::string& driver);

// Whether a map's float32 values need BigTIFF: classic TIFF has 32-bit
// offsets.
bool needsBigTiff(std::int64_t rows, std::int64_t cols);

}  // namespace keltrix::formats::raster
