// The header of a NumPy .npy file: a Python dict literal with exactly the
// keys 'descr', 'fortran_order' and 'shape', read by a small strict parser
// that accepts what NumPy writes and reads and refuses everything else.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace keltrix::cli {

struct NpyHeader {
  bool bigEndian = false;
  int width = 4;  // bytes per value: 4 (float32) or 8 (float64)
  bool fortran = false;
  std::vector<std::int64_t> shape;
};

// Throws FileError saying what is wrong.
NpyHeader parseNpyHeader(std::string_view text);

}  // namespace keltrix::cli
