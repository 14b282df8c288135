// The pair array: all down pairs, then all across pairs.
#include "phase_unwrap.h"

namespace keltrix {

std::int32_t cycleStepOf(float difference) noexcept {
  if (difference > kPi) return -1;
  if (difference < -kPi) return 1;
  return 0;
}

namespace {

void fillPair(PixelPair& pair, Pixel* a, Pixel* b) noexcept {
  pair.first = a;
  pair.second = b;
  pair.key = a->roughness + b->roughness;
  pair.cycleStep = cycleStepOf(a->phase - b->phase);
}

}  // namespace

void buildDownPairs(Pixel* pixels, PixelPair* pairs, std::int32_t M,
                    std::int32_t N) {
  if (N <= 0) return;
  for (std::int32_t c = 0; c < N; ++c) {
    for (std::int32_t r = 0; r <= M - 2; ++r) {
      const std::int32_t k = r + M * c;
      fillPair(pairs[c * (M - 1) + r], &pixels[k], &pixels[k + 1]);
    }
  }
}

void buildAcrossPairs(Pixel* pixels, PixelPair* pairs, std::int32_t M,
                      std::int32_t N) {
  if (N <= 1) return;
  const std::int32_t start = N * (M - 1);
  for (std::int32_t c = 0; c <= N - 2; ++c) {
    for (std::int32_t r = 0; r < M; ++r) {
      const std::int32_t k = r + M * c;
      fillPair(pairs[start + c * M + r], &pixels[k], &pixels[k + M]);
    }
  }
}

}  // namespace keltrix
