// Pair keys guided by a quality map (phase_unwrap.h states the rule): the
// largest quality of a valid pixel, and the key of a pair of two lined
// pixels, one single operation at a time.
#pragma once

#include <cmath>
#include <cstdint>

#include "internal/grid_shape.h"
#include "keltrix/phase_unwrap.h"

namespace keltrix {

class ThreadPool;

// A lined pixel's roughness is held to at most this, so that its pairs' keys
// stay below kQualityKeyCap.
inline constexpr float kLinedRoughnessCap = 4194304.0f;  // 2^22
// A quality key is held to at most this, below every border roughness.
inline constexpr float kQualityKeyCap = 8388608.0f;  // 2^23
// Below this a roughness came from the pixel's lines; a border roughness is
// kBorderRoughnessBase plus a draw, and a lined one is held below it.
inline constexpr float kLinedBelow = static_cast<float>(kBorderRoughnessBase);

// `value` held to at most `cap`; NaN becomes the cap.
inline float heldTo(float value, float cap) noexcept { return value <= cap ? value : cap; }

// How the pairs are keyed: with a quality map when `quality` is set (and
// then `largest` > 0), by the sum of their roughness otherwise.
struct QualityKeys {
  const float* quality = nullptr;
  float largest = 0.0f;

  bool guided() const noexcept { return quality != nullptr; }
};

// The key of a pair of two lined pixels from their roughness and quality:
// (ra + rb) * (largest / |qa| + largest / |qb|), held to kQualityKeyCap (|q|
// makes a quality of -0 the +0 it stands for). The quotients cannot fuse
// with their sum, and the product feeds no addition, so no contraction
// changes a bit.
inline float qualityKey(float ra, float rb, float qa, float qb, float largest) noexcept {
  const float t = ra + rb;
  const float u = largest / std::fabs(qa) + largest / std::fabs(qb);
  return heldTo(t * u, kQualityKeyCap);
}

// The largest quality of a valid element of the grid (0 when there is none).
// Throws UnwrapError(invalidQuality) naming the first valid element whose
// quality is NaN, infinite or negative.
float largestQuality(const float* input, const float* quality, const GridShape& shape,
                     ThreadPool* pool = nullptr);

}  // namespace keltrix
