/*
 * Picks a file's format from its extension, passes reading and writing to that format's own
 * functions, and holds the work on values that does not depend on the format. The Format that
 * formatOf returns is what readMap, checkWritable and writeMap switch on. Values are float32 with
 * the row index running fastest, so row r, column c of a map is element r + rows * c, and the
 * masks and writeRowsLittleEndian count on that order. Masked pixels become NaN, which finiteRange
 * then skips. checkWritable has to come before writeMap, which does no checking itself.
 */
#include "map_file.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>

#include "array_shape.h"
#include "gdal_raster.h"
#include <keltrix/phase_unwrap.h>
#include "safe_file.h"

namespace keltrix::cli {

std::string extensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder, so "a.d/map" has no extension. Only the last
  // part counts: "scan.nii.gz" gives "gz", which is why formatOf tests for .nii.gz separately.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

namespace {

std::string shapeText(std::int64_t rows, std::int64_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

bool endsWithNiiGz(const std::string& path) {
  // Without this test, size() - 7 would wrap round for a shorter path and substr would throw.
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
  return shapeText(map.rows, map.cols) + (map.rank >= 3 ? "x" + std::to_string(map.slices) : std::string()) +
         (map.rank >= 4 ? "x" + std::to_string(map.frames) : std::string());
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
  // A .gz file that is not .nii.gz ends up here too, as does a path with no extension.
  throw FileError("unknown extension \"" + (ext.empty() ? std::string() : "." + ext) +
                  "\"; use .npy, .mat, .nii, .nii.gz, .f32, .raw, or a raster's: .tif, .tiff, .envi, .bil, "
                  ".int, .unw, .nc, ...");
}

// Looks at the name alone, so it can run before any map is read; limits that depend on the shape
// are left to checkWritable.
void checkOutputExtension(const std::string& path) {
  if (formatOf(path) == Format::raster && rasterDriverForOutput(extensionOf(path)).empty()) {
    throw FileError("." + extensionOf(path) + " files are read but not written; write the unwrapped phase as "
                    ".tif, .tiff, .envi, .bil, .unw or .nc");
  }
}

void applyMask(PhaseMap& map, const PhaseMap& mask) {
  // Every extent is compared, not just the total, since a 2x8 mask has as many values as a 4x4 map
  // but would mark the wrong pixels. Equal shapes also let one index k serve both arrays.
  if (mask.rows != map.rows || mask.cols != map.cols || mask.slices != map.slices || mask.frames != map.frames) {
    throw FileError("the mask is " + shapeText(mask) + ", but the " + (map.rank == 3 ? "volume" : "map") +
                    " is " + shapeText(map));
  }
  for (std::size_t k = 0; k < map.values.size(); ++k) {
    // Any nonzero value masks the pixel, and so does NaN, because NaN != 0 is true.
    if (mask.values[k] != 0.0f) map.values[k] = std::numeric_limits<float>::quiet_NaN();
  }
}

// Applies one mask to every item of the stack, so it must have the shape of a single item, with
// one frame. The mask is indexed in its own order (in a 3x4 mask, r = 1, c = 2 is element 7),
// while the stack goes through the item's step and strides, as its items need not be contiguous.
void applyMaskToStack(PhaseMap& stack, const PhaseMap& mask, int axis) {
  const StackItems items = itemsOf(stack, axis);
  const auto [rows, cols, slices] = items.shape;
  if (mask.rows != rows || mask.cols != cols || mask.slices != slices || mask.frames != 1) {
    throw FileError("the mask is " + shapeText(mask) + ", but the stack's " + items.noun() + "s are " +
                    items.shapeText());
  }
  for (std::int64_t i = 0; i < items.count; ++i) {
    for (std::int64_t s = 0; s < slices; ++s) {
      for (std::int64_t c = 0; c < cols; ++c) {
        for (std::int64_t r = 0; r < rows; ++r) {
          if (mask.values[static_cast<std::size_t>(r + rows * (c + cols * s))] == 0.0f) continue;
          stack.values[static_cast<std::size_t>(i * items.step + r * items.strides[0] + c * items.strides[1] +
                                                s * items.strides[2])] = std::numeric_limits<float>::quiet_NaN();
        }
      }
    }
  }
}

ValueRange finiteRange(const PhaseMap& map) {
  ValueRange range;
  for (float v : map.values) {
    if (!std::isfinite(v)) continue;
    const double x = v;
    // The first finite value sets both ends, so no starting bound can leak into the result. If
    // there is none, range.any is left as it was constructed, and callers must test it before
    // using lo and hi.
    range.lo = range.any ? std::min(range.lo, x) : x;
    range.hi = range.any ? std::max(range.hi, x) : x;
    range.any = true;
  }
  return range;
}

// Turns the column order in memory into row order in the file: a 2x3 map is written as elements 0,
// 2, 4, 1, 3, 5. The index has no slice term, so only a two-dimensional map is written whole.
void writeRowsLittleEndian(PendingFile& out, const PhaseMap& map) {
  std::vector<unsigned char> row(static_cast<std::size_t>(map.cols) * 4);
  for (std::int64_t r = 0; r < map.rows; ++r) {
    for (std::int64_t c = 0; c < map.cols; ++c) {
      const auto bits = std::bit_cast<std::uint32_t>(map.values[static_cast<std::size_t>(r + map.rows * c)]);
      // Shifting puts the low byte first whatever the host's byte order; 1.0f, 0x3F800000, becomes
      // 00 00 80 3F.
      for (int b = 0; b < 4; ++b) row[static_cast<std::size_t>(c * 4 + b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(row.data(), row.size());
  }
}

void writeValuesLittleEndian(PendingFile& out, const PhaseMap& map) {
  std::vector<unsigned char> block(std::size_t{1} << 16);
  for (std::size_t first = 0; first < map.values.size(); first += block.size() / 4) {
    // A block holds 16384 values, and the last may be shorter: 20000 values go out as 16384 and
    // then 3616. They keep their order in memory, slices and frames included.
    const std::size_t n = std::min(block.size() / 4, map.values.size() - first);
    for (std::size_t k = 0; k < n; ++k) {
      const auto bits = std::bit_cast<std::uint32_t>(map.values[first + k]);
      for (int b = 0; b < 4; ++b) block[4 * k + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(block.data(), 4 * n);
  }
}

PhaseMap readMap(const std::string& path, Format format, const ReadOptions& options) {
  if (options.stackAxis && format != Format::npy && format != Format::mat && format != Format::nifti) {
    throw FileError("holds no stack: stacks are read from .npy, .mat and NIfTI files only");
  }
  InputFile file(path);
  switch (format) {
    case Format::npy: return readNpy(file, options.mask, options.stackAxis);
    case Format::mat: return readMat(file, options.variable, options.mask, options.stackAxis);
    case Format::nifti: return readNifti(file, options.mask, options.stackAxis);
    // Raw input takes its shape from options.size, which the caller must have set.
    case Format::raw: return readRaw(file, options.size->first, options.size->second);
    case Format::raster: return readRaster(file, options);
  }
  throw FileError("unknown format");
}

// The limit is 4227858432 bytes: a 32500x32500 map (4225000000) stays classic, and a 32768x32768
// one does not. Widening before the product keeps it from overflowing 32 bits.
bool needsBigTiff(std::int64_t rows, std::int64_t cols) {
  // Classic TIFF has 32-bit offsets; leave room for the tags.
  const auto bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4;
  return bytes > (std::uint64_t{1} << 32) - (std::uint64_t{64} << 20);
}

bool needsMat73(std::int64_t rows, std::int64_t cols) {
  // A v5 variable's size field is 32 bits; MATLAB itself saves variables of
  // 2 GiB and more as v7.3.
  const auto bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4;
  // The limit itself counts as too large: 16384x32768 values make exactly 2^31 bytes and return
  // true.
  return bytes >= (std::uint64_t{1} << 31);
}

void checkWritable(PendingFile& out, Format format, const PhaseMap& map) {
  // Goes by rank, not extent, so a volume with a single slice is refused as well.
  if (map.rank >= 3 && (format == Format::raw || format == Format::raster)) {
    throw FileError("holds maps, not the " + shapeText(map) +
                    " volume; write it as .nii, .nii.gz, .npy or .mat");
  }
  // Later dimensions are folded into the columns so that the size covers all values: 100x200x30 is
  // checked as 100x6000. A plain map therefore needs slices and frames of 1, not 0.
  if (format == Format::mat) checkMatWritable(out, map.rows, map.cols * map.slices * map.frames);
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
