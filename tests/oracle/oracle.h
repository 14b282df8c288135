// The plain implementation of the unwrapping rules: single-threaded, written
// for clarity and not for speed, with the records of the reference design
// (a Pixel per element with pointer links, a PixelPair per pair, whole
// records moved by the sort). The engine must give its results bit for bit.
//
// Invalid pixels: a pixel whose value is not finite is invalid. It is never
// joined and comes back as it came in; no pair that touches it is built, so
// each connected region of valid pixels is unwrapped on its own. A valid
// interior pixel with an invalid neighbour takes its roughness from the
// lines through it whose ends are valid, scaled up to four lines, or, with
// no such line, keeps the border roughness (kBorderRoughnessBase plus its
// own draw).
#pragma once

#include <cstddef>
#include <cstdint>

#include "draws.h"

namespace keltrix::oracle {

inline constexpr float kPi = 3.14159274f;
inline constexpr float kTwoPi = 6.28318548f;
inline constexpr std::int32_t kBorderRoughnessBase = 9999999;

struct Pixel {
  std::int32_t cycles;
  std::int32_t groupSize;
  float phase;
  float roughness;
  std::int32_t tag;
  std::int32_t mark;
  Pixel* leader;
  Pixel* tail;
  Pixel* follower;
};

struct PixelPair {
  float key;
  Pixel* first;
  Pixel* second;
  std::int32_t cycleStep;
};

void initPixels(const float* input, Pixel* pixels, std::int32_t M,
                std::int32_t N, DrawSource& draws);
float foldDifference(float a, float b);
void computeRoughness(const float* input, Pixel* pixels, std::int32_t M,
                      std::int32_t N);
std::int32_t cycleStepOf(float difference);
// Pairs that touch an invalid (non-finite) pixel are left out; each returns
// the place after its last pair.
std::int32_t buildDownPairs(Pixel* pixels, PixelPair* pairs, std::int32_t M,
                            std::int32_t N);
std::int32_t buildAcrossPairs(Pixel* pixels, PixelPair* pairs, std::int32_t start,
                              std::int32_t M, std::int32_t N);
// Positions are indices; NaN keys order as +infinity.
void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last);
bool choosePivot(const PixelPair* pairs, std::ptrdiff_t first,
                 std::ptrdiff_t last, float& pivot);
std::ptrdiff_t partitionPairs(PixelPair* pairs, std::ptrdiff_t first,
                              std::ptrdiff_t last, float pivot);
void joinGroups(PixelPair* pairs, std::int32_t count);
void applyCycles(Pixel* pixels, std::int32_t M, std::int32_t N);
void writeUnwrapped(const float* input, const Pixel* pixels, float* output, std::int32_t M,
                    std::int32_t N);

// The whole call for M, N >= 1 within the limits, drawing from `draws`.
void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, DrawSource& draws);

}  // namespace keltrix::oracle
