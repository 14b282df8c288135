// The caller's quality map, looked over before the first draw: its largest
// value at a valid pixel, or the refusal of the first value that cannot be
// one.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "internal/quality_keys.h"
#include "internal/stages.h"
#include "internal/thread_pool.h"

namespace keltrix {

namespace {

// Finite and not below 0 (-0 included); NaN is neither.
inline bool usable(float q) noexcept { return q >= 0.0f && q <= 3.40282347e38f; }

std::string valueText(float q) {
  if (std::isnan(q)) return "NaN";
  if (std::isinf(q)) return q > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(q));
  return text;
}

[[noreturn]] void refuse(const float* quality, const GridShape& shape, std::int64_t k) {
  const std::int64_t M = shape.rows(), N = shape.cols();
  std::string where = "row " + std::to_string(k % M) + ", column " + std::to_string(k / M % N);
  if (shape.isVolume()) where += ", slice " + std::to_string(k / (M * N));
  throw UnwrapError(UnwrapErrc::invalidQuality,
                    "the quality map holds " + valueText(quality[k]) + " at " + where +
                        " (counting from 0), where the phase is valid: quality values must be "
                        "finite and 0 or more there (larger = more reliable)",
                    k);
}

}  // namespace

float largestQuality(const float* input, const float* quality, const GridShape& shape,
                     ThreadPool* pool) {
  std::mutex merge;
  float largest = 0.0f;
  std::int64_t firstBad = shape.elementCount();
  forChunks(pool, shape.elementCount(), [&](std::int64_t begin, std::int64_t end) {
    float most = 0.0f;
    bool bad = false;
    // Without an exit, so that it vectorises; a chunk with a bad value is
    // looked over again for the first.
    for (std::int64_t k = begin; k < end; ++k) {
      const bool valid = isValidBits(std::bit_cast<std::uint32_t>(input[k]));
      const float q = quality[k];
      bad |= valid & !usable(q);
      most = valid && q > most ? q : most;
    }
    std::int64_t first = begin;
    if (bad) {
      while (!(isValid(input[first]) && !usable(quality[first]))) ++first;
    }
    std::lock_guard lock(merge);
    largest = std::max(largest, most);
    if (bad) firstBad = std::min(firstBad, first);
  });
  if (firstBad < shape.elementCount()) refuse(quality, shape, firstBad);
  return largest;
}

}  // namespace keltrix
