// The bottom of the format library: a map, volume or stack as the engine
// takes it, what a reader is told, and what each format keeps of its file
// for the output. Every format's reader makes a PhaseMap; every writer
// writes one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/file_error.h"

namespace keltrix::formats {

using files::FileError;
using files::bytesInWords;

// A NIfTI file's header as it was read: the bytes before the values (the
// header and its extensions) in the file's own byte order.
struct NiftiHeader {
  int version = 1;       // NIfTI-1 or NIfTI-2
  bool swapped = false;  // the file's byte order is not this machine's
  std::vector<unsigned char> bytes;
};

// What a raster output keeps of the raster a map came from (raster/raster_origin.h).
struct RasterOrigin;

// A map as the engine takes it: `values` holds rows*cols values, column by
// column (row r, column c at r + rows*c), whatever the file's own order.
// A three-dimensional array (a volume, or with a stack axis a stack of maps)
// has `slices` of them, element (r, c, s) at r + rows*(c + cols*s), and
// rank 3; a four-dimensional one (a stack of volumes) `frames` of those,
// element (r, c, s, f) at r + rows*(c + cols*(s + slices*f)), and rank 4.
struct PhaseMap {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t slices = 1;
  std::int64_t frames = 1;
  int rank = 2;
  std::vector<float> values;
  // What the output keeps, by format: a .mat variable's name, a raster's
  // place on the ground, a NIfTI header.
  std::string variable;
  std::shared_ptr<const RasterOrigin> origin;
  std::optional<NiftiHeader> nifti;
  // How the file's values became phases, for the summary line.
  std::string note;
};

// What a reader is told.
struct ReadOptions {
  std::string variable;                                        // a .mat or netCDF variable
  std::optional<std::pair<std::int64_t, std::int64_t>> size;   // a raw file's rows x cols
  // A mask: booleans and integers are read too (as 0 and not 0).
  bool mask = false;
  int band = 0;                                                // a raster's band, from 1; 0 when not given
  bool keepMagnitudes = false;  // a complex band's magnitudes too, for a .unw output
  // A stack (.npy, .mat and NIfTI only), a three-dimensional array of maps
  // or a four-dimensional one of volumes, along this axis.
  std::optional<int> stackAxis;
  // The axes of each map or volume that wrap around: they add pairs, and so
  // working memory, which is asked for before the values are read.
  std::array<bool, 3> periodic{};
};

// What a writer is told.
struct WriteOptions {
  // GDAL creation options NAME=VALUE for a raster output (as gdal_translate's
  // -co), over those the output keeps of the input's storage.
  std::vector<std::pair<std::string, std::string>> creationOptions;
};

// "480x640", or "64x64x30" for three dimensions, "64x64x30x8" for four.
std::string shapeText(const std::vector<std::int64_t>& dims);
std::string shapeText(const PhaseMap& map);

}  // namespace keltrix::formats
