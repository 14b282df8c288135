#include "map_file.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <new>

#include "gdal_raster.h"
#include "phase_unwrap.h"
#include "safe_file.h"

namespace keltrix::cli {

std::string extensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

namespace {

std::uint64_t allocationCeiling = ~std::uint64_t{0};

std::string shapeText(std::int64_t rows, std::int64_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

std::string shapeText(std::int64_t rows, std::int64_t cols, std::int64_t slices) {
  return shapeText(rows, cols) + (slices != 1 ? "x" + std::to_string(slices) : std::string());
}

bool endsWithNiiGz(const std::string& path) {
  if (path.size() < 7) return false;
  std::string tail = path.substr(path.size() - 7);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".nii.gz";
}

}  // namespace

namespace {

// Extensions read through GDAL, whatever GDAL then finds the file to be.
constexpr const char* kRasterExtensions[] = {"tif", "tiff", "envi", "bil", "bip", "bsq", "img", "dat",
                                             "int", "unw", "cor", "amp", "slc", "nc"};

}  // namespace

std::string shapeText(const PhaseMap& map) {
  return shapeText(map.rows, map.cols) + (map.rank == 3 ? "x" + std::to_string(map.slices) : std::string());
}

Format formatOf(const std::string& path) {
  const std::string ext = extensionOf(path);
  if (ext == "npy") return Format::npy;
  if (ext == "mat") return Format::mat;
  if (ext == "nii" || endsWithNiiGz(path)) return Format::nifti;
  if (ext == "f32" || ext == "raw") return Format::raw;
  for (const char* r : kRasterExtensions) {
    if (ext == r) return Format::raster;
  }
  throw FileError("unknown extension \"" + (ext.empty() ? std::string() : "." + ext) +
                  "\"; use .npy, .mat, .nii, .nii.gz, .f32, .raw, or a raster's: .tif, .tiff, .envi, .bil, "
                  ".int, .unw, .nc, ...");
}

void checkOutputExtension(const std::string& path) {
  if (formatOf(path) == Format::raster && rasterDriverForOutput(extensionOf(path)).empty()) {
    throw FileError("." + extensionOf(path) + " files are read but not written; write the unwrapped phase as "
                    ".tif, .tiff, .envi, .bil, .unw or .nc");
  }
}

void checkShape(std::int64_t rows, std::int64_t cols, std::int64_t slices) {
  const bool volume = slices != 1;
  if (rows <= 0 || cols <= 0 || slices <= 0) {
    throw FileError(std::string(volume ? "the volume" : "the map") + " is empty (" +
                    shapeText(rows, cols, slices) + ")");
  }
  if (!withinLimits(rows, cols, slices)) {
    throw FileError(shapeText(rows, cols, slices) + ": " + errorMessage(UnwrapErrc::tooLarge));
  }
}

std::vector<float> allocateValues(std::int64_t rows, std::int64_t cols, std::int64_t slices) {
  checkShape(rows, cols, slices);
  const auto count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) *
                     static_cast<std::size_t>(slices);
  // The values, the result and the engine's work, all asked for at once:
  // memory granted but untouched counts nowhere until it is too late.
  const std::size_t needed =
      2 * count * sizeof(float) + workingBytes(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols),
                                               static_cast<std::int32_t>(slices));
  if (needed > allocationCeiling || !memoryObtainable(needed)) {
    throw FileError(std::string(errorMessage(UnwrapErrc::outOfMemory)) + " (a " +
                    shapeText(rows, cols, slices) + (slices != 1 ? " volume" : " map") + " needs " +
                    bytesInWords(needed) + " with its result, more than the system has available)");
  }
  try {
    return std::vector<float>(count);
  } catch (const std::bad_alloc&) {
    throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  }
}

void applyMask(PhaseMap& map, const PhaseMap& mask) {
  if (mask.rows != map.rows || mask.cols != map.cols || mask.slices != map.slices) {
    throw FileError("the mask is " + shapeText(mask) + ", but the " + (map.rank == 3 ? "volume" : "map") +
                    " is " + shapeText(map));
  }
  for (std::size_t k = 0; k < map.values.size(); ++k) {
    if (mask.values[k] != 0.0f) map.values[k] = std::numeric_limits<float>::quiet_NaN();
  }
}

void applyMaskToStack(PhaseMap& stack, const PhaseMap& mask, int axis) {
  const std::int64_t dims[3] = {stack.rows, stack.cols, stack.slices};
  const auto [rows, cols] = mapShapeOf(dims, axis);
  if (mask.rank != 2 || mask.rows != rows || mask.cols != cols) {
    throw FileError("the mask is " + shapeText(mask.rows, mask.cols) + ", but the stack's maps are " +
                    shapeText(rows, cols));
  }
  for (std::int64_t s = 0; s < dims[2]; ++s) {
    for (std::int64_t c = 0; c < dims[1]; ++c) {
      for (std::int64_t r = 0; r < dims[0]; ++r) {
        const std::int64_t mr = axis == 0 ? c : r, mc = axis == 2 ? c : s;  // (r, c, s) in its map
        if (mask.values[static_cast<std::size_t>(mr + rows * mc)] != 0.0f) {
          stack.values[static_cast<std::size_t>(r + dims[0] * (c + dims[1] * s))] = std::numeric_limits<float>::quiet_NaN();
        }
      }
    }
  }
}

std::pair<std::int64_t, std::int64_t> mapShapeOf(const std::int64_t (&dims)[3], int axis) {
  return axis == 0 ? std::pair{dims[1], dims[2]} : axis == 1 ? std::pair{dims[0], dims[2]} : std::pair{dims[0], dims[1]};
}

