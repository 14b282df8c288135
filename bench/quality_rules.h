// Candidate rules for how a user's quality map (larger = more reliable)
// guides the order of the pairs, for measuring them against each other.
//
// Every rule sees the quality against the map's own largest value: w = q /
// qmax (one single division, so w is in [0, 1] and scaling q by a power of
// two changes nothing), or for "quality:P" s = qmax / q. Each changes only
// what the plain unwrapper computes anyway: the roughness of an interior
// pixel (one that got its roughness from its lines), or the key of a pair
// of two such pixels. Border pixels, and pixels with no whole line, keep
// their border roughness, so their pairs still come last: a rule's
// roughness is held to at most kRoughnessCap and a rule's key to at most
// kKeyCap, both below kBorderRoughnessBase (NaN, as from 0 / 0, becomes the
// cap too).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <keltrix/draws.h>

namespace keltrix::quality {

inline constexpr float kRoughnessCap = 4194304.0f;  // 2^22
inline constexpr float kKeyCap = 8388608.0f;        // 2^23 = 2 * kRoughnessCap

// The power of the quality rule's unreliability, u = (qmax / q)^power.
enum class QualityPower { half, one, two };

struct Rule {
  std::string name;     // as given on the command line, e.g. "div" or "blend-inv:4"
  std::string formula;  // for the tables
  // The roughness of an interior pixel from its roughness r and its w; empty
  // leaves it as it is.
  std::function<float(float r, float w)> pixel;
  // The key of a pair of two interior pixels; empty keeps r1 + r2.
  std::function<float(float r1, float r2, float w1, float w2)> key;
  // A key rule that takes each pixel's u from its own quality and the
  // largest, u(q, qmax), rather than w = q / qmax: key(r1, r2, u1, u2).
  std::function<float(float q, float largest)> unreliability;
  // Set for the quality rule, "quality:POWER" (0.5, 1 or 2).
  std::optional<QualityPower> power;
};

// The rule a name stands for ("none", "div", ..., "blend-inv:LAMBDA"); throws
// std::invalid_argument for an unknown one.
Rule ruleNamed(const std::string& name);
// Every name ruleNamed knows, with a placeholder for the parameter.
std::vector<std::string> ruleNames();
// The rules of a comma-separated list of names.
std::vector<Rule> rulesNamed(const std::string& list);

// Held to [0, cap]: a NaN or a value above the cap becomes the cap.
inline float capped(float value, float cap) { return value <= cap ? value : cap; }

// The quality rule ("quality:POWER"), one single operation at a time. A
// pixel's unreliability from its quality q and the largest quality of a
// valid pixel: s = qmax / |q|, then u = sqrt(s), s or s * s (1 at the largest
// quality, +infinity at q = 0; |q| makes -0 the +0 it stands for, where
// qmax / -0 would be -infinity and order the pair first).
inline float qualityUnreliability(float q, float largest, QualityPower power) {
  const float s = largest / std::fabs(q);
  switch (power) {
    case QualityPower::half:
      return std::sqrt(s);
    case QualityPower::one:
      return s;
    case QualityPower::two:
      return s * s;
  }
  return s;
}
// The key of a pair of two lined pixels from their roughness (held to at
// most kRoughnessCap) and unreliability: (r1 + r2) * (u1 + u2), held to at
// most kKeyCap (0 * infinity, a NaN, becomes kKeyCap too).
inline float qualityKey(float r1, float r2, float u1, float u2) {
  return capped((r1 + r2) * (u1 + u2), kKeyCap);
}

// Which pixels of an M x N map get their roughness from their lines: interior,
// valid and with at least one line whose two ends are valid.
std::vector<char> linedPixels(const float* phase, std::int32_t M, std::int32_t N);

// The largest quality of a valid pixel; throws std::invalid_argument if a
// valid pixel's quality is negative or not finite.
float largestQuality(const float* phase, const float* quality, std::int64_t count);

// The plain unwrapper (the reference rules, one thread) on an M x N map, with
// the rule's roughness or keys; quality may be null for none.
void unwrapWithRule(const float* phase, const float* quality, float* output, std::int32_t M,
                    std::int32_t N, const Rule& rule, DrawSource& draws);

}  // namespace keltrix::quality
