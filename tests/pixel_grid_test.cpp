/*
 * Checks the steps around the joining: filling the pixel records from the input, adding whole
 * cycles to the phases, and copying the phases out. Values are mostly compared as bit patterns,
 * because float equality would reject equal NaNs and accept a zero of the wrong sign. Listed or
 * counted draws show how many draws the filling takes, and sentinel values show writes where none
 * belong.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "phase_unwrap.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;
using test::fromBits;

TEST(InitPixels, FillsEveryFieldInElementOrder) {
  const std::vector<float> input = {0.5f, -1.25f, 2.0f, -0.0f};
  std::vector<Pixel> pixels(4);
  test::ListedDraws draws = {7, 0, 32767, 12};
  initPixels(input.data(), pixels.data(), 2, 2, draws);
  const float roughness[] = {10000006.0f, 9999999.0f, 10032766.0f,
                             10000011.0f};
  for (int k = 0; k < 4; ++k) {
    const Pixel& px = pixels[k];
    EXPECT_EQ(bitsOf(px.phase), bitsOf(input[k])) << k;
    EXPECT_EQ(px.cycles, 0);
    EXPECT_EQ(px.groupSize, 1);
    EXPECT_EQ(px.tag, -1);
    EXPECT_EQ(px.mark, 0);
    EXPECT_EQ(px.leader, &px);
    EXPECT_EQ(px.tail, &px);
    EXPECT_EQ(px.follower, nullptr);
    EXPECT_EQ(bitsOf(px.roughness), bitsOf(roughness[k])) << k;
  }
  EXPECT_EQ(draws.used(), 4u);
}

TEST(InitPixels, CopiesNaNPayloadAndNegativeZeroBitForBit) {
  // The second pattern is a signaling NaN. Arithmetic on it would normally set its quiet bit, so
  // the phase has to be copied and not computed.
  const std::vector<float> input = {fromBits(0x7FC12345u), fromBits(0xFFA00001u),
                                    -0.0f};
  const std::vector<Pixel> pixels = test::initGrid(input, 3, 1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(bitsOf(pixels[k].phase), bitsOf(input[k]));
}

TEST(InitPixels, EmptyMapWritesNothingAndDrawsNothing) {
  // Covers a zero or negative extent on either side. The single pixel's 42 must survive, and no
  // draw may be used up.
  for (auto [M, N] : {std::pair{0, 5}, {5, 0}, {0, 0}, {-3, 4}, {4, -3}}) {
    std::vector<Pixel> pixels(1);
    pixels[0].cycles = 42;
    test::ConstantDraws draws;
    const float input = 1.0f;
    initPixels(&input, pixels.data(), M, N, draws);
    EXPECT_EQ(draws.used(), 0u) << M << "x" << N;
    EXPECT_EQ(pixels[0].cycles, 42);
  }
}

// Phase and result are held as bits so that a row can state a NaN payload or the sign of a zero.
struct CyclesCase {
  std::int32_t cycles;
  std::uint32_t phase;
  std::uint32_t expected;
};

// The last row is the fused multiply-add trap: contracted, it gives 0x41968E74.
TEST(ApplyCycles, RoundsTheProductBeforeTheSum) {
  // A count of 0 still goes through the sum: -0 plus +0 gives +0, so skipping such pixels would
  // leave 0x80000000 and fail the fourth row.
  const CyclesCase cases[] = {
      {1, 0xC0400000u, 0x40521FB6u},   // -3.0 + 2pi
      {-1, 0x40400000u, 0xC0521FB6u},  // 3.0 - 2pi
      {-3, 0xBF800000u, 0xC19ECBE4u},  // -1.0 - 6pi
      {0, 0x80000000u, 0x00000000u},   // -0 + 0 = +0
      {0, 0x3F99999Au, 0x3F99999Au},
      {0, 0x7FC12345u, 0x7FC12345u},   // NaN stays NaN, payload kept
      {3, 0xBCF5C28Fu, 0x41968E73u},
  };
  std::vector<Pixel> pixels(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    pixels[i].cycles = cases[i].cycles;
    pixels[i].phase = fromBits(cases[i].phase);
  }
  // Passed as a single column, so element i is case i.
  applyCycles(pixels.data(), static_cast<std::int32_t>(pixels.size()), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(bitsOf(pixels[i].phase), cases[i].expected)
        << "cycles " << cases[i].cycles << " phase 0x" << std::hex
        << cases[i].phase;
  }
}

TEST(ApplyCycles, LargeCountsConvertWithRounding) {
  std::vector<Pixel> pixels(1);
  pixels[0].cycles = (1 << 24) + 1;  // single(cycles) rounds to 2^24
  pixels[0].phase = 0.0f;
  applyCycles(pixels.data(), 1, 1);
  // 2^24 + 1 lies halfway between two floats and goes to the even one, 2^24. Multiplying by a
  // power of two is exact, so the expected value adds no rounding of its own.
  EXPECT_EQ(bitsOf(pixels[0].phase), bitsOf(16777216.0f * kTwoPi));
}

TEST(WriteUnwrapped, CopiesPhasesBitForBit) {
  const std::vector<float> input = {fromBits(0x7FC00001u), -0.0f, 3.5f,
                                    std::numeric_limits<float>::infinity()};
  const std::vector<Pixel> pixels = test::initGrid(input, 2, 2);
  std::vector<float> out(5, 9.0f);
  writeUnwrapped(pixels.data(), out.data(), 2, 2);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(bitsOf(out[k]), bitsOf(input[k]));
  EXPECT_EQ(out[4], 9.0f) << "wrote past the map";
}

TEST(EngineConstants, HaveTheirExactBits) {
  EXPECT_EQ(bitsOf(kPi), 0x40490FDBu);
  // One exponent step above kPi with the same fraction bits, so kTwoPi is exactly twice kPi.
  EXPECT_EQ(bitsOf(kTwoPi), 0x40C90FDBu);
  EXPECT_EQ(bitsOf(-kPi), 0xC0490FDBu);
  EXPECT_EQ(kBorderRoughnessBase, 9999999);
}

}  // namespace
}  // namespace keltrix
