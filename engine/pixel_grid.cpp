// The per-element passes: initPixels, applyCycles, writeUnwrapped.
#include <cstring>

#include "phase_unwrap.h"

namespace keltrix {

void initPixels(const float* input, Pixel* pixels, std::int32_t M,
                std::int32_t N, DrawSource& draws) {
  if (N <= 0) return;
  const float* in = input;
  Pixel* px = pixels;
  for (std::int32_t c = 0; c < N; ++c) {
    for (std::int32_t r = 0; r < M; ++r, ++in, ++px) {
      px->cycles = 0;
      px->groupSize = 1;
      std::memcpy(&px->phase, in, sizeof(float));  // NaN payloads and -0 kept
      const std::int32_t draw = draws.next();
      px->leader = px;
      px->tail = px;
      px->follower = nullptr;
      px->mark = 0;
      px->tag = -1;
      // Below 2^24, so the conversion is exact.
      px->roughness = static_cast<float>(draw + kBorderRoughnessBase);
    }
  }
}

void applyCycles(Pixel* pixels, std::int32_t M, std::int32_t N) {
  const std::int32_t count = M * N;
  for (std::int32_t k = 0; k < count; ++k) {
    Pixel& px = pixels[k];
    const float shift = static_cast<float>(px.cycles) * kTwoPi;
    px.phase = shift + px.phase;
  }
}

void writeUnwrapped(const Pixel* pixels, float* output, std::int32_t M,
                    std::int32_t N) {
  const std::int32_t count = M * N;
  for (std::int32_t k = 0; k < count; ++k) {
    std::memcpy(&output[k], &pixels[k].phase, sizeof(float));
  }
}

}  // namespace keltrix
