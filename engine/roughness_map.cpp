// Interior roughness from four wrapped second differences.
#include "internal/stages.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"
#include "internal/unfused_product.h"

namespace keltrix {

namespace {

inline float fold(float a, float b) noexcept {
  const float d = a - b;
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
}

// The wrapped second difference along line d through k.
inline float secondDifference(const float* v, std::int64_t k, std::int64_t d) noexcept {
  return fold(v[k - d], v[k]) - fold(v[k], v[k + d]);
}

// A valid pixel with an invalid neighbour: the squares of its whole lines,
// summed in the usual order, scaled up to four lines. False when no line is
// whole (the pixel keeps the roughness it drew) or the pixel is invalid.
bool partialRoughness(const float* v, std::int64_t k, std::int64_t M, float& roughness) noexcept {
  if (!isValid(v[k])) return false;
  float sum = 0.0f;
  int lines = 0;
  for (std::int64_t d : linesThrough(M)) {
    if (!lineWhole(v, k, d)) continue;
    const float difference = secondDifference(v, k, d);
    sum = sum + unfusedProduct(difference, difference);
    ++lines;
  }
  if (lines == 0) return false;
  roughness = (sum * 4.0f) / static_cast<float>(lines);
  return true;
}

// A sum that is not finite: from an invalid neighbour, or from huge values.
[[gnu::noinline]] void notFinite(const float* v, float* roughness, std::int64_t k,
                                 std::int64_t M, float sum) noexcept {
  if (neighbourhoodValid(v, k, M)) {
    roughness[k] = sum;
  } else {
    partialRoughness(v, k, M, roughness[k]);
  }
}

void roughnessOfColumn(const float* v, float* roughness, std::int32_t M,
                       std::int64_t c) {
  for (std::int32_t r = 1; r <= M - 2; ++r) {
    const std::int64_t k = r + M * c;
    const float here = v[k];
    const float column = fold(v[k - 1], here) - fold(here, v[k + 1]);
    const float row = fold(v[k - M], here) - fold(here, v[k + M]);
    const float diagonal = fold(v[k - M - 1], here) - fold(here, v[k + M + 1]);
    const float antiDiagonal = fold(v[k - M + 1], here) - fold(here, v[k + M - 1]);
    // The bracketing is part of the result: single addition is not
    // associative. Every square is rounded before it is added.
    float sum = unfusedProduct(row, row) + unfusedProduct(column, column);
    sum = sum + unfusedProduct(diagonal, diagonal);
    sum = sum + unfusedProduct(antiDiagonal, antiDiagonal);
    // The four lines cover the whole neighbourhood, so an invalid value in
    // it leaves the sum not finite.
    if (isValid(sum)) [[likely]] {
      roughness[k] = sum;
    } else {
      notFinite(v, roughness, k, M, sum);
    }
  }
}

}  // namespace

float foldDifference(float a, float b) noexcept { return fold(a, b); }

void computeRoughness(const float* input, float* roughness, std::int32_t M,
                      std::int32_t N, ThreadPool* pool, const StopRequest* stop) {
  if (M < 3 || N < 3) return;
  forChunks(pool, N - 2, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin + 1; c < end + 1; ++c) {
      if (stopNow(stop)) return;
      roughnessOfColumn(input, roughness, M, c);
    }
  });
}

}  // namespace keltrix
