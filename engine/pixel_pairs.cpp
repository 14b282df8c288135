// The pair array: all down pairs, then all across pairs, keyed for ordering.
#include <bit>

#include "internal/grid_shape.h"
#include "internal/stages.h"
#include "internal/thread_pool.h"

namespace keltrix {

std::int32_t cycleStepOf(float difference) noexcept {
  if (difference > kPi) return -1;
  if (difference < -kPi) return 1;
  return 0;
}

std::uint32_t pairKey(float firstRoughness, float secondRoughness) noexcept {
  const float key = firstRoughness + secondRoughness;
  // Roughness is a sum of squares or a border value, so a key is +0, positive,
  // +infinity or NaN: the bits of the first three ascend with the value.
  if (key != key) return 0x7F800000u;  // NaN orders as +infinity
  return std::bit_cast<std::uint32_t>(key);
}

PairLayout::PairLayout(std::int32_t M, std::int32_t N) noexcept
    : M_(M), downCount_(static_cast<std::int32_t>(GridShape(M, N).downPairCount())) {
  if (M < 2) return;  // no down pairs
  // For 31-bit positions n and d = M - 1 with l = ceil(log2 d), the column
  // n / d is (n * m) >> (31 + l) exactly when m = ceil(2^(31 + l) / d); the
  // product stays below 2^63.
  const auto d = static_cast<std::uint64_t>(M - 1);
  const int l = static_cast<int>(std::bit_width(d - 1));
  shift_ = 31 + l;
  multiplier_ = ((std::uint64_t{1} << shift_) + d - 1) / d;
}

void buildDownPairs(const float* input, const float* roughness,
                    PixelPair* pairs, std::int32_t M, std::int32_t N,
                    ThreadPool* pool) {
  if (M < 2 || N <= 0) return;
  forChunks(pool, N, [&](std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) {
      const std::int64_t start = c * (M - 1);
      const std::int64_t base = c * M;
      for (std::int32_t r = 0; r <= M - 2; ++r) {
        const std::int64_t k = base + r;
        pairs[start + r] = PixelPair::make(pairKey(roughness[k], roughness[k + 1]),
                                           static_cast<std::int32_t>(start + r),
                                           cycleStepOf(input[k] - input[k + 1]));
      }
    }
  });
}

void buildAcrossPairs(const float* input, const float* roughness,
                      PixelPair* pairs, std::int32_t M, std::int32_t N,
                      ThreadPool* pool) {
  if (N <= 1 || M <= 0) return;
  const std::int64_t downCount = GridShape(M, N).downPairCount();
  forChunks(pool, N - 1, [&](std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) {
      const std::int64_t base = c * M;
      for (std::int32_t r = 0; r < M; ++r) {
        const std::int64_t k = base + r;
        pairs[downCount + k] = PixelPair::make(pairKey(roughness[k], roughness[k + M]),
                                               static_cast<std::int32_t>(downCount + k),
                                               cycleStepOf(input[k] - input[k + M]));
      }
    }
  });
}

}  // namespace keltrix
