// The plain implementation of the unwrapping rules: single-threaded, written
// for clarity and not for speed, with the records of the reference design
// (a Pixel per element with pointer links, a PixelPair per pair, whole
// records moved by the sort). The engine must give its results bit for bit.
//
// Grids: an M x N map is a grid of K = 1 slice; an M x N x K volume has its
// elements (r, c, s) at r + M*c + M*N*s. A pixel is interior when along the
// rows, the columns and (in a volume only) the slices it is not on the first
// or last index, or the axis wraps around. An interior pixel's lines run from
// the pixel minus a step to the pixel plus the step, through the seam of an
// axis that wraps around; a map has four of them, a volume thirteen, and its
// roughness is the sum of their squared second differences in that order.
// Pairs: down (k, k+1), across (k, k+M), slice (k, k+M*N), then across the
// seams of the axes that wrap around: rows, columns, slices.
//
// Invalid pixels: a pixel whose value is not finite is invalid. It is never
// joined and comes back as it came in; no pair that touches it is built, so
// each connected region of valid pixels is unwrapped on its own. A valid
// interior pixel with an invalid neighbour takes its roughness from the
// lines through it whose ends are valid, scaled up to all its lines (4 or
// 13), or, with no such line, keeps the border roughness
// (kBorderRoughnessBase plus its own draw).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <keltrix/draws.h>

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

// The extents of a grid and the axes that wrap around (rows, columns,
// slices).
struct Grid {
  std::int32_t M;
  std::int32_t N;
  std::int32_t K = 1;
  bool periodic[3] = {false, false, false};
};

void initPixels(const float* input, Pixel* pixels, const Grid& grid, DrawSource& draws);
float foldDifference(float a, float b);
void computeRoughness(const float* input, Pixel* pixels, const Grid& grid);
std::int32_t cycleStepOf(float difference);
// Pairs that touch an invalid (non-finite) pixel are left out; each builder
// starts at `start` and returns the place after its last pair.
std::int32_t buildDownPairs(Pixel* pixels, PixelPair* pairs, const Grid& grid);
std::int32_t buildAcrossPairs(Pixel* pixels, PixelPair* pairs, std::int32_t start,
                              const Grid& grid);
std::int32_t buildSlicePairs(Pixel* pixels, PixelPair* pairs, std::int32_t start,
                             const Grid& grid);
std::int32_t buildSeamPairs(Pixel* pixels, PixelPair* pairs, std::int32_t start,
                            const Grid& grid);
// Positions are indices; NaN keys order as +infinity.
void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last);
bool choosePivot(const PixelPair* pairs, std::ptrdiff_t first,
                 std::ptrdiff_t last, float& pivot);
std::ptrdiff_t partitionPairs(PixelPair* pairs, std::ptrdiff_t first,
                              std::ptrdiff_t last, float pivot);
void joinGroups(PixelPair* pairs, std::int32_t count);
void applyCycles(Pixel* pixels, const Grid& grid);
void writeUnwrapped(const float* input, const Pixel* pixels, float* output, const Grid& grid);

// The whole call for a grid within the limits (M, N, K >= 1, every axis
// that wraps around at least 3 long), drawing from `draws`.
void unwrap(const float* input, float* output, const Grid& grid, DrawSource& draws);

// A quality map (larger = more reliable), one value per element. With qmax,
// the largest quality of a valid pixel, above 0: every lined pixel (valid,
// interior, with at least one line whose two ends are valid) has its
// roughness held to at most kLinedRoughnessCap, and every pair of two lined
// pixels is keyed (r1 + r2) * (qmax / |q1| + qmax / |q2|), held to at most
// kQualityKeyCap; all other keys stay r1 + r2. With qmax = 0 the map says
// nothing.
inline constexpr float kLinedRoughnessCap = 4194304.0f;  // 2^22
inline constexpr float kQualityKeyCap = 8388608.0f;      // 2^23

// The first valid element whose quality is NaN, infinite or negative, or -1.
std::int64_t firstBadQuality(const float* input, const float* quality, const Grid& grid);
// The largest quality of a valid element, 0 when there is none.
float largestQuality(const float* input, const float* quality, const Grid& grid);
// Whether each element is lined.
std::vector<char> linedPixels(const float* input, const Grid& grid);

// The whole call with a quality map (null: none), which must have no bad
// value (std::invalid_argument otherwise).
void unwrap(const float* input, float* output, const Grid& grid, DrawSource& draws,
            const float* quality);

// The whole call for an M x N map.
void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, DrawSource& draws);

}  // namespace keltrix::oracle
