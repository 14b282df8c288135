#include "map_file.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <new>

#include "phase_unwrap.h"

namespace keltrix::cli {

namespace {

std::string extensionOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

Format formatOf(const std::string& path) {
  const std::string ext = extensionOf(path);
  if (ext == "npy") return Format::npy;
  if (ext == "tif" || ext == "tiff") return Format::tiff;
  if (ext == "mat") return Format::mat;
  if (ext == "f32" || ext == "raw") return Format::raw;
  throw FileError("unknown extension \"" + (ext.empty() ? std::string() : "." + ext) +
                  "\"; use .npy, .tif, .tiff, .mat, .f32 or .raw");
}

void checkShape(std::int64_t rows, std::int64_t cols) {
  if (rows <= 0 || cols <= 0) {
    throw FileError("the map is empty (" + std::to_string(rows) + "x" + std::to_string(cols) + ")");
  }
  if (!withinLimits(rows, cols)) {
    throw FileError(std::to_string(rows) + "x" + std::to_string(cols) + ": " +
                    errorMessage(UnwrapErrc::tooLarge));
  }
}

std::vector<float> allocateValues(std::int64_t rows, std::int64_t cols) {
  checkShape(rows, cols);
  try {
    return std::vector<float>(static_cast<std::size_t>(rows * cols));
  } catch (const std::bad_alloc&) {
    throw FileError("out of memory for a " + std::to_string(rows) + "x" + std::to_string(cols) +
                    " map");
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

void writeRowsLittleEndian(std::ostream& out, const PhaseMap& map) {
  std::vector<unsigned char> row(static_cast<std::size_t>(map.cols) * 4);
  for (std::int64_t r = 0; r < map.rows; ++r) {
    for (std::int64_t c = 0; c < map.cols; ++c) {
      const auto bits = std::bit_cast<std::uint32_t>(map.values[static_cast<std::size_t>(r + map.rows * c)]);
      for (int b = 0; b < 4; ++b) row[static_cast<std::size_t>(c * 4 + b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
}

PhaseMap readMap(const std::string& path, Format format, const ReadOptions& options) {
  if (options.size && format != Format::raw) throw FileError("--size is only for raw files (.f32, .raw)");
  if (!options.variable.empty() && format != Format::mat) throw FileError("--var is only for .mat files");
  switch (format) {
    case Format::npy: return readNpy(path);
    case Format::tiff: return readTiff(path);
    case Format::mat: return readMat(path, options.variable);
    case Format::raw:
      if (!options.size) throw FileError("a raw file needs --size ROWSxCOLS");
      return readRaw(path, options.size->first, options.size->second);
  }
  throw FileError("unknown format");
}

void writeMap(const std::string& path, Format format, const PhaseMap& map) {
  switch (format) {
    case Format::npy: return writeNpy(path, map);
    case Format::tiff: return writeTiff(path, map);
    case Format::mat: return writeMat(path, map);
    case Format::raw: return writeRaw(path, map);
  }
}

}  // namespace keltrix::cli
