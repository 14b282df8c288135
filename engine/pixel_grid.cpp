// The per-element passes: initPixels and writeUnwrapped.
#include "phase_unwrap.h"
#include "thread_pool.h"

namespace keltrix {

namespace {

inline float borderRoughness(std::int32_t draw) noexcept {
  // At most 10032766, below 2^24: the conversion is exact.
  return static_cast<float>(draw + kBorderRoughnessBase);
}

// Columns [c0, c1) from the generator state reached after c0*M draws. Only
// border pixels keep their initial roughness, so an interior column's draws
// between its first and last row are jumped over.
void drawColumns(float* roughness, std::int32_t M, std::int32_t N,
                 std::int64_t c0, std::int64_t c1, std::uint32_t state,
                 const RandJump& acrossColumn) {
  const RandJump one = RandJump::over(1);
  for (std::int64_t c = c0; c < c1; ++c) {
    float* column = roughness + c * M;
    const bool whole = c == 0 || c == N - 1 || M < 3;
    if (whole) {
      for (std::int32_t r = 0; r < M; ++r) {
        state = one.apply(state);
        column[r] = borderRoughness(drawOf(state));
      }
    } else {
      state = one.apply(state);
      column[0] = borderRoughness(drawOf(state));
      state = acrossColumn.apply(state);
      column[M - 1] = borderRoughness(drawOf(state));
    }
  }
}

}  // namespace

void initPixels(Pixel* pixels, float* roughness, std::int32_t M,
                std::int32_t N, DrawSource& draws, ThreadPool* pool) {
  if (M <= 0 || N <= 0) return;
  const std::int64_t count = std::int64_t{M} * N;
  forChunks(pool, count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) pixels[k] = Pixel{-1, 0};
  });

  auto* sequence = dynamic_cast<RandSequence*>(&draws);
  if (sequence == nullptr) {
    // Any other source: every draw in element order, on this thread.
    for (std::int64_t k = 0; k < count; ++k) roughness[k] = borderRoughness(draws.next());
    return;
  }
  const std::uint32_t start = sequence->state();
  const RandJump acrossColumn = RandJump::over(static_cast<std::uint64_t>(M) - 1);
  forChunks(pool, N, [&](std::int64_t c0, std::int64_t c1) {
    const std::uint32_t state =
        RandJump::over(static_cast<std::uint64_t>(c0) * static_cast<std::uint64_t>(M)).apply(start);
    drawColumns(roughness, M, N, c0, c1, state, acrossColumn);
  });
  sequence->discard(static_cast<std::uint64_t>(count));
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