void checkStackShape(const std::int64_t (&dims)[3], int axis) {
  const std::string shape = std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + "x" + std::to_string(dims[2]);
  for (const std::int64_t d : dims) {
    if (d <= 0) throw FileError("the stack is empty (" + shape + ")");
    if (d > INT32_MAX) throw FileError(shape + ": " + errorMessage(UnwrapErrc::tooLarge));
  }
  const auto [rows, cols] = mapShapeOf(dims, axis);
  if (!withinLimits(rows, cols)) {
    throw FileError(shape + ": its " + shapeText(rows, cols) + " maps are " + errorMessage(UnwrapErrc::tooLarge));
  }
  // Products of three dimensions below 2^31 fit in 64 bits; the whole must
  // also be addressable.
  const auto count = static_cast<std::uint64_t>(dims[0]) * static_cast<std::uint64_t>(dims[1]) *
                     static_cast<std::uint64_t>(dims[2]);
  if (count > (std::uint64_t{1} << 61)) throw FileError(shape + ": " + errorMessage(UnwrapErrc::tooLarge));
}

std::vector<float> allocateStackValues(const std::int64_t (&dims)[3], int axis) {
  checkStackShape(dims, axis);
  const auto [rows, cols] = mapShapeOf(dims, axis);
  const auto count = static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1]) *
                     static_cast<std::size_t>(dims[2]);
  // The values and the result, whole, and one map at a time of the engine's
  // work (maps refused for memory beside others wait for room).
  const std::size_t needed = 2 * count * sizeof(float) +
                             workingBytes(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
  if (needed > allocationCeiling || !memoryObtainable(needed)) {
    throw FileError(std::string(errorMessage(UnwrapErrc::outOfMemory)) + " (a stack of " +
                    std::to_string(count / static_cast<std::size_t>(rows * cols)) + " " + shapeText(rows, cols) +
                    " maps needs " + bytesInWords(needed) + " with its result, more than the system has available)");
  }
  try {
    return std::vector<float>(count);
  } catch (const std::bad_alloc&) {
    throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  }
}

ValueRange finiteRange(const PhaseMap& map) {
  ValueRange range;
  for (float v : map.values) {
    if (!std::isfinite(v)) continue;
    const double x = v;
    range.lo = range.any ? std::min(range.lo, x) : x;
    range.hi = range.any ? std::max(range.hi, x) : x;
    range.any = true;
  }
  return range;
}

void limitAllocations(std::uint64_t bytes) { allocationCeiling = bytes; }

void writeRowsLittleEndian(PendingFile& out, const PhaseMap& map) {
  std::vector<unsigned char> row(static_cast<std::size_t>(map.cols) * 4);
  for (std::int64_t r = 0; r < map.rows; ++r) {
    for (std::int64_t c = 0; c < map.cols; ++c) {
      const auto bits = std::bit_cast<std::uint32_t>(map.values[static_cast<std::size_t>(r + map.rows * c)]);
      for (int b = 0; b < 4; ++b) row[static_cast<std::size_t>(c * 4 + b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(row.data(), row.size());
  }
}

void writeValuesLittleEndian(PendingFile& out, const PhaseMap& map) {
  std::vector<unsigned char> block(std::size_t{1} << 16);
  for (std::size_t first = 0; first < map.values.size(); first += block.size() / 4) {
    const std::size_t n = std::min(block.size() / 4, map.values.size() - first);
    for (std::size_t k = 0; k < n; ++k) {
      const auto bits = std::bit_cast<std::uint32_t>(map.values[first + k]);
      for (int b = 0; b < 4; ++b) block[4 * k + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(block.data(), 4 * n);
  }
}

PhaseMap readMap(const std::string& path, Format format, const ReadOptions& options) {
  if (options.stackAxis && format != Format::npy && format != Format::mat) {
    throw FileError("holds no stack: stacks are read from .npy and .mat files only");
  }
  InputFile file(path);
  switch (format) {
    case Format::npy: return readNpy(file, options.mask, options.stackAxis);
    case Format::mat: return readMat(file, options.variable, options.mask, options.stackAxis);
    case Format::nifti: return readNifti(file, options.mask);
    case Format::raw: return readRaw(file, options.size->first, options.size->second);
    case Format::raster: return readRaster(file, options);
  }
  throw FileError("unknown format");
}

bool needsBigTiff(std::int64_t rows, std::int64_t cols) {
  // Classic TIFF has 32-bit offsets; leave room for the tags.
  const auto bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4;
  return bytes > (std::uint64_t{1} << 32) - (std::uint64_t{64} << 20);
}

bool needsMat73(std::int64_t rows, std::int64_t cols) {
  // A v5 variable's size field is 32 bits; MATLAB itself saves variables of
  // 2 GiB and more as v7.3.
  const auto bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4;
  return bytes >= (std::uint64_t{1} << 31);
}

void checkWritable(PendingFile& out, Format format, const PhaseMap& map) {
  if (map.rank == 3 && (format == Format::raw || format == Format::raster)) {
    throw FileError("holds maps, not the " + shapeText(map) +
                    " volume; write it as .nii, .nii.gz, .npy or .mat");
  }
  if (format == Format::mat) checkMatWritable(out, map.rows, map.cols * map.slices);
  if (format == Format::raster) checkRasterWritable(out.target(), map);
}

void writeMap(PendingFile& out, Format format, const PhaseMap& map) {
  switch (format) {
    case Format::npy: return writeNpy(out, map);
    case Format::mat: return writeMat(out, map);
    case Format::nifti: return writeNifti(out, map);
    case Format::raw: return writeRaw(out, map);
    case Format::raster: return writeRaster(out, map);
  }
}

}  // namespace keltrix::cli
