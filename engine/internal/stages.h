// The stages behind unwrapPhaseMap, in the order the driver runs them. Each
// takes M and N (not counts), is defined for maps within the limits, and
// splits its work over `pool` when one is given (null: the calling thread
// alone).
#pragma once

#include <cstddef>
#include <cstdint>

#include "phase_unwrap.h"

namespace keltrix {

class ThreadPool;
class SortedPrefix;

// Every pixel a group of its own; every border roughness kBorderRoughnessBase
// plus its element's draw. One draw per element, in element order: the
// interior draws, whose roughness computeRoughness writes, are skipped over.
void initPixels(Pixel* pixels, float* roughness, std::int32_t M,
                std::int32_t N, DrawSource& draws, ThreadPool* pool = nullptr);

// a - b folded once towards [-kPi, kPi] (strict tests: exactly +-kPi stays).
float foldDifference(float a, float b) noexcept;

// Interior pixels get the sum of four squared wrapped second differences:
// ((row^2 + column^2) + diagonal^2) + anti-diagonal^2.
void computeRoughness(const float* input, float* roughness, std::int32_t M,
                      std::int32_t N, ThreadPool* pool = nullptr);

// -1 when d > kPi, +1 when d < -kPi, else 0 (NaN included).
std::int32_t cycleStepOf(float difference) noexcept;

// The key bits of a pair from its two roughness values.
std::uint32_t pairKey(float firstRoughness, float secondRoughness) noexcept;

// Positions 0 ... N*(M-1)-1: pixel k with k+1, column by column.
void buildDownPairs(const float* input, const float* roughness,
                    PixelPair* pairs, std::int32_t M, std::int32_t N,
                    ThreadPool* pool = nullptr);

// Positions N*(M-1) ... P-1: pixel k with k+M, boundary by boundary.
void buildAcrossPairs(const float* input, const float* roughness,
                      PixelPair* pairs, std::int32_t M, std::int32_t N,
                      ThreadPool* pool = nullptr);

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

// Visits the P pairs in array order, joining groups and fixing the counts
// between them. With `prefix`, each pair is visited once it is final.
void joinGroups(Pixel* pixels, const PixelPair* pairs, std::int32_t M,
                std::int32_t N, SortedPrefix* prefix = nullptr);

// A pixel's multiples of 2*pi, from its path to the leader.
std::int32_t cyclesOf(const Pixel* pixels, std::int32_t k) noexcept;

// phase + cycles * 2*pi as single(cycles) * kTwoPi + phase, rounded after
// each operation.
float applyCycles(float phase, std::int32_t cycles) noexcept;

// Writes every pixel's unwrapped value to the output.
void writeUnwrapped(const float* input, const Pixel* pixels, float* output,
                    std::int32_t M, std::int32_t N,
                    ThreadPool* pool = nullptr);

}  // namespace keltrix
