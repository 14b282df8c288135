// Raw little-endian float32, stored row by row; the shape comes from --size.
#include <bit>
#include <filesystem>
#include <fstream>

#include "map_file.h"

namespace keltrix::cli {

// The file runs along rows but map.values runs down columns, so one row at a time is read into a
// buffer and its values are spread out, `rows` apart.
PhaseMap readRaw(const std::string& path, std::int64_t rows, std::int64_t cols) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec) throw FileError("cannot open it for reading");
  checkShape(rows, cols);
  const auto wanted = static_cast<std::uintmax_t>(rows) * static_cast<std::uintmax_t>(cols) * 4;
  // The size must match exactly: 480x640 needs 480 * 640 * 4 = 1228800 bytes. Rows and columns
  // given the wrong way round need just as many, so this test cannot notice a swap.
  if (bytes != wanted) {
    throw FileError("--size " + std::to_string(rows) + "x" + std::to_string(cols) + " needs " +
                    std::to_string(wanted) + " bytes, but the file holds " + std::to_string(bytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot open it for reading");
  PhaseMap map;
  map.values = allocateValues(rows, cols);
  map.rows = rows;
  map.cols = cols;
  std::vector<unsigned char> row(static_cast<std::size_t>(cols) * 4);
  for (std::int64_t r = 0; r < rows; ++r) {
    if (!in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size()))) {
      throw FileError("cannot read it");
    }
    for (std::int64_t c = 0; c < cols; ++c) {
      const unsigned char* p = row.data() + c * 4;
      // Built by shifts, the number comes out the same on a host of either byte order. The casts
      // come first because a byte shifted by 24 as a signed int could reach the sign bit.
      const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                 (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      map.values[static_cast<std::size_t>(r + rows * c)] = std::bit_cast<float>(bits);
    }
  }
  return map;
}

void writeRaw(const std::string& path, const PhaseMap& map) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw FileError("cannot open it for writing");
  writeRowsLittleEndian(out, map);
  // Output may still sit in the stream's buffer, and a failure to write it in the destructor would
  // go unreported.
  if (!out.flush()) throw FileError("cannot write it");
}

}  // namespace keltrix::cli
