// The stages behind unwrapPhaseMap, in the order the driver runs them. Each
// takes M and N (not counts), is defined for maps within the limits, and
// splits its work over `pool` when one is given (null: the calling thread
// alone). Given a `stop` request, a stage returns early, its work unfinished,
// once it sees it (per column, per range of the ordering, every few
// thousand visits).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "phase_unwrap.h"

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

// The four lines through an interior pixel k of a map of M rows, in the
// order their roughness terms are summed: along the row, the column, the
// diagonal and the anti-diagonal. Line d runs k - d, k, k + d; it is whole
// when both its ends are valid. The four lines cover the 3 x 3
// neighbourhood, every neighbour being the end of one of them.
inline std::array<std::int64_t, 4> linesThrough(std::int64_t M) noexcept {
  return {M, 1, M + 1, M - 1};
}

inline bool lineWhole(const float* values, std::int64_t k, std::int64_t d) noexcept {
  return isValid(values[k - d]) && isValid(values[k + d]);
}

// Whole lines through interior pixel k.
inline int wholeLines(const float* values, std::int64_t k, std::int64_t M) noexcept {
  int whole = 0;
  for (std::int64_t d : linesThrough(M)) whole += lineWhole(values, k, d);
  return whole;
}

// Whether the 3 x 3 neighbourhood of interior pixel k is all valid.
inline bool neighbourhoodValid(const float* values, std::int64_t k, std::int64_t M) noexcept {
  return isValid(values[k]) && wholeLines(values, k, M) == 4;
}

// Every pixel a group of its own; kBorderRoughnessBase plus the element's
// draw as the roughness of every border pixel and of every valid interior
// pixel with no whole line through it. One draw per element, in element
// order: the other draws, whose roughness computeRoughness writes or which
// no pair reads, are skipped over. Returns whether the map holds an invalid
// pixel.
bool initPixels(const float* input, Pixel* pixels, float* roughness, std::int32_t M,
                std::int32_t N, DrawSource& draws, ThreadPool* pool = nullptr,
                const StopRequest* stop = nullptr);

// a - b folded once towards [-kPi, kPi] (strict tests: exactly +-kPi stays).
float foldDifference(float a, float b) noexcept;

// Interior pixels whose 3 x 3 neighbourhood is valid get the sum of four
// squared wrapped second differences:
// ((row^2 + column^2) + diagonal^2) + anti-diagonal^2.
// A valid interior pixel with an invalid neighbour gets the sum of the
// squares of its whole lines only, in the same order and from 0, scaled up to
// four lines: (sum * 4) / lines. With no whole line it keeps its border
// roughness. Invalid pixels are left as they are.
void computeRoughness(const float* input, float* roughness, std::int32_t M,
                      std::int32_t N, ThreadPool* pool = nullptr,
                      const StopRequest* stop = nullptr);

// -1 when d > kPi, +1 when d < -kPi, else 0 (NaN included).
std::int32_t cycleStepOf(float difference) noexcept;

// The key bits of a pair from its two roughness values.
std::uint32_t pairKey(float firstRoughness, float secondRoughness) noexcept;

// Positions 0 ... N*(M-1)-1: pixel k with k+1, column by column.
void buildDownPairs(const float* input, const float* roughness,
                    PixelPair* pairs, std::int32_t M, std::int32_t N,
                    ThreadPool* pool = nullptr, const StopRequest* stop = nullptr);

// Positions N*(M-1) ... P-1: pixel k with k+M, boundary by boundary.
void buildAcrossPairs(const float* input, const float* roughness,
                      PixelPair* pairs, std::int32_t M, std::int32_t N,
                      ThreadPool* pool = nullptr, const StopRequest* stop = nullptr);

// For a map with invalid pixels: the down pairs, then the across pairs, of
// those that touch no invalid pixel, in storage order from the start of the
// array (each keeps its storage position). `scratch` holds one count per
// worker of `pool` and one more. Returns how many were built.
std::int64_t buildValidPairs(const float* input, const float* roughness, PixelPair* pairs,
                             std::int32_t M, std::int32_t N, std::int64_t* scratch,
                             ThreadPool* pool = nullptr, const StopRequest* stop = nullptr);

// The two pixels of a pair.
struct PairPixels {
  std::int32_t first;
  std::int32_t second;
};

// Finds the pixels of a pair from its position in an M x N map (M, N >= 1),
// with a multiplication in place of the division by M - 1.
class PairLayout {
 public:
  PairLayout(std::int32_t M, std::int32_t N) noexcept;
  PairPixels operator()(std::int32_t position) const noexcept {
    if (position >= downCount_) {
      const std::int32_t k = position - downCount_;
      return {k, k + M_};
    }
    const auto column = static_cast<std::int32_t>(
        (static_cast<std::uint64_t>(position) * multiplier_) >> shift_);
    const std::int32_t k = position + column;
    return {k, k + 1};
  }

 private:
  std::int32_t M_;
  std::int32_t downCount_;
  std::uint64_t multiplier_ = 0;
  int shift_ = 0;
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
void joinGroups(Pixel* pixels, const PixelPair* pairs, std::int32_t count, std::int32_t M,
                std::int32_t N, SortedPrefix* prefix = nullptr);

// Visits pairs[0 ... count - 1] in order, as joinGroups does.
void joinPairs(Pixel* pixels, const PixelPair* pairs, std::int64_t count,
               const PairLayout& layout) noexcept;

// A pixel's multiples of 2*pi, from its path to the leader.
std::int32_t cyclesOf(const Pixel* pixels, std::int32_t k) noexcept;

// phase + cycles * 2*pi as single(cycles) * kTwoPi + phase, rounded after
// each operation.
float applyCycles(float phase, std::int32_t cycles) noexcept;

// Writes every pixel's unwrapped value to the output; on a map with invalid
// pixels, every invalid pixel's value as it came in, bit for bit.
void writeUnwrapped(const float* input, const Pixel* pixels, float* output,
                    std::int32_t M, std::int32_t N, bool anyInvalid,
                    ThreadPool* pool = nullptr);

}  // namespace keltrix
