// Interior roughness from the wrapped second differences along the lines
// through each interior pixel: four in a map, thirteen in a volume.
#include <algorithm>
#include <bit>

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
                                 const LineEnds& ends, int lines, float sum,
                                 bool capLined) noexcept {
  if (isValid(v[k]) && wholeLines(v, k, ends, lines) == lines) {
    roughness[k] = capLined ? heldTo(sum, kLinedRoughnessCap) : sum;
  } else if (partialRoughness(v, k, ends, lines, roughness[k]) && capLined) {
    roughness[k] = heldTo(roughness[k], kLinedRoughnessCap);
  }
}

// The same fold as selections on the bits, which vectorise (compilers keep
// an ordered comparison of singles as a branch, for the signal it raises on
// NaN), with the same single operations and so the same bits. d lies beyond
// +-kPi when its magnitude's bits lie above kPi's and at most at infinity's
// (not NaN); its sign says which way it folds.
constexpr std::int32_t kPiBits = std::bit_cast<std::int32_t>(kPi);
constexpr std::int32_t kInfinityBits = 0x7F800000;

inline float foldSelect(float a, float b) noexcept {
  const float d = a - b;
  const auto down = std::bit_cast<std::int32_t>(d - kTwoPi);
  const auto up = std::bit_cast<std::int32_t>(d + kTwoPi);
  const auto bits = std::bit_cast<std::int32_t>(d);
  const std::int32_t magnitude = bits & 0x7FFFFFFF;
  const std::int32_t beyond =
      -static_cast<std::int32_t>((magnitude > kPiBits) & (magnitude <= kInfinityBits));
  const std::int32_t negative = bits >> 31;  // all ones for a negative d
  const std::int32_t folded = (up & negative) | (down & ~negative);
  return std::bit_cast<float>((folded & beyond) | (bits & ~beyond));
}

// The sum of the squared second differences over the lines in their fixed
// order; the bracketing is part of the result, since single addition is not
// associative.
template <int kLines>
inline float lineSum(const float* v, std::int64_t k, const std::int64_t* back,
                     const std::int64_t* ahead) noexcept {
  const auto second = [&](int l) {
    return foldSelect(v[k - back[l]], v[k]) - foldSelect(v[k], v[k + ahead[l]]);
  };
  const float first = second(0);
  const float next = second(1);
  // Every square is rounded before it is added.
  float sum = unfusedProduct(first, first) + unfusedProduct(next, next);
#pragma GCC unroll 16
  for (int l = 2; l < kLines; ++l) {
    const float difference = second(l);
    sum = sum + unfusedProduct(difference, difference);
  }
  return sum;
}

#if defined(KELTRIX_UNFUSED_PRODUCT_FOUR)
// lineSum for pixels k ... k + 3 at once: the same single operations in the
// same order in each lane (unfusedProduct's guard, an asm statement, keeps
// GCC from vectorising lineSum itself).
inline __m128 foldSelectFour(__m128 a, __m128 b) noexcept {
  const __m128 d = _mm_sub_ps(a, b);
  const __m128i down = _mm_castps_si128(_mm_sub_ps(d, _mm_set1_ps(kTwoPi)));
  const __m128i up = _mm_castps_si128(_mm_add_ps(d, _mm_set1_ps(kTwoPi)));
  const __m128i bits = _mm_castps_si128(d);
  const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i beyond =
      _mm_andnot_si128(_mm_cmpgt_epi32(magnitude, _mm_set1_epi32(kInfinityBits)),
                       _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(kPiBits)));
  const __m128i negative = _mm_srai_epi32(bits, 31);
  const __m128i folded =
      _mm_or_si128(_mm_and_si128(up, negative), _mm_andnot_si128(negative, down));
  return _mm_castsi128_ps(
      _mm_or_si128(_mm_and_si128(folded, beyond), _mm_andnot_si128(beyond, bits)));
}

