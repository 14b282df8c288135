// Where a .mat output needs version 7.3 (mat_format.cpp).
#pragma once

#include <cstdint>

namespace keltrix::formats {

// Whether a map's float32 values need MAT v7.3: a v5 variable's size field
// is 32 bits, and MATLAB itself saves variables of 2 GiB and more as v7.3.
bool needsMat73(std::int64_t rows, std::int64_t cols);

}  // namespace keltrix::formats
