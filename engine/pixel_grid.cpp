// The per-element passes: initPixels and writeUnwrapped.
#include "internal/stages.h"
#include "internal/thread_pool.h"

namespace keltrix {

namespace {

inline float borderRoughness(std::int32_t draw) noexcept {
  // At most 10032766, below 2^24: the conversion is exact.
  return static_cast<float>(draw + kBorderRoughnessBase);
}

}  // namespace

void initPixels(Pixel* pixels, float* roughness, std::int32_t M,
                std::int32_t N, DrawSource& draws, ThreadPool* pool) {
  if (M <= 0 || N <= 0) return;
  forChunks(pool, std::int64_t{M} * N, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) pixels[k] = Pixel{-1, 0};
  });
  // Only border pixels keep their initial roughness, so the draws of an
  // interior column between its first and last row are passed over; a
  // RandSequence jumps over them in O(log M) steps.
  for (std::int64_t c = 0; c < N; ++c) {
    float* column = roughness + c * M;
    if (c == 0 || c == N - 1 || M < 3) {
      for (std::int32_t r = 0; r < M; ++r) column[r] = borderRoughness(draws.next());
    } else {
      column[0] = borderRoughness(draws.next());
      draws.skip(static_cast<std::uint64_t>(M) - 2);
      column[M - 1] = borderRoughness(draws.next());
    }
  }
}

float applyCycles(float phase, std::int32_t cycles) noexcept {
  const float shift = static_cast<float>(cycles) * kTwoPi;
  return shift + phase;
}

std::int32_t cyclesOf(const Pixel* pixels, std::int32_t k) noexcept {
  std::uint32_t sum = 0;
  while (pixels[k].link >= 0) {
    sum += pixels[k].cycles;
    k = pixels[k].link;
  }
  return static_cast<std::int32_t>(sum);
}

void writeUnwrapped(const float* input, const Pixel* pixels, float* output,
                    std::int32_t M, std::int32_t N, ThreadPool* pool) {
  if (M <= 0 || N <= 0) return;
  forChunks(pool, std::int64_t{M} * N, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) {
      const std::int32_t cycles = cyclesOf(pixels, static_cast<std::int32_t>(k));
      // Even cycles 0 adds: a negative zero comes back positive, and a quiet
      // NaN keeps its payload.
      output[k] = applyCycles(input[k], cycles);
    }
  });
}

}  // namespace keltrix
