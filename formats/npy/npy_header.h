// The header of a NumPy .npy file: a Python dict literal with exactly the
// keys 'descr', 'fortran_order' and 'shape', read by a small strict parser
// that accepts what NumPy writes and reads and refuses everything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keltrix::formats {

struct NpyHeader {
  bool bigEndian = false;
  char kind = 'f';  // 'f' floats, 'b' booleans, 'i' and 'u' integers
  int width = 4;    // bytes per value: 4 or 8 for floats; 1 for booleans; 1, 2, 4, 8 for integers
  bool fortran = false;
  std::string dtype;  // in words, as "dtype '<i4' (32-bit signed integers)"
  std::vector<std::int64_t> shape;
};

// Throws FileError saying what is wrong. Booleans and integers are parsed
// too; the reader says whether it takes them.
NpyHeader parseNpyHeader(std::string_view text);

}  // namespace keltrix::formats
