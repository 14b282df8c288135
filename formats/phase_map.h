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
#include "formats/phase_range.h"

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

// Pixels made invalid for one reason ("nodata", "of zero magnitude").
struct InvalidPixels {
  std::string why;
  std::int64_t count = 0;
};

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
  // The files it was read from beside its own (a raster's header and
  // sidecars), which no output may replace.
  std::vector<std::string> filesRead;
  std::optional<NiftiHeader> nifti;
  // How the file's values became phases, for the summary line.
  std::string note;
  // The pixels made invalid (NaN) on the way, and why: by the reader (a
  // raster's nodata, a complex zero) and then by masks. Each is counted once,
  // under the first reason that made it invalid.
  std::vector<InvalidPixels> invalid;
};

// What a reader is told.
struct ReadOptions {
  std::string variable;                                        // a .mat or netCDF variable
  std::optional<std::pair<std::int64_t, std::int64_t>> size;   // a raw file's rows x cols
  // A mask: every value is read as 1 where the file's value is not zero and
  // as 0 where it is, tested in the file's own type (a NIfTI file's after
  // its scaling): a float64 of 1e-300 is not zero, and NaN is not zero
  // either, as NumPy's `mask != 0` says. Booleans and integers are read too,
  // and any number of dimensions from two to four (a map's, a volume's, or
  // a whole stack's); a raster's nodata and mask band are not used.
  bool mask = false;
  // With `mask`: a quality map, read as a mask is (its types, dimensions,
  // limits and sparse storage), but every value kept, converted once from
  // the file's type to float32 (a NIfTI file's after its scaling); a
  // raster's nodata and mask band are not used either.
  bool quality = false;
  // "mask" or "quality map", for the messages.
  const char* maskName() const { return quality ? "quality map" : "mask"; }
  // A mask of more values than this (the map's, or the stack's) is refused
  // once its file is checked and before anything is allocated for it,
  // saying "the mask is AxB, but " + maskFor ("the map is 3x4"); 0: no limit.
  std::uint64_t maskLimit = 0;
  std::string maskFor;
  int band = 0;                                                // a raster's band, from 1; 0 when not given
  bool keepMagnitudes = false;  // a complex band's magnitudes too, for a .unw output
  // A stack (.npy, .mat and NIfTI only), a three-dimensional array of maps
  // or a four-dimensional one of volumes, along this axis.
  std::optional<int> stackAxis;
  // The axes of each map or volume that wrap around: they add pairs, and so
  // working memory, which is asked for before the values are read.
  std::array<bool, 3> periodic{};
  // Phase in a scanner's units: every real value (integers, and floats;
  // a NIfTI file's after its scaling) mapped from this range onto radians.
  // Without it, phase held as integers is refused, but by rasters, whose
  // integers are taken as radians. Not for masks.
  std::optional<PhaseRange> phaseRange;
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
