// The extent of a grid and every count that follows from it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace keltrix {

// The axes of a grid, in the order of their strides (1, M, M*N).
enum Axis : int { kRowAxis = 0, kColumnAxis = 1, kSliceAxis = 2 };

// An M x N x K grid, column-major (element (r, c, s) at r + M*c + M*N*s),
// with the axes that wrap around. K = 1 is a map: it has no slice axis at
// all, so its elements are on no slice face.
//
// Its pairs of neighbours, in storage order:
//  - the (M-1)*N*K down pairs (k with k + 1), column by column: column j
//    (c + N*s) holds positions j*(M-1) ... j*(M-1) + M - 2;
//  - the M*(N-1)*K across pairs (k with k + M), slice by slice, each slice's
//    in element order of their first element;
//  - the M*N*(K-1) slice pairs (k with k + M*N), in element order;
//  - the seam pairs of the axes that wrap around, rows first: the last row
//    with the first of each of the N*K columns, (M-1 + M*j, M*j); then the
//    last column with the first, (r + M*(N-1) + M*N*s, r + M*N*s), r fastest;
//    then the last slice with the first, (k + M*N*(K-1), k), in element order.
// Counts are exact 64-bit values; the engine takes a grid only when all of
// them fit signed 32 bits, and within that the stages form them in 32 bits
// alike.
class GridShape {
 public:
  static constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
  using Periodic = std::array<bool, 3>;

  constexpr GridShape(std::int64_t rows, std::int64_t cols, std::int64_t slices = 1,
                      Periodic periodic = {}) noexcept
      : extent_{rows, cols, slices}, periodic_(periodic) {}

  constexpr std::int64_t rows() const noexcept { return extent_[kRowAxis]; }
  constexpr std::int64_t cols() const noexcept { return extent_[kColumnAxis]; }
  constexpr std::int64_t slices() const noexcept { return extent_[kSliceAxis]; }
  constexpr std::int64_t extent(int axis) const noexcept { return extent_[axis]; }
  constexpr bool periodic(int axis) const noexcept { return periodic_[axis]; }
  constexpr const Periodic& periodicAxes() const noexcept { return periodic_; }

  // No element: nothing is read, written or drawn.
  constexpr bool empty() const noexcept { return rows() <= 0 || cols() <= 0 || slices() <= 0; }
  // More than one slice; a grid of one slice is a map.
  constexpr bool isVolume() const noexcept { return slices() > 1; }

  constexpr std::int64_t sliceSize() const noexcept { return empty() ? 0 : rows() * cols(); }
  constexpr std::int64_t elementCount() const noexcept { return sliceSize() * nonEmpty(slices()); }
  // Columns of M elements: N per slice.
  constexpr std::int64_t columnCount() const noexcept { return empty() ? 0 : cols() * slices(); }

  constexpr std::int64_t downPairCount() const noexcept {
    return empty() ? 0 : (rows() - 1) * cols() * slices();
  }
  constexpr std::int64_t acrossPairCount() const noexcept {
    return empty() ? 0 : rows() * (cols() - 1) * slices();
  }
  constexpr std::int64_t slicePairCount() const noexcept {
    return empty() ? 0 : sliceSize() * (slices() - 1);
  }
  // The pairs across the seam of `axis`: one per line of elements along it.
  constexpr std::int64_t seamPairCount(int axis) const noexcept {
    return empty() || !periodic(axis) ? 0 : elementCount() / extent(axis);
  }

  // Where each kind of pair starts in storage.
  constexpr std::int64_t acrossStart() const noexcept { return downPairCount(); }
  constexpr std::int64_t sliceStart() const noexcept { return acrossStart() + acrossPairCount(); }
  constexpr std::int64_t seamStart(int axis) const noexcept {
    std::int64_t start = sliceStart() + slicePairCount();
    for (int a = 0; a < axis; ++a) start += seamPairCount(a);
    return start;
  }
  constexpr std::int64_t pairCount() const noexcept { return seamStart(kSliceAxis + 1); }

  // Whether the elements at index i of `axis` lie inside along it: not on a
  // face, or on an axis that wraps around (which has no faces). A map has
  // no slice axis, so none of its elements lies on a slice face.
  constexpr bool insideAlong(int axis, std::int64_t i) const noexcept {
    if (axis == kSliceAxis && !isVolume()) return true;
    return periodic(axis) || (i > 0 && i < extent(axis) - 1);
  }
  // Whether some element lies inside along every axis.
  constexpr bool hasInterior() const noexcept {
    for (int a = kRowAxis; a <= kSliceAxis; ++a) {
      if (!insideAlong(a, 1)) return false;
    }
    return !empty();
  }

  // Every axis that wraps around is at least 3 long, so an element's two
  // neighbours along it are two others (an empty grid always passes).
  constexpr bool periodicAxesValid() const noexcept {
    if (empty()) return true;
    for (int a = kRowAxis; a <= kSliceAxis; ++a) {
      if (periodic(a) && extent(a) < 3) return false;
    }
    return true;
  }

  // Every count fits signed 32 bits (an empty grid always does).
  constexpr bool withinLimits() const noexcept {
    if (empty()) return true;
    if (rows() > kMaxCount || cols() > kMaxCount || slices() > kMaxCount) return false;
    if (rows() * cols() > kMaxCount) return false;  // both below 2^31: no overflow
    if (sliceSize() * slices() > kMaxCount) return false;
    return pairCount() <= kMaxCount;  // at most 6 times the elements
  }

 private:
  static constexpr std::int64_t nonEmpty(std::int64_t n) noexcept { return n > 0 ? n : 0; }

  std::array<std::int64_t, 3> extent_;
  Periodic periodic_;
};

}  // namespace keltrix
