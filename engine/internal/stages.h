// The stages behind unwrapPhaseMap and unwrapPhaseVolume, in the order the
// driver runs them. Each takes the grid's shape (not counts), is defined for
// grids within the limits whose periodic axes are valid, and splits its work
// over `pool` when one is given (null: the calling thread alone). Given a
// `stop` request, a stage returns early, its work unfinished, once it sees it
// (per column, per range of the ordering, every few thousand visits).
// "Pixel" stands for an element of a map or a volume alike.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "internal/grid_lines.h"
#include "internal/grid_shape.h"
#include "internal/quality_keys.h"
#include "internal/records.h"
#include "keltrix/phase_unwrap.h"

namespace keltrix {

class ThreadPool;
class SortedPrefix;
class StopRequest;

// A pixel is invalid when its value is not finite. It is never joined, no
// pair that touches it is ordered, and it comes back as it came in.
inline bool isValid(float value) noexcept { return std::isfinite(value); }

// The same test on the value's bits: not all of the exponent's bits set.
inline bool isValidBits(std::uint32_t bits) noexcept {
  return (bits & 0x7F800000u) != 0x7F800000u;
}

// Lines through interior element k whose two ends are valid, of the first
// `lines` of `ends`.
inline int wholeLines(const float* values, std::int64_t k, const LineEnds& ends,
                      int lines) noexcept {
  int whole = 0;
  for (int l = 0; l < lines; ++l) {
    whole += isValid(values[k - ends.back[l]]) && isValid(values[k + ends.ahead[l]]);
  }
  return whole;
}

// Every pixel a group of its own; kBorderRoughnessBase plus the element's
// draw as the roughness of every border pixel (one on a face of the grid)
// and of every valid interior pixel with no whole line through it. One draw
// per element, in element order: the other draws, whose roughness
// computeRoughness writes or which no pair reads, are skipped over. Returns
// whether the grid holds an invalid pixel.
bool initPixels(const float* input, Pixel* pixels, float* roughness, const GridShape& shape,
                DrawSource& draws, ThreadPool* pool = nullptr, const StopRequest* stop = nullptr);

// a - b folded once towards [-kPi, kPi] (strict tests: exactly +-kPi stays).
float foldDifference(float a, float b) noexcept;

// Interior pixels whose neighbourhood (3 x 3, or 3 x 3 x 3 in a volume,
// through the seams of periodic axes) is valid get the sum of the squared
// wrapped second differences along their lines (kLineSteps), added one by
// one in that order: for a map ((row^2 + column^2) + diagonal^2) +
// anti-diagonal^2, for a volume the same four and then the other nine. A
// valid interior pixel with an invalid neighbour gets the sum of the squares
// of its whole lines only, in the same order and from 0, scaled up to all
// lines: (sum * 4) / whole for a map, (sum * 13) / whole for a volume. With
// no whole line it keeps its border roughness. Invalid pixels are left as
// they are. With `capLined` (a call with a quality map) every roughness it
// writes is held to at most kLinedRoughnessCap, NaN included.
void computeRoughness(const float* input, float* roughness, const GridShape& shape,
                      ThreadPool* pool = nullptr, const StopRequest* stop = nullptr,
                      bool capLined = false);

// -1 when d > kPi, +1 when d < -kPi, else 0 (NaN included). Inline, as the
// pair builders' loops call it and pairKey once per pair.
inline std::int32_t cycleStepOf(float difference) noexcept {
  return static_cast<std::int32_t>(difference < -kPi) -
         static_cast<std::int32_t>(difference > kPi);
}

// The key bits of a pair from its two roughness values. Roughness is a sum of
// squares or a border value, so a key is +0, positive, +infinity or NaN: the
// bits of the first three ascend with the value, and NaN orders as +infinity.
inline std::uint32_t pairKey(float firstRoughness, float secondRoughness) noexcept {
  const float key = firstRoughness + secondRoughness;
  const auto bits = std::bit_cast<std::uint32_t>(key);
  return key == key ? bits : 0x7F800000u;
}

// Each writes its kind of pairs at their storage positions (grid_shape.h),
// keyed by pairKey, or with `keys` guided by a quality map by qualityKey
// where both pixels are lined (roughness below kLinedBelow):
// the down pairs (k with k + 1),
void buildDownPairs(const float* input, const float* roughness, PixelPair* pairs,
                    const GridShape& shape, ThreadPool* pool = nullptr,
                    const StopRequest* stop = nullptr, const QualityKeys& keys = {});
// the across pairs (k with k + M),
void buildAcrossPairs(const float* input, const float* roughness, PixelPair* pairs,
                      const GridShape& shape, ThreadPool* pool = nullptr,
                      const StopRequest* stop = nullptr, const QualityKeys& keys = {});
// the slice pairs (k with k + M*N),
void buildSlicePairs(const float* input, const float* roughness, PixelPair* pairs,
                     const GridShape& shape, ThreadPool* pool = nullptr,
                     const StopRequest* stop = nullptr, const QualityKeys& keys = {});
// and the seam pairs of the periodic axes.
void buildSeamPairs(const float* input, const float* roughness, PixelPair* pairs,
                    const GridShape& shape, ThreadPool* pool = nullptr,
                    const StopRequest* stop = nullptr, const QualityKeys& keys = {});

// For a grid with invalid pixels: of the pairs that touch no invalid pixel,
// those of every kind in storage order, from the start of the array (each
// keeps its storage position), keyed as above. `scratch` holds one count per
// worker of `pool` and one more. Returns how many were built.
std::int64_t buildValidPairs(const float* input, const float* roughness, PixelPair* pairs,
                             const GridShape& shape, std::int64_t* scratch,
                             ThreadPool* pool = nullptr, const StopRequest* stop = nullptr,
                             const QualityKeys& keys = {});

// The two pixels of a pair.
struct PairPixels {
  std::int32_t first;
  std::int32_t second;
};

// n / d for every 31-bit n and a fixed d >= 1, as a multiplication: with
// l = ceil(log2 d) and m = ceil(2^(31 + l) / d), n / d is (n * m) >> (31 + l)
// exactly, and the product stays below 2^63.
class DivisionBy {
 public:
  constexpr DivisionBy() noexcept = default;
  explicit DivisionBy(std::uint64_t d) noexcept;
  std::int32_t operator()(std::int32_t n) const noexcept {
    return static_cast<std::int32_t>((static_cast<std::uint64_t>(n) * multiplier_) >> shift_);
  }

