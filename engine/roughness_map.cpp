// Interior roughness from the wrapped second differences along the lines
// through each interior pixel: four in a map, thirteen in a volume.
#include "internal/grid_lines.h"
#include "internal/stages.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"
#include "internal/unfused_product.h"

namespace keltrix {

namespace {

inline float fold(float a, float b) noexcept {
  const float d = a - b;
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
}

// The wrapped second difference along line l through k.
inline float secondDifference(const float* v, std::int64_t k, const LineEnds& ends,
                              int l) noexcept {
  return fold(v[k - ends.back[l]], v[k]) - fold(v[k], v[k + ends.ahead[l]]);
}

// A valid pixel with an invalid neighbour: the squares of its whole lines,
// summed in the usual order, scaled up to all `lines`. False when no line is
// whole (the pixel keeps the roughness it drew) or the pixel is invalid.
bool partialRoughness(const float* v, std::int64_t k, const LineEnds& ends, int lines,
                      float& roughness) noexcept {
  if (!isValid(v[k])) return false;
  float sum = 0.0f;
  int whole = 0;
  for (int l = 0; l < lines; ++l) {
    if (!isValid(v[k - ends.back[l]]) || !isValid(v[k + ends.ahead[l]])) continue;
    const float difference = secondDifference(v, k, ends, l);
    sum = sum + unfusedProduct(difference, difference);
    ++whole;
  }
  if (whole == 0) return false;
  roughness = (sum * static_cast<float>(lines)) / static_cast<float>(whole);
  return true;
}

// A sum that is not finite: from an invalid neighbour, or from huge values.
[[gnu::noinline]] void notFinite(const float* v, float* roughness, std::int64_t k,
                                 const LineEnds& ends, int lines, float sum) noexcept {
  if (isValid(v[k]) && wholeLines(v, k, ends, lines) == lines) {
    roughness[k] = sum;
  } else {
    partialRoughness(v, k, ends, lines, roughness[k]);
  }
}

// Pixels [k0, k1) of one column, all with the same line ends. The sum runs
// over the lines in their fixed order; the bracketing is part of the result,
// since single addition is not associative.
template <int kLines>
void roughnessOfRun(const float* v, float* roughness, std::int64_t k0, std::int64_t k1,
                    const LineEnds& ends) {
  for (std::int64_t k = k0; k < k1; ++k) {
    const float first = secondDifference(v, k, ends, 0);
    const float second = secondDifference(v, k, ends, 1);
    // Every square is rounded before it is added.
    float sum = unfusedProduct(first, first) + unfusedProduct(second, second);
    for (int l = 2; l < kLines; ++l) {
      const float difference = secondDifference(v, k, ends, l);
      sum = sum + unfusedProduct(difference, difference);
    }
    // The lines cover the whole neighbourhood, so an invalid value in it
    // leaves the sum not finite.
    if (isValid(sum)) [[likely]] {
      roughness[k] = sum;
    } else {
      notFinite(v, roughness, k, ends, kLines, sum);
    }
  }
}

template <int kLines>
void roughnessOfColumn(const float* v, float* roughness, const GridShape& shape,
                       std::int64_t c, std::int64_t s) {
  const std::int64_t M = shape.rows();
  const std::int64_t k0 = M * c + shape.sliceSize() * s;
  // Away from the rows' seam every pixel of the column has the same ends.
  if (M >= 3) roughnessOfRun<kLines>(v, roughness, k0 + 1, k0 + M - 1, lineEndsAt(shape, 1, c, s));
  if (shape.periodic(kRowAxis)) {
    roughnessOfRun<kLines>(v, roughness, k0, k0 + 1, lineEndsAt(shape, 0, c, s));
    roughnessOfRun<kLines>(v, roughness, k0 + M - 1, k0 + M, lineEndsAt(shape, M - 1, c, s));
  }
}

}  // namespace

float foldDifference(float a, float b) noexcept { return fold(a, b); }

void computeRoughness(const float* input, float* roughness, const GridShape& shape,
                      ThreadPool* pool, const StopRequest* stop) {
  if (!shape.hasInterior()) return;
  const std::int64_t N = shape.cols();
  forChunks(pool, shape.columnCount(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t j = begin; j < end; ++j) {
      if (stopNow(stop)) return;
      const std::int64_t c = j % N, s = j / N;
      if (!shape.insideAlong(kColumnAxis, c) || !shape.insideAlong(kSliceAxis, s)) continue;
      if (shape.isVolume()) {
        roughnessOfColumn<kMaxLines>(input, roughness, shape, c, s);
      } else {
        roughnessOfColumn<4>(input, roughness, shape, c, s);
      }
    }
  });
}

}  // namespace keltrix
