// Phase maps in files: NumPy .npy, TIFF, MATLAB .mat and raw float32.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace keltrix::cli {

// A map as the engine takes it: `values` holds rows*cols values, column by
// column (row r, column c at r + rows*c), whatever the file's own order.
struct PhaseMap {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<float> values;
  std::string variable;  // the variable's name, for .mat files
};

// What is wrong with a file, in words for the user (the file name is added
// by the caller).
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Format { npy, tiff, mat, raw };

// By extension: .npy, .tif/.tiff, .mat, .f32/.raw. Throws FileError.
Format formatOf(const std::string& path);

struct ReadOptions {
  std::string variable;                                        // --var
  std::optional<std::pair<std::int64_t, std::int64_t>> size;   // --size, rows x cols
};

PhaseMap readMap(const std::string& path, Format format, const ReadOptions& options);
// Writes the map as float32 to exactly `path`, creating or replacing it.
void writeMap(const std::string& path, Format format, const PhaseMap& map);

// The formats, one file each.
PhaseMap readNpy(const std::string& path);
void writeNpy(const std::string& path, const PhaseMap& map);
PhaseMap readTiff(const std::string& path);
void writeTiff(const std::string& path, const PhaseMap& map);
PhaseMap readMat(const std::string& path, const std::string& variable);
void writeMat(const std::string& path, const PhaseMap& map);
PhaseMap readRaw(const std::string& path, std::int64_t rows, std::int64_t cols);
void writeRaw(const std::string& path, const PhaseMap& map);

// The smallest and the largest finite value of a map; `any` is false when it
// has none.
struct ValueRange {
  double lo = 0, hi = 0;
  bool any = false;
};
ValueRange finiteRange(const PhaseMap& map);

// The map's values as little-endian float32, row by row.
void writeRowsLittleEndian(std::ostream& out, const PhaseMap& map);

// Shared checks: a shape the engine can take, and room for it.
void checkShape(std::int64_t rows, std::int64_t cols);
std::vector<float> allocateValues(std::int64_t rows, std::int64_t cols);

}  // namespace keltrix::cli