 private:
  std::uint64_t multiplier_ = 0;
  int shift_ = 0;
};

// Finds the pixels of a pair from its position (grid_shape.h), with
// multiplications in place of divisions.
class PairLayout {
 public:
  explicit PairLayout(const GridShape& shape) noexcept;
  PairLayout(std::int32_t M, std::int32_t N) noexcept : PairLayout(GridShape(M, N)) {}

  PairPixels operator()(std::int32_t position) const noexcept {
    if (position < acrossStart_) {
      const std::int32_t k = position + columnOf_(position);
      return {k, k + 1};
    }
    if (position < sliceStart_) {
      std::int32_t k = position - acrossStart_;
      // A map has one slice: no division at all (the same every time, so
      // the test costs next to nothing).
      if (K_ > 1) k += M_ * sliceOf_(k);
      return {k, k + M_};
    }
    if (position < seamStart_) {
      const std::int32_t k = position - sliceStart_;
      return {k, k + sliceSize_};
    }
    return seamPixels(position);
  }

 private:
  PairPixels seamPixels(std::int32_t position) const noexcept;

  std::int32_t M_ = 0;
  std::int32_t N_ = 0;
  std::int32_t K_ = 0;
  std::int32_t sliceSize_ = 0;
  std::int32_t acrossStart_ = 0;
  std::int32_t sliceStart_ = 0;
  std::int32_t seamStart_ = 0;
  std::array<std::int32_t, 3> seamStarts_{};
  DivisionBy columnOf_;  // a down pair's column: by M - 1
  DivisionBy sliceOf_;   // an across pair's slice: by M * (N - 1)
};

// Orders pairs[first ... last] (both included; empty when last < first) by
// ascending key with the engine's own quicksort rules, whose exact
// arrangement (equal keys and early-finished ranges included) decides the
// result (pair_ordering.cpp).
void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last,
               ThreadPool* pool = nullptr);

// Visits the `count` pairs in array order, joining groups and fixing the
// counts between them. With `prefix`, each pair is visited once it is final,
// and the visits stop early on prefix->stop().
void joinGroups(Pixel* pixels, const PixelPair* pairs, std::int32_t count,
                const GridShape& shape, SortedPrefix* prefix = nullptr);

// Visits pairs[0 ... count - 1] in order, as joinGroups does.
void joinPairs(Pixel* pixels, const PixelPair* pairs, std::int64_t count,
               const PairLayout& layout) noexcept;

// A pixel's multiples of 2*pi, from its path to the leader.
std::int32_t cyclesOf(const Pixel* pixels, std::int32_t k) noexcept;

// phase + cycles * 2*pi as single(cycles) * kTwoPi + phase, rounded after
// each operation.
float applyCycles(float phase, std::int32_t cycles) noexcept;

// Writes every pixel's unwrapped value to the output; on a grid with invalid
// pixels, every invalid pixel's value as it came in, bit for bit.
void writeUnwrapped(const float* input, const Pixel* pixels, float* output,
                    const GridShape& shape, bool anyInvalid, ThreadPool* pool = nullptr);

}  // namespace keltrix
