// The lines of three elements through an interior element, along which its
// roughness is measured and whose ends make up its neighbourhood.
#pragma once

#include <array>
#include <cstdint>

#include "internal/grid_shape.h"

namespace keltrix {

// A line's step along rows, columns and slices: it runs from the element
// minus the step, through the element, to the element plus the step.
struct LineStep {
  std::int8_t rows, cols, slices;
};

// In the order the squared second differences are summed: the map's four
// lines (along the row, along the column, the diagonal, the anti-diagonal),
// then along the slices, the two diagonals of the row-slice plane, the two
// of the column-slice plane, and the four space diagonals. A map uses the
// first four, a volume all thirteen; the 2 x 13 ends of a volume's lines are
// its 26 neighbours, the 2 x 4 of a map's its 8.
inline constexpr int kMaxLines = 13;
inline constexpr std::array<LineStep, kMaxLines> kLineSteps = {{
    {0, 1, 0},
    {1, 0, 0},
    {1, 1, 0},
    {-1, 1, 0},
    {0, 0, 1},
    {1, 0, 1},
    {-1, 0, 1},
    {0, 1, 1},
    {0, -1, 1},
    {1, 1, 1},
    {-1, 1, 1},
    {1, -1, 1},
    {-1, -1, 1},
}};

inline constexpr int lineCount(const GridShape& shape) noexcept {
  return shape.isVolume() ? kMaxLines : 4;
}

// The ends of the lines through one element, as distances from it: line l
// runs k - back[l], k, k + ahead[l]. Away from a seam back[l] == ahead[l].
struct LineEnds {
  std::array<std::int64_t, kMaxLines> back{};
  std::array<std::int64_t, kMaxLines> ahead{};
};

// The index one step away along `axis` from index i, through the seam of an
// axis that wraps around; i is inside along the axis.
inline constexpr std::int64_t stepAlong(const GridShape& shape, int axis, std::int64_t i,
                                        int step) noexcept {
  const std::int64_t to = i + step;
  if (to < 0) return to + shape.extent(axis);
  if (to >= shape.extent(axis)) return to - shape.extent(axis);
  return to;
}

// The ends of the lines through the interior element (r, c, s).
inline LineEnds lineEndsAt(const GridShape& shape, std::int64_t r, std::int64_t c,
                           std::int64_t s) noexcept {
  const std::int64_t M = shape.rows(), S = shape.sliceSize();
  const std::int64_t k = r + M * c + S * s;
  const auto at = [&](const LineStep& step, int sign) {
    return stepAlong(shape, kRowAxis, r, sign * step.rows) +
           M * stepAlong(shape, kColumnAxis, c, sign * step.cols) +
           S * (shape.isVolume() ? stepAlong(shape, kSliceAxis, s, sign * step.slices) : s);
  };
  LineEnds ends;
  for (int l = 0; l < lineCount(shape); ++l) {
    ends.back[l] = k - at(kLineSteps[l], -1);
    ends.ahead[l] = at(kLineSteps[l], 1) - k;
  }
  return ends;
}

}  // namespace keltrix
