// The pair array: all down pairs, then all across pairs, keyed for ordering.
// On a map with invalid pixels the pairs that touch one are left out and the
// others close up, in the same order.
#include <bit>

#include "internal/grid_shape.h"
#include "internal/stages.h"
#include "internal/stop_request.h"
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

namespace {

// The pair of pixels a and b stored at `position`.
inline PixelPair pairOf(const float* input, const float* roughness, std::int64_t a,
                        std::int64_t b, std::int64_t position) noexcept {
  return PixelPair::make(pairKey(roughness[a], roughness[b]),
                         static_cast<std::int32_t>(position),
                         cycleStepOf(input[a] - input[b]));
}

// Calls pair(k, k + 1, position) for the down pairs of columns [c0, c1), in
// storage order.
template <typename Pair>
void downPairsOf(std::int64_t M, std::int64_t c0, std::int64_t c1, Pair&& pair) {
  for (std::int64_t c = c0; c < c1; ++c) {
    for (std::int64_t r = 0; r <= M - 2; ++r) pair(r + M * c, r + M * c + 1, c * (M - 1) + r);
  }
}

// Calls pair(k, k + M, position) for the across pairs of the boundaries
// [c0, c1) (boundary c lies between columns c and c + 1), in storage order.
template <typename Pair>
void acrossPairsOf(std::int64_t M, std::int64_t downCount, std::int64_t c0, std::int64_t c1,
                   Pair&& pair) {
  for (std::int64_t k = c0 * M; k < c1 * M; ++k) pair(k, k + M, downCount + k);
}

// Places the valid pairs of columns or boundaries [0, count) in order from
// `start`: each worker counts its chunk's pairs first, so that it knows
// where its own go. Returns the place after the last.
template <typename PairsOf>
std::int64_t placeValidPairs(const float* input, const float* roughness, PixelPair* pairs,
                             std::int64_t count, std::int64_t start, std::int64_t* scratch,
                             ThreadPool* pool, PairsOf pairsOf) {
  const auto valid = [&](std::int64_t a, std::int64_t b) {
    return isValid(input[a]) && isValid(input[b]);
  };
  forNumberedChunks(pool, count, [&](int worker, std::int64_t c0, std::int64_t c1) {
    std::int64_t n = 0;
    pairsOf(c0, c1, [&](std::int64_t a, std::int64_t b, std::int64_t) { n += valid(a, b); });
    scratch[worker] = n;
  });
  std::int64_t place = start;
  for (int w = 0; w < workersOf(pool); ++w) {
    const std::int64_t mine = scratch[w];
    scratch[w] = place;
    place += mine;
  }
  forNumberedChunks(pool, count, [&](int worker, std::int64_t c0, std::int64_t c1) {
    std::int64_t at = scratch[worker];
    pairsOf(c0, c1, [&](std::int64_t a, std::int64_t b, std::int64_t position) {
      if (valid(a, b)) pairs[at++] = pairOf(input, roughness, a, b, position);
    });
  });
  return place;
}

}  // namespace

void buildDownPairs(const float* input, const float* roughness,
                    PixelPair* pairs, std::int32_t M, std::int32_t N,
                    ThreadPool* pool, const StopRequest* stop) {
  if (M < 2 || N <= 0) return;
  forChunks(pool, N, [&](std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) {
      if (stopNow(stop)) return;
      downPairsOf(M, c, c + 1, [&](std::int64_t a, std::int64_t b, std::int64_t position) {
        pairs[position] = pairOf(input, roughness, a, b, position);
      });
    }
  });
}

void buildAcrossPairs(const float* input, const float* roughness,
                      PixelPair* pairs, std::int32_t M, std::int32_t N,
                      ThreadPool* pool, const StopRequest* stop) {
  if (N <= 1 || M <= 0) return;
  const std::int64_t downCount = GridShape(M, N).downPairCount();
  forChunks(pool, N - 1, [&](std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) {
      if (stopNow(stop)) return;
      acrossPairsOf(M, downCount, c, c + 1, [&](std::int64_t a, std::int64_t b, std::int64_t position) {
        pairs[position] = pairOf(input, roughness, a, b, position);
      });
    }
  });
}

std::int64_t buildValidPairs(const float* input, const float* roughness, PixelPair* pairs,
                             std::int32_t M, std::int32_t N, std::int64_t* scratch,
                             ThreadPool* pool, const StopRequest* stop) {
  const GridShape shape(M, N);
  if (shape.empty() || stopNow(stop)) return 0;
  const std::int64_t down = placeValidPairs(
      input, roughness, pairs, N, 0, scratch, pool,
      [&](std::int64_t c0, std::int64_t c1, auto&& pair) { downPairsOf(M, c0, c1, pair); });
  const std::int64_t downCount = shape.downPairCount();
  if (stopNow(stop)) return down;
  return placeValidPairs(
      input, roughness, pairs, N - 1, down, scratch, pool,
      [&](std::int64_t c0, std::int64_t c1, auto&& pair) {
        acrossPairsOf(M, downCount, c0, c1, pair);
      });
}

}  // namespace keltrix
