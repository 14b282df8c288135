// Interior roughness from four wrapped second differences.
#include "phase_unwrap.h"

namespace keltrix {

float foldDifference(float a, float b) noexcept {
  const float d = a - b;
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
}

void computeRoughness(const float* input, Pixel* pixels, std::int32_t M,
                      std::int32_t N) {
  if (M < 3 || N < 3) return;
  const float* v = input;
  for (std::int32_t c = 1; c <= N - 2; ++c) {
    for (std::int32_t r = 1; r <= M - 2; ++r) {
      const std::int32_t k = r + M * c;
      const float here = v[k];
      const float column =
          foldDifference(v[k - 1], here) - foldDifference(here, v[k + 1]);
      const float row =
          foldDifference(v[k - M], here) - foldDifference(here, v[k + M]);
      const float diagonal = foldDifference(v[k - M - 1], here) -
                             foldDifference(here, v[k + M + 1]);
      const float antiDiagonal = foldDifference(v[k - M + 1], here) -
                                 foldDifference(here, v[k + M - 1]);
      // The bracketing is part of the result: single addition is not
      // associative.
      float sum = row * row + column * column;
      sum = sum + diagonal * diagonal;
      sum = sum + antiDiagonal * antiDiagonal;
      pixels[k].roughness = sum;
    }
  }
}

}  // namespace keltrix
