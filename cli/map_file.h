// Phase maps and volumes in files: NumPy .npy, MATLAB .mat, NIfTI, raw
// float32, and rasters through GDAL (GeoTIFF, ENVI, .int/.unw, netCDF, ...).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keltrix::cli {

class InputFile;
class PendingFile;
struct RasterOrigin;

// A NIfTI file's header as it was read: the bytes before the values (the
// header and its extensions) in the file's own byte order.
struct NiftiHeader {
  int version = 1;       // NIfTI-1 or NIfTI-2
  bool swapped = false;  // the file's byte order is not this machine's
  std::vector<unsigned char> bytes;
};

// A map as the engine takes it: `values` holds rows*cols values, column by
// column (row r, column c at r + rows*c), whatever the file's own order.
// A three-dimensional array (a volume, or with --stack-axis a stack of maps)
// has `slices` of them, element (r, c, s) at r + rows*(c + cols*s), and
// rank 3; a four-dimensional one (with --stack-axis, a stack of volumes)
// `frames` of those, element (r, c, s, f) at r + rows*(c + cols*(s +
// slices*f)), and rank 4.
struct PhaseMap {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t slices = 1;
  std::int64_t frames = 1;
  int rank = 2;
  std::vector<float> values;
  std::string variable;  // the variable's name, for .mat files
  // For a raster: what its output keeps (coordinate system, geotransform,
  // metadata), and how its values became phases, for the summary line.
  std::shared_ptr<const RasterOrigin> origin;
  std::string note;
  std::optional<NiftiHeader> nifti;  // for NIfTI files
};

// "480x640", or "64x64x30" for three dimensions, "64x64x30x8" for four.
std::string shapeText(const PhaseMap& map);

// What is wrong with a file, in words for the user (the file name is added
// by the caller).
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Format { npy, mat, nifti, raw, raster };

// By extension, in any case: .npy, .mat, .nii/.nii.gz, .f32/.raw, and the
// rasters' (.tif, .tiff, .envi, .int, .unw, .nc, ...). Throws FileError.
Format formatOf(const std::string& path);
// The extension, lower case, without its dot; "" for none.
std::string extensionOf(const std::string& path);
// Refuses an output extension that is read but not written (.int). Throws
// FileError.
void checkOutputExtension(const std::string& path);

struct ReadOptions {
  std::string variable;                                        // --var
  std::optional<std::pair<std::int64_t, std::int64_t>> size;   // --size, rows x cols
  // A mask: booleans and integers are read too (as 0 and not 0).
  bool mask = false;
  int band = 0;                                                // --band, from 1; 0 when not given
  bool keepMagnitudes = false;  // a complex band's magnitudes too, for a .unw output
  // --stack-axis: a stack is read (.npy, .mat and NIfTI only), a
  // three-dimensional array of maps or a four-dimensional one of volumes,
  // along this axis.
  std::optional<int> stackAxis;
};

// Opens `path` as a regular file and reads the map. Throws FileError.
PhaseMap readMap(const std::string& path, Format format, const ReadOptions& options);
// Refuses, before any work is done, a map this format cannot hold in `out`.
void checkWritable(PendingFile& out, Format format, const PhaseMap& map);
// Writes the map as float32 into the pending file.
void writeMap(PendingFile& out, Format format, const PhaseMap& map);

// The formats, one file each.
PhaseMap readNpy(InputFile& file, bool mask = false, std::optional<int> stackAxis = std::nullopt);
void writeNpy(PendingFile& out, const PhaseMap& map);
PhaseMap readRaster(InputFile& file, const ReadOptions& options);
void checkRasterWritable(const std::string& path, const PhaseMap& map);
void writeRaster(PendingFile& out, const PhaseMap& map);
PhaseMap readMat(InputFile& file, const std::string& variable, bool mask = false,
                 std::optional<int> stackAxis = std::nullopt);
void writeMat(PendingFile& out, const PhaseMap& map);
void checkMatWritable(PendingFile& out, std::int64_t rows, std::int64_t cols);
// MAT version 5 files are read by the program itself, version 7.3 ones by
// libmatio through HDF5. 5, 73, or 0 for anything else (version 4 files,
// from before 1997, are not read).
int matVersionOf(const InputFile& file);
PhaseMap readMatV5(InputFile& file, const std::string& variable, bool mask = false,
                   std::optional<int> stackAxis = std::nullopt);
PhaseMap readRaw(InputFile& file, std::int64_t rows, std::int64_t cols);
void writeRaw(PendingFile& out, const PhaseMap& map);
// NIfTI-1 and NIfTI-2 single files, .nii or gzip-compressed .nii.gz (the
// header read and written through the NIfTI library's definitions). A NIfTI
// output keeps the header of a NIfTI input (dimensions, voxel sizes,
// orientation, extensions), with float32 values; from any other input it
// gets a header of its own with unit voxel sizes.
PhaseMap readNifti(InputFile& file, bool mask = false, std::optional<int> stackAxis = std::nullopt);
void writeNifti(PendingFile& out, const PhaseMap& map);

// Whether a map's float32 values need the large form of a format: BigTIFF,
// MAT v7.3.
bool needsBigTiff(std::int64_t rows, std::int64_t cols);
bool needsMat73(std::int64_t rows, std::int64_t cols);

// Marks the invalid pixels of `map` (as NaN) where `mask` is not zero.
// Throws FileError when the shapes differ.
void applyMask(PhaseMap& map, const PhaseMap& mask);
// The same for every map or volume of a stack along `axis`, with one item's
// mask.
void applyMaskToStack(PhaseMap& stack, const PhaseMap& mask, int axis);

// The smallest and the largest finite value of a map; `any` is false when it
// has none.
struct ValueRange {
  double lo = 0, hi = 0;
  bool any = false;
};
ValueRange finiteRange(const PhaseMap& map);

// The map's values as little-endian float32, row by row.
void writeRowsLittleEndian(PendingFile& out, const PhaseMap& map);
// All the values as little-endian float32, in the order they are held.
void writeValuesLittleEndian(PendingFile& out, const PhaseMap& map);

}  // namespace keltrix::cli
