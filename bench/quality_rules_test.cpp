// The recommended quality rule's promises, on small noisy maps: a quality
// map that says nothing (constant, or zero everywhere) gives the bits of no
// quality map; scaling it by a power of two changes nothing; a quality that
// is negative or not finite at a valid pixel is refused, and at an invalid
// pixel never read; every key of two lined pixels stays below the border's;
// a quality of -0 counts as +0; the oracle's quality keys are quality:1.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "oracle.h"
#include "quality_rules.h"

namespace keltrix::quality {
namespace {

constexpr std::int32_t kM = 48, kN = 64;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr const char* kPowers[] = {"quality:0.5", "quality:1", "quality:2"};

// A wrapped surface of a few turns with noise; with holes, a disk of NaN.
std::vector<float> noisyMap(bool holes) {
  // The fixed seed gives the same noise on each call, so two calls differ only by the holes.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.7);
  std::vector<float> v;
  for (std::int32_t c = 0; c < kN; ++c) {
    for (std::int32_t r = 0; r < kM; ++r) {
      const double x = c / 8.0, y = r / 8.0;
      // The noise is drawn before the hole test, so a pixel inside the disk uses up its draw too
      // and pixels outside it have the same value with and without holes.
      const double t = 0.6 * x * x + 0.4 * y * y + std::sin(x + y) + noise(rng);
      const bool hole = holes && std::hypot(r - 20.0, c - 30.0) < 7;
      // std::remainder wraps to [-pi, pi], the input range the unwrapper expects.
      v.push_back(hole ? kNaN : static_cast<float>(std::remainder(t, 2 * std::numbers::pi)));
    }
  }
  return v;
}

std::vector<float> randomQuality(float scale) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> q(static_cast<std::size_t>(kM) * kN);
  // Scales after the draw, so maps of different scale share one pattern.
  for (float& x : q) x = scale * u(rng);
  return q;
}

std::vector<std::uint32_t> unwrapBits(const std::vector<float>& phase, const float* quality,
                                      const char* rule) {
  std::vector<float> out(phase.size());
  // A new sequence from the same start for each run, so that two runs can differ only through
  // phase, quality or rule.
  RandSequence draws(1);
  unwrapWithRule(phase.data(), quality, out.data(), kM, kN, ruleNamed(rule), draws);
  // Compared as integers because float comparison would call NaN unequal to itself, failing on the
  // holes, and would take -0 and +0 for equal.
  std::vector<std::uint32_t> bits(out.size());
  std::memcpy(bits.data(), out.data(), out.size() * sizeof(float));
  return bits;
}

TEST(QualityRule, AMapThatSaysNothingGivesTheBitsOfNone) {
  for (const char* rule : kPowers) {
    for (const bool holes : {false, true}) {
      SCOPED_TRACE(std::string(rule) + (holes ? " with holes" : ""));
      const auto phase = noisyMap(holes);
      const auto none = unwrapBits(phase, nullptr, "none");
      // For a positive constant, q / q is exactly 1, so u is 1 at each power and a lined pair's
      // key is (r1 + r2) * 2, which keeps order and ties. The extremes check that the division
      // neither overflows nor loses bits; 0 and -0 take the unguided path instead.
      for (const float constant : {1.0f, 0.37f, 5e4f, 1e-30f, 3e38f, 0.0f, -0.0f}) {
        SCOPED_TRACE(constant);
        const std::vector<float> q(phase.size(), constant);
        EXPECT_EQ(unwrapBits(phase, q.data(), rule), none);
      }
    }
  }
}

// Guards the other tests: if the map were ignored, they could pass without testing anything.
TEST(QualityRule, AMapThatSaysSomethingChangesTheOrder) {
  const auto phase = noisyMap(false);
  const auto q = randomQuality(1.0f);
  for (const char* rule : kPowers) {
    SCOPED_TRACE(rule);
    EXPECT_NE(unwrapBits(phase, q.data(), rule), unwrapBits(phase, nullptr, "none"));
  }
}

TEST(QualityRule, ScalingByAPowerOfTwoChangesNothing) {
  for (const char* rule : kPowers) {
    for (const bool holes : {false, true}) {
      SCOPED_TRACE(std::string(rule) + (holes ? " with holes" : ""));
      const auto phase = noisyMap(holes);
      const auto q = randomQuality(1.0f);
      const auto bits = unwrapBits(phase, q.data(), rule);
      // A power of two moves only the exponent as long as nothing overflows or goes subnormal, so
      // each quotient qmax / q keeps its bits. The qualities are at most about 1, which leaves
      // room for 2^60.
      for (const float scale : {2.0f, 1024.0f, 0x1p-20f, 0x1p60f}) {
        SCOPED_TRACE(scale);
        auto scaled = q;
        for (float& x : scaled) x *= scale;
        EXPECT_EQ(unwrapBits(phase, scaled.data(), rule), bits);
      }
    }
  }
}

TEST(QualityRule, NegativeOrNonFiniteQualityAtAValidPixelIsRefused) {
  const auto phase = noisyMap(false);
  for (const char* rule : kPowers) {
    // -1e-30 checks that the test is on the sign and allows no tolerance.
    for (const float bad : {-1.0f, -1e-30f, kNaN, kInf, -kInf}) {
      SCOPED_TRACE(std::string(rule) + " " + std::to_string(bad));
      auto q = randomQuality(1.0f);
      // Row 5, column 9, as 5 + 48 * 9 = 437; the map has no holes, so the pixel is valid.
      q[5 + kM * 9] = bad;
      EXPECT_THROW(unwrapBits(phase, q.data(), rule), std::invalid_argument);
    }
  }
}

TEST(QualityRule, QualityAtAnInvalidPixelIsNeverRead) {
  const auto phase = noisyMap(true);
  const auto q = randomQuality(1.0f);
  for (const char* rule : kPowers) {
    const auto bits = unwrapBits(phase, q.data(), rule);
    // NaN, -1 and infinity would throw if they were read. 1e30 would pass the check but become the
    // largest quality and shift the others' ratios.
    for (const float any : {kNaN, -1.0f, kInf, 1e30f}) {
      SCOPED_TRACE(std::string(rule) + " " + std::to_string(any));
      auto other = q;
      for (std::size_t k = 0; k < phase.size(); ++k) {
        if (!std::isfinite(phase[k])) other[k] = any;
      }
      EXPECT_EQ(unwrapBits(phase, other.data(), rule), bits);
    }
  }
}

TEST(QualityRule, MinusZeroCountsAsZero) {
  for (const char* rule : kPowers) {
    for (const bool holes : {false, true}) {
      SCOPED_TRACE(std::string(rule) + (holes ? " with holes" : ""));
      const auto phase = noisyMap(holes);
      auto zeros = randomQuality(1.0f);
      // Zeros are mixed with positive values so that the largest quality stays above 0 and the
      // rule really runs; an all-zero map would skip it.
      for (std::size_t k = 0; k < zeros.size(); k += 7) zeros[k] = 0.0f;
      auto minusZeros = zeros;
      for (std::size_t k = 0; k < zeros.size(); k += 7) minusZeros[k] = -0.0f;
      EXPECT_EQ(unwrapBits(phase, minusZeros.data(), rule), unwrapBits(phase, zeros.data(), rule));
    }
  }
}

// The plain reference the engine is tested against states the same rule.
TEST(QualityRule, TheOraclesQualityKeysAreQualityOne) {
  for (const bool holes : {false, true}) {
    const auto phase = noisyMap(holes);
    auto withZeros = randomQuality(3.0f);
    // Every fifth pixel is zero, with the sign alternating: k = 0 gives -0, k = 5 gives +0, k = 10
    // gives -0.
    for (std::size_t k = 0; k < withZeros.size(); k += 5) withZeros[k] = k % 2 ? 0.0f : -0.0f;
    for (const auto& q : {randomQuality(1.0f), withZeros}) {
      SCOPED_TRACE(holes ? "with holes" : "without holes");
      std::vector<float> out(phase.size());
      RandSequence draws(1);
      // Starts from the same draws as unwrapBits, so a difference in the bits comes from the keys
      // or the steps, not the draws.
      oracle::unwrap(phase.data(), out.data(), oracle::Grid{kM, kN}, draws, q.data());
      std::vector<std::uint32_t> bits(out.size());
      std::memcpy(bits.data(), out.data(), out.size() * sizeof(float));
      EXPECT_EQ(bits, unwrapBits(phase, q.data(), "quality:1"));
    }
  }
}

TEST(QualityRule, KeysOfLinedPixelsStayBelowTheBorder) {
  const float border = static_cast<float>(kBorderRoughnessBase);
  const float rough[] = {0.0f, 1e-3f, 1.0f, 157.914f, kRoughnessCap};
  // Chosen to reach overflow: 1 / 1e-45 is already infinity in float, and 1e-20 gets there at
  // power two, where s * s would be 1e40.
  const float quality[] = {0.0f, 1e-45f, 1e-20f, 1e-3f, 0.5f, 1.0f};
  for (const float r1 : rough) {
    for (const float r2 : rough) {
      for (const float q1 : quality) {
        for (const float q2 : quality) {
          for (const auto power : {QualityPower::half, QualityPower::one, QualityPower::two}) {
            // Calls the two functions directly, because the noisy maps would not bring these
            // extremes about.
            const float key = qualityKey(r1, r2, qualityUnreliability(q1, 1.0f, power),
                                         qualityUnreliability(q2, 1.0f, power));
            EXPECT_TRUE(key >= 0.0f && key <= kKeyCap && key < border)
                << r1 << " " << r2 << " " << q1 << " " << q2 << " -> " << key;
            // -0 >= 0 holds, so the check above would let a negative zero through; the sign bit
            // shows it.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(key) >> 31, 0u);  // never -0
          }
        }
      }
    }
  }
  // The largest quality is exactly 1, a quality of 0 is the cap.
  for (const auto power : {QualityPower::half, QualityPower::one, QualityPower::two}) {
    EXPECT_EQ(qualityUnreliability(3.5f, 3.5f, power), 1.0f);
    EXPECT_EQ(qualityUnreliability(0.0f, 3.5f, power), kInf);
  }
  // First 1 * infinity, above the cap, then 0 * infinity, a NaN; capped sends both to kKeyCap
  // because neither satisfies value <= cap.
  EXPECT_EQ(qualityKey(1.0f, 0.0f, kInf, 1.0f), kKeyCap);
  EXPECT_EQ(qualityKey(0.0f, 0.0f, kInf, kInf), kKeyCap);
}

}  // namespace
}  // namespace keltrix::quality
