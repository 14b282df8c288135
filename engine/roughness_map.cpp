// Interior roughness from four wrapped second differences.
#include "internal/stages.h"
#include "internal/thread_pool.h"

namespace keltrix {

namespace {

inline float fold(float a, float b) noexcept {
  const float d = a - b;
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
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
    // associative.
    float sum = row * row + column * column;
    sum = sum + diagonal * diagonal;
    sum = sum + antiDiagonal * antiDiagonal;
    roughness[k] = sum;
  }
}

}  // namespace

float foldDifference(float a, float b) noexcept { return fold(a, b); }

void computeRoughness(const float* input, float* roughness, std::int32_t M,
                      std::int32_t N, ThreadPool* pool) {
  if (M < 3 || N < 3) return;
  forChunks(pool, N - 2, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin + 1; c < end + 1; ++c) {
      roughnessOfColumn(input, roughness, M, c);
    }
  });
}

}  // namespace keltrix
