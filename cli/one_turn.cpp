#include "one_turn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <keltrix/input_range.h>

namespace keltrix::cli {

std::optional<std::int64_t> foldIfBeyondOneTurn(float* values, const Grid& grid) {
  if (!hasJumpsBeyondThreePi(values, grid)) return std::nullopt;
  const auto count = static_cast<std::size_t>(grid.M * grid.N * grid.K);
  // In blocks, each compared with what it was, to count without a copy of
  // the whole.
  std::array<float, 4096> before;
  std::int64_t moved = 0;
  for (std::size_t first = 0; first < count; first += before.size()) {
    const std::size_t n = std::min(before.size(), count - first);
    std::memcpy(before.data(), values + first, n * sizeof(float));
    foldIntoOneTurn(before.data(), values + first, n);
    for (std::size_t k = 0; k < n; ++k) {
      moved += std::bit_cast<std::uint32_t>(before[k]) != std::bit_cast<std::uint32_t>(values[first + k]);
    }
  }
  return moved;
}

}  // namespace keltrix::cli
