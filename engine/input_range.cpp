/*
 * Looks for neighbouring values more than three pi apart, and separately folds values to within
 * half a turn of zero. The search first takes the spread of the whole grid in one cheap pass, and
 * walks the neighbours only when that spread is large enough for a jump to exist. NaN and
 * infinities take no part in either.
 */
#include "keltrix/input_range.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "internal/grid_lines.h"
#include "internal/grid_shape.h"

namespace keltrix {

namespace {

constexpr float kThreePi = 3 * kPi;  // 9.42477822 in single

bool valid(float v) noexcept { return std::isfinite(v); }

// Whether the valid values spread over more than `span`.
bool spanBeyond(const float* values, std::int64_t count, float span) noexcept {
  // With no valid value these stay as they are, hi - lo is minus infinity, and the answer is
  // false.
  float lo = INFINITY, hi = -INFINITY;
  for (std::int64_t k = 0; k < count; ++k) {
    const float v = values[k];
    if (!valid(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi - lo > span;
}

}  // namespace

bool hasJumpsBeyondThreePi(const float* input, const Grid& grid) noexcept {
  const GridShape shape(grid.M, grid.N, grid.K, grid.periodic);
  // Must come before elementCount(), whose product is known to fit only within the limits.
  if (shape.empty() || !shape.withinLimits() || !shape.periodicAxesValid()) return false;
  const std::int64_t M = shape.rows(), N = shape.cols(), K = shape.slices(), S = shape.sliceSize();
  if (!spanBeyond(input, shape.elementCount(), kThreePi)) return false;
  const int lines = lineCount(shape);
  // Each pair of neighbours once: from every element, one step ahead along
  // every line.
  const auto ahead = [&](int axis, std::int64_t i, int step, std::int64_t& to) {
    to = i + step;
    if (to >= 0 && to < shape.extent(axis)) return true;
    if (!shape.periodic(axis) || (axis == kSliceAxis && !shape.isVolume())) return false;
    // One correction is enough, as steps are at most 1: with extent 5, index 4 plus 1 gives 5,
    // which wraps to 0.
    to = to < 0 ? to + shape.extent(axis) : to - shape.extent(axis);
    return true;
  };
  for (std::int64_t s = 0; s < K; ++s) {
    for (std::int64_t c = 0; c < N; ++c) {
      for (std::int64_t r = 0; r < M; ++r) {
        const float v = input[r + M * c + S * s];
        if (!valid(v)) continue;
        for (int l = 0; l < lines; ++l) {
          const LineStep& step = kLineSteps[static_cast<std::size_t>(l)];
          std::int64_t r2 = 0, c2 = 0, s2 = s;
          if (!ahead(kRowAxis, r, step.rows, r2) || !ahead(kColumnAxis, c, step.cols, c2)) continue;
          if (shape.isVolume() && !ahead(kSliceAxis, s, step.slices, s2)) continue;
          const float w = input[r2 + M * c2 + S * s2];
          if (!valid(w)) continue;
          const float d = v - w;
          if (d > kThreePi || d < -kThreePi) return true;
        }
      }
    }
  }
  return false;
}

void foldIntoOneTurn(const float* input, float* output, std::size_t count) noexcept {
  const double turn = kTwoPi;
  for (std::size_t k = 0; k < count; ++k) {
    // Read before the write, so output may be the same array as input. The remainder is taken to
    // the nearest multiple, so 4 becomes about -2.283, not 4.
    const float v = input[k];
    // Invalid values as bits, so that a signalling NaN stays what it was.
    output[k] = valid(v) ? static_cast<float>(std::remainder(static_cast<double>(v), turn))
                         : std::bit_cast<float>(std::bit_cast<std::uint32_t>(v));
  }
}

}  // namespace keltrix
