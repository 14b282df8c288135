// NumPy .npy (format versions 1 to 3): float32 or float64, either byte order,
// C or Fortran order, two dimensions. Written as little-endian float32 in C
// order, version 1.0.
#include <bit>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "map_file.h"

namespace keltrix::cli {

namespace {

constexpr char kMagic[] = "\x93NUMPY";

std::uint32_t littleEndian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct Header {
  char order = '<';  // byte order
  int width = 4;     // 4 or 8 bytes per value
  bool fortran = false;
  std::int64_t rows = 0, cols = 0;
};

Header parseHeader(const std::string& text) {
  Header h;
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"('descr'\s*:\s*'([<>|=])([a-z])(\d+)')"))) {
    throw FileError("malformed .npy header: no 'descr'");
  }
  const std::string kind = m[2].str() + m[3].str();
  if (kind != "f4" && kind != "f8") {
    throw FileError("wrong dtype " + m[1].str() + kind + "; float32 or float64 is expected");
  }
  h.width = kind == "f4" ? 4 : 8;
  h.order = m[1].str()[0] == '>' ? '>' : '<';
  if (!std::regex_search(text, m, std::regex(R"('fortran_order'\s*:\s*(True|False))"))) {
    throw FileError("malformed .npy header: no 'fortran_order'");
  }
  h.fortran = m[1] == "True";
  if (!std::regex_search(text, m, std::regex(R"('shape'\s*:\s*\(([^)]*)\))"))) {
    throw FileError("malformed .npy header: no 'shape'");
  }
  std::vector<std::int64_t> dims;
  const std::string shape = m[1];
  std::regex number(R"(\d+)");
  for (auto it = std::sregex_iterator(shape.begin(), shape.end(), number);
       it != std::sregex_iterator(); ++it) {
    try {
      dims.push_back(std::stoll(it->str()));
    } catch (const std::out_of_range&) {
      throw FileError("malformed .npy header: a dimension is out of range");
    }
  }
  if (dims.size() != 2) {
    throw FileError("not two-dimensional: the array has " + std::to_string(dims.size()) +
                    " dimensions");
  }
  h.rows = dims[0];
  h.cols = dims[1];
  return h;
}

template <typename T>
T fromBytes(const unsigned char* p, char order) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (order == '>') std::reverse(bytes, bytes + sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  T v;
  std::memcpy(&v, bytes, sizeof(T));
  return v;
}

}  // namespace

PhaseMap readNpy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot open it for reading");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 10 || std::memcmp(data, kMagic, 6) != 0) throw FileError("not a .npy file");
  const int major = data[6];
  if (major < 1 || major > 3) throw FileError("unsupported .npy version " + std::to_string(major));
  const int lengthBytes = major == 1 ? 2 : 4;
  const std::size_t headerStart = 8 + static_cast<std::size_t>(lengthBytes);
  if (bytes.size() < headerStart) throw FileError("truncated .npy header");
  const std::size_t headerLength = littleEndian(data + 8, lengthBytes);
  if (bytes.size() < headerStart + headerLength) throw FileError("truncated .npy header");
  const Header h = parseHeader(bytes.substr(headerStart, headerLength));

  PhaseMap map;
  map.values = allocateValues(h.rows, h.cols);
  map.rows = h.rows;
  map.cols = h.cols;
  const std::size_t count = map.values.size();
  const std::size_t present = bytes.size() - headerStart - headerLength;
  if (present < count * static_cast<std::size_t>(h.width)) {
    throw FileError("truncated: the header says " + std::to_string(h.rows) + "x" +
                    std::to_string(h.cols) + " values of " + std::to_string(h.width) +
                    " bytes, but only " + std::to_string(present) + " bytes of data follow");
  }
  const unsigned char* values = data + headerStart + headerLength;
  for (std::int64_t r = 0; r < h.rows; ++r) {
    for (std::int64_t c = 0; c < h.cols; ++c) {
      const std::int64_t stored = h.fortran ? r + h.rows * c : c + h.cols * r;
      const unsigned char* p = values + stored * h.width;
      map.values[static_cast<std::size_t>(r + h.rows * c)] =
          h.width == 4 ? fromBytes<float>(p, h.order)
                       : static_cast<float>(fromBytes<double>(p, h.order));
    }
  }
  return map;
}

void writeNpy(const std::string& path, const PhaseMap& map) {
  std::ostringstream dict;
  dict << "{'descr': '<f4', 'fortran_order': False, 'shape': (" << map.rows << ", " << map.cols
       << "), }";
  std::string header = dict.str();
  // The header, with its magic and length, ends on a 64-byte boundary.
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw FileError("cannot open it for writing");
  out.write(kMagic, 6);
  const unsigned char version[2] = {1, 0};
  out.write(reinterpret_cast<const char*>(version), 2);
  const unsigned char length[2] = {static_cast<unsigned char>(header.size() & 0xFF),
                                   static_cast<unsigned char>(header.size() >> 8)};
  out.write(reinterpret_cast<const char*>(length), 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  writeRowsLittleEndian(out, map);
  if (!out.flush()) throw FileError("cannot write it");
}

}  // namespace keltrix::cli
