// The extent of a grid and every count that follows from it.
#pragma once

#include <cstdint>
#include <limits>

namespace keltrix {

// An M x N map: its element count and its pairs of 4-adjacent elements, the
// N*(M-1) down pairs (k with k + 1) stored before the M*(N-1) across pairs
// (k with k + M). Counts are exact 64-bit values; the engine takes a grid only
// when all of them fit signed 32 bits, and within that the stages form them
// in 32 bits alike.
class GridShape {
 public:
  static constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

  constexpr GridShape(std::int64_t rows, std::int64_t cols) noexcept
      : rows_(rows), cols_(cols) {}

  constexpr std::int64_t rows() const noexcept { return rows_; }
  constexpr std::int64_t cols() const noexcept { return cols_; }

  // No element: nothing is read, written or drawn.
  constexpr bool empty() const noexcept { return rows_ <= 0 || cols_ <= 0; }

  constexpr std::int64_t elementCount() const noexcept {
    return empty() ? 0 : rows_ * cols_;
  }
  constexpr std::int64_t downPairCount() const noexcept {
    return empty() ? 0 : (rows_ - 1) * cols_;
  }
  constexpr std::int64_t acrossPairCount() const noexcept {
    return empty() ? 0 : rows_ * (cols_ - 1);
  }
  constexpr std::int64_t pairCount() const noexcept {
    return downPairCount() + acrossPairCount();
  }

  // Every count fits signed 32 bits (an empty grid always does).
  constexpr bool withinLimits() const noexcept {
    if (empty()) return true;
    if (rows_ > kMaxCount || cols_ > kMaxCount) return false;
    return elementCount() <= kMaxCount && pairCount() <= kMaxCount;
  }

 private:
  std::int64_t rows_;
  std::int64_t cols_;
};

}  // namespace keltrix
