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

}  // namespace

namespace {

// Extensions read through GDAL, whatever GDAL then finds the file to be.
constexpr const char* kRasterExtensions[] = {"tif", "tiff", "envi", "bil", "bip", "bsq", "img", "dat",
                                             "int", "unw", "cor", "amp", "slc", "nc"};

}  // namespace

Format formatOf(const std::string& path) {
  const std::string ext = extensionOf(path);
  if (ext == "npy") return Format::npy;
  if (ext == "mat") return Format::mat;
  if (ext == "f32" || ext == "raw") return Format::raw;
  for (const char* r : kRasterExtensions) {
    if (ext == r) return Format::raster;
  }
  throw FileError("unknown extension \"" + (ext.empty() ? std::string() : "." + ext) +
                  "\"; use .npy, .mat, .f32, .raw, or a raster's: .tif, .tiff, .envi, .bil, .int, .unw, .nc, ...");
}

void checkOutputExtension(const std::string& path) {
  if (formatOf(path) == Format::raster && rasterDriverForOutput(extensionOf(path)).empty()) {
    throw FileError("." + extensionOf(path) + " files are read but not written; write the unwrapped phase as "
                    ".tif, .tiff, .envi, .bil, .unw or .nc");
  }
}

void checkShape(std::int64_t rows, std::int64_t cols) {
  if (rows <= 0 || cols <= 0) {
    throw FileError("the map is empty (" + shapeText(rows, cols) + ")");
  }
  if (!withinLimits(rows, cols)) {
    throw FileError(shapeText(rows, cols) + ": " + errorMessage(UnwrapErrc::tooLarge));
  }
}

std::vector<float> allocateValues(std::int64_t rows, std::int64_t cols) {
  checkShape(rows, cols);
  const auto count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  // The values, the result and the engine's work, all asked for at once:
  // memory granted but untouched counts nowhere until it is too late.
  const std::size_t needed = 2 * count * sizeof(float) +
                             workingBytes(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
  if (needed > allocationCeiling || !memoryObtainable(needed)) {
    throw FileError(std::string(errorMessage(UnwrapErrc::outOfMemory)) + " (a " +
                    shapeText(rows, cols) + " map needs " + bytesInWords(needed) +
                    " with its result, more than the system has available)");
  }
  try {
    return std::vector<float>(count);
  } catch (const std::bad_alloc&) {
    throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  }
}

void applyMask(PhaseMap& map, const PhaseMap& mask) {
  if (mask.rows != map.rows || mask.cols != map.cols) {
    throw FileError("the mask is " + shapeText(mask.rows, mask.cols) + ", but the map is " +
                    shapeText(map.rows, map.cols));
  }
  for (std::size_t k = 0; k < map.values.size(); ++k) {
    if (mask.values[k] != 0.0f) map.values[k] = std::numeric_limits<float>::quiet_NaN();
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

PhaseMap readMap(const std::string& path, Format format, const ReadOptions& options) {
  InputFile file(path);
  switch (format) {
    case Format::npy: return readNpy(file, options.mask);
    case Format::mat: return readMat(file, options.variable, options.mask);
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
  if (format == Format::mat) checkMatWritable(out, map.rows, map.cols);
  if (format == Format::raster) checkRasterWritable(out.target(), map);
}

void writeMap(PendingFile& out, Format format, const PhaseMap& map) {
  switch (format) {
    case Format::npy: return writeNpy(out, map);
    case Format::mat: return writeMat(out, map);
    case Format::raw: return writeRaw(out, map);
    case Format::raster: return writeRaster(out, map);
  }
}

}  // namespace keltrix::cli
