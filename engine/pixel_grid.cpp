// The per-element passes: initPixels and writeUnwrapped.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/stages.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"
#include "internal/unfused_product.h"

namespace keltrix {

namespace {

inline float borderRoughness(std::int32_t draw) noexcept {
  // At most 10032766, below 2^24: the conversion is exact.
  return static_cast<float>(draw + kBorderRoughnessBase);
}

// Stands in the roughness of a pixel that takes its draw until it has it;
// no roughness is negative.
constexpr float kTakesDraw = -1.0f;

// Marks the valid interior pixels of columns [c0, c1) with no whole line
// through them; returns the first and last column marked (first > last:
// none).
std::pair<std::int64_t, std::int64_t> markInvalidNeighbours(const float* input, float* roughness,
                                                            std::int64_t M, std::int64_t c0,
                                                            std::int64_t c1) noexcept {
  std::pair<std::int64_t, std::int64_t> marked{c1, c0 - 1};
  for (std::int64_t c = c0; c < c1; ++c) {
    bool any = false;
    for (std::int64_t r = 1; r <= M - 2; ++r) {
      const std::int64_t k = r + M * c;
      if (isValid(input[k]) && wholeLines(input, k, M) == 0) {
        roughness[k] = kTakesDraw;
        any = true;
      }
    }
    if (any) marked = {std::min(marked.first, c), c};
  }
  return marked;
}

}  // namespace

bool initPixels(const float* input, Pixel* pixels, float* roughness, std::int32_t M,
                std::int32_t N, DrawSource& draws, ThreadPool* pool,
                const StopRequest* stop) {
  if (M <= 0 || N <= 0) return false;
  std::atomic<bool> anyInvalid{false};
  forChunks(pool, std::int64_t{M} * N, [&](std::int64_t begin, std::int64_t end) {
    constexpr std::int64_t kStep = 1 << 16;  // elements between looks at `stop`
    for (std::int64_t from = begin; from < end; from += kStep) {
      if (stopNow(stop)) return;
      const std::int64_t to = std::min(end, from + kStep);
      for (std::int64_t k = from; k < to; ++k) pixels[k] = Pixel{-1, 0};
    }
    // Counted rather than searched for: a loop without an exit vectorises.
    std::uint32_t invalid = 0;
    for (std::int64_t k = begin; k < end; ++k) {
      invalid |= static_cast<std::uint32_t>(!isValidBits(std::bit_cast<std::uint32_t>(input[k])));
    }
    if (invalid != 0) anyInvalid.store(true, std::memory_order_relaxed);
  });
  // Interior pixels walled in by invalid ones take their draw as border
  // pixels do; the columns holding them are [firstMarked, lastMarked].
  std::int64_t firstMarked = N, lastMarked = -1;
  if (anyInvalid.load(std::memory_order_relaxed) && M >= 3 && N >= 3) {
    std::mutex merge;
    forChunks(pool, N - 2, [&](std::int64_t begin, std::int64_t end) {
      const auto [first, last] = markInvalidNeighbours(input, roughness, M, begin + 1, end + 1);
      if (first > last) return;
      std::lock_guard lock(merge);
      firstMarked = std::min(firstMarked, first);
      lastMarked = std::max(lastMarked, last);
    });
  }
  // The draws, in element order: every border pixel's and every marked
  // pixel's are taken, the rest of an interior column's are passed over (a
  // RandSequence jumps over them in O(log M) steps).
  for (std::int64_t c = 0; c < N; ++c) {
    if (stopNow(stop)) break;
    float* column = roughness + c * M;
    if (c == 0 || c == N - 1 || M < 3) {
      for (std::int32_t r = 0; r < M; ++r) column[r] = borderRoughness(draws.next());
      continue;
    }
    column[0] = borderRoughness(draws.next());
    std::uint64_t passed = static_cast<std::uint64_t>(M) - 2;
    if (c >= firstMarked && c <= lastMarked) {
      passed = 0;
      for (std::int32_t r = 1; r <= M - 2; ++r) {
        if (column[r] != kTakesDraw) {
          ++passed;
          continue;
        }
        draws.skip(passed);
        passed = 0;
        column[r] = borderRoughness(draws.next());
      }
    }
    draws.skip(passed);
    column[M - 1] = borderRoughness(draws.next());
  }
  return anyInvalid.load(std::memory_order_relaxed);
}

float applyCycles(float phase, std::int32_t cycles) noexcept {
  const float shift = unfusedProduct(static_cast<float>(cycles), kTwoPi);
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
                    std::int32_t M, std::int32_t N, bool anyInvalid, ThreadPool* pool) {
  if (M <= 0 || N <= 0) return;
  forChunks(pool, std::int64_t{M} * N, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) {
      const std::int32_t cycles = cyclesOf(pixels, static_cast<std::int32_t>(k));
      // Even cycles 0 adds: a negative zero comes back positive.
      output[k] = applyCycles(input[k], cycles);
    }
    if (!anyInvalid) return;
    // An invalid pixel is never joined and comes back as its bits, so that
    // even a signalling NaN stays as it is. A pass of its own, as a copy:
    // merged with the addition above, a compiler may turn it into adding 0.
    for (std::int64_t k = begin; k < end; ++k) {
      std::uint32_t bits;
      std::memcpy(&bits, &input[k], sizeof bits);
      if (!isValidBits(bits)) std::memcpy(&output[k], &bits, sizeof bits);
    }
  });
}

}  // namespace keltrix
