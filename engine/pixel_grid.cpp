// The per-element passes: initPixels and writeUnwrapped.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/grid_lines.h"
#include "internal/grid_shape.h"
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

// The rows of a column that lie inside along the rows: [first, last].
struct InsideRows {
  std::int64_t first, last;
};

inline InsideRows insideRows(const GridShape& shape) noexcept {
  if (shape.periodic(kRowAxis)) return {0, shape.rows() - 1};
  return {1, shape.rows() - 2};
}

// Whether column j (c + N*s) holds interior pixels.
inline bool interiorColumn(const GridShape& shape, std::int64_t j) noexcept {
  const std::int64_t N = shape.cols();
  return shape.insideAlong(kColumnAxis, j % N) && shape.insideAlong(kSliceAxis, j / N);
}

// Marks the valid interior pixels of columns [j0, j1) with no whole line
// through them, and writes 0 over the other interior pixels, so that the
// draws below read no stale value of the block; returns the first and last
// column marked (first > last: none).
std::pair<std::int64_t, std::int64_t> markInvalidNeighbours(const float* input, float* roughness,
                                                            const GridShape& shape,
                                                            std::int64_t j0,
                                                            std::int64_t j1) noexcept {
  const std::int64_t M = shape.rows(), N = shape.cols();
  const int lines = lineCount(shape);
  const InsideRows rows = insideRows(shape);
  std::pair<std::int64_t, std::int64_t> marked{j1, j0 - 1};
  for (std::int64_t j = j0; j < j1; ++j) {
    if (!interiorColumn(shape, j)) continue;
    const std::int64_t c = j % N, s = j / N;
    const LineEnds middle = lineEndsAt(shape, 1, c, s);
    bool any = false;
    for (std::int64_t r = rows.first; r <= rows.last; ++r) {
      const std::int64_t k = r + M * j;
      const bool seam = r == 0 || r == M - 1;
      const bool walledIn =
          isValid(input[k]) &&
          wholeLines(input, k, seam ? lineEndsAt(shape, r, c, s) : middle, lines) == 0;
      roughness[k] = walledIn ? kTakesDraw : 0.0f;
      any = any || walledIn;
    }
    if (any) marked = {std::min(marked.first, j), j};
  }
  return marked;
}

}  // namespace

bool initPixels(const float* input, Pixel* pixels, float* roughness, const GridShape& shape,
                DrawSource& draws, ThreadPool* pool, const StopRequest* stop) {
  if (shape.empty()) return false;
  std::atomic<bool> anyInvalid{false};
  forChunks(pool, shape.elementCount(), [&](std::int64_t begin, std::int64_t end) {
    constexpr std::int64_t kStep = 1 << 16;  // elements between looks at `stop`
    for (std::int64_t from = begin; from < end; from += kStep) {
      if (stopNow(stop)) return;
      const std::int64_t to = std::min(end, from + kStep);
      for (std::int64_t k = from; k < to; ++k) pixels[k] = Pixel{-1, 0};
      // The roughness block's first touch, here on every worker: the draws
      // below write a border value into every one of its pages on one thread,
      // and the system would clear each page as that thread first came to it.
      std::fill(roughness + from, roughness + to, 0.0f);
    }
    // Counted rather than searched for: a loop without an exit vectorises.
    std::uint32_t invalid = 0;
    for (std::int64_t k = begin; k < end; ++k) {
      invalid |= static_cast<std::uint32_t>(!isValidBits(std::bit_cast<std::uint32_t>(input[k])));
    }
    if (invalid != 0) anyInvalid.store(true, std::memory_order_relaxed);
  });
  const std::int64_t M = shape.rows(), columns = shape.columnCount();
  const bool interior = shape.hasInterior();
  // Interior pixels walled in by invalid ones take their draw as border
  // pixels do; the columns holding them are [firstMarked, lastMarked].
  std::int64_t firstMarked = columns, lastMarked = -1;
  if (anyInvalid.load(std::memory_order_relaxed) && interior) {
    std::mutex merge;
    forChunks(pool, columns, [&](std::int64_t begin, std::int64_t end) {
      const auto [first, last] = markInvalidNeighbours(input, roughness, shape, begin, end);
      if (first > last) return;
      std::lock_guard lock(merge);
      firstMarked = std::min(firstMarked, first);
      lastMarked = std::max(lastMarked, last);
    });
  }
  // The draws, in element order: every border pixel's and every marked
  // pixel's are taken, the rest of an interior column's are passed over (a
  // RandSequence jumps over them in O(log M) steps).
  const InsideRows rows = insideRows(shape);
  for (std::int64_t j = 0; j < columns; ++j) {
    if (stopNow(stop)) break;
    float* column = roughness + j * M;
    if (!interior || !interiorColumn(shape, j)) {
      for (std::int64_t r = 0; r < M; ++r) column[r] = borderRoughness(draws.next());
      continue;
    }
    for (std::int64_t r = 0; r < rows.first; ++r) column[r] = borderRoughness(draws.next());
    std::uint64_t passed = static_cast<std::uint64_t>(rows.last - rows.first + 1);
    if (j >= firstMarked && j <= lastMarked) {
      passed = 0;
      for (std::int64_t r = rows.first; r <= rows.last; ++r) {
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
    for (std::int64_t r = rows.last + 1; r < M; ++r) column[r] = borderRoughness(draws.next());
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
                    const GridShape& shape, bool anyInvalid, ThreadPool* pool) {
  if (shape.empty()) return;
  forChunks(pool, shape.elementCount(), [&](std::int64_t begin, std::int64_t end) {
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