template <int kLines>
inline void lineSumsFour(const float* v, std::int64_t k, const std::int64_t* back,
                         const std::int64_t* ahead, float* sums) noexcept {
  const __m128 centre = _mm_loadu_ps(v + k);
  const auto second = [&](int l) {
    return _mm_sub_ps(foldSelectFour(_mm_loadu_ps(v + k - back[l]), centre),
                      foldSelectFour(centre, _mm_loadu_ps(v + k + ahead[l])));
  };
  const __m128 first = second(0), next = second(1);
  __m128 sum = _mm_add_ps(unfusedProductFour(first, first), unfusedProductFour(next, next));
#pragma GCC unroll 16
  for (int l = 2; l < kLines; ++l) {
    const __m128 difference = second(l);
    sum = _mm_add_ps(sum, unfusedProductFour(difference, difference));
  }
  _mm_storeu_ps(sums, sum);
}
#endif

// Pixels [k0, k1) of one column, all with the same line ends: the sums of a
// stretch first, in a loop without branches, then each stored (held to
// kLinedRoughnessCap with kCapLined), or, when not finite, settled by
// notFinite.
template <int kLines, bool kCapLined>
void roughnessOfRun(const float* v, float* roughness, std::int64_t k0, std::int64_t k1,
                    const LineEnds& ends) {
  // Copies the loop can keep to itself, so that nothing it stores may change
  // them.
  std::int64_t back[kLines], ahead[kLines];
  for (int l = 0; l < kLines; ++l) {
    back[l] = ends.back[l];
    ahead[l] = ends.ahead[l];
  }
  constexpr std::int64_t kStretch = 64;
  float sums[kStretch];
  for (std::int64_t from = k0; from < k1; from += kStretch) {
    const std::int64_t n = std::min(kStretch, k1 - from);
    std::int64_t i = 0;
#if defined(KELTRIX_UNFUSED_PRODUCT_FOUR)
    for (; i + 4 <= n; i += 4) lineSumsFour<kLines>(v, from + i, back, ahead, sums + i);
#endif
    for (; i < n; ++i) sums[i] = lineSum<kLines>(v, from + i, back, ahead);
    for (std::int64_t i = 0; i < n; ++i) {
      // The lines cover the whole neighbourhood, so an invalid value in it
      // leaves the sum not finite.
      if (isValid(sums[i])) [[likely]] {
        roughness[from + i] = kCapLined ? heldTo(sums[i], kLinedRoughnessCap) : sums[i];
      } else {
        notFinite(v, roughness, from + i, ends, kLines, sums[i], kCapLined);
      }
    }
  }
}

template <int kLines, bool kCapLined>
void roughnessOfColumn(const float* v, float* roughness, const GridShape& shape,
                       std::int64_t c, std::int64_t s) {
  const std::int64_t M = shape.rows();
  const std::int64_t k0 = M * c + shape.sliceSize() * s;
  const auto run = [&](std::int64_t k1, std::int64_t k2, std::int64_t r) {
    roughnessOfRun<kLines, kCapLined>(v, roughness, k1, k2, lineEndsAt(shape, r, c, s));
  };
  // Away from the rows' seam every pixel of the column has the same ends.
  if (M >= 3) run(k0 + 1, k0 + M - 1, 1);
  if (shape.periodic(kRowAxis)) {
    run(k0, k0 + 1, 0);
    run(k0 + M - 1, k0 + M, M - 1);
  }
}

template <bool kCapLined>
void roughnessOfColumns(const float* input, float* roughness, const GridShape& shape,
                        ThreadPool* pool, const StopRequest* stop) {
  const std::int64_t N = shape.cols();
  forChunks(pool, shape.columnCount(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t j = begin; j < end; ++j) {
      if (stopNow(stop)) return;
      const std::int64_t c = j % N, s = j / N;
      if (!shape.insideAlong(kColumnAxis, c) || !shape.insideAlong(kSliceAxis, s)) continue;
      if (shape.isVolume()) {
        roughnessOfColumn<kMaxLines, kCapLined>(input, roughness, shape, c, s);
      } else {
        roughnessOfColumn<4, kCapLined>(input, roughness, shape, c, s);
      }
    }
  });
}

}  // namespace

float foldDifference(float a, float b) noexcept { return fold(a, b); }

void computeRoughness(const float* input, float* roughness, const GridShape& shape,
                      ThreadPool* pool, const StopRequest* stop, bool capLined) {
  if (!shape.hasInterior()) return;
  if (capLined) {
    roughnessOfColumns<true>(input, roughness, shape, pool, stop);
  } else {
    roughnessOfColumns<false>(input, roughness, shape, pool, stop);
  }
}

}  // namespace keltrix
