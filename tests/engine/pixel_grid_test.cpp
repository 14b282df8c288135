/*
 * Checks both ends of the unwrapping: the state pixels start from, and the step that turns
 * whole-cycle counts into output phases. The setup tests feed known draws to initPixels and look
 * at links, counts and border roughness. The output tests follow links to a leader, add up the
 * counts and apply them to the input phase. Most floats are compared by bits, because ordinary
 * equality cannot tell -0 from +0 or match a NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;
using test::fromBits;

// All four pixels of a 2 x 2 map lie on the border, so each takes one draw in element order and
// adds it to 9999999: draw 7 gives 10000006. These sums stay below 2^24 and are exact as floats.
// The pixels start as {7, 7} to prove that both fields are overwritten.
TEST(InitPixels, EveryPixelAGroupOfOneWithItsDraw) {
  std::vector<Pixel> pixels(4, Pixel{7, 7});
  std::vector<float> roughness(4);
  test::ListedDraws draws = {7, 0, 32767, 12};
  const std::vector<float> map(4, 0.5f);
  EXPECT_FALSE(initPixels(map.data(), pixels.data(), roughness.data(), GridShape(2, 2), draws));
  const float expected[] = {10000006.0f, 9999999.0f, 10032766.0f, 10000011.0f};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(pixels[k].link, -1) << k;
    EXPECT_EQ(pixels[k].cycles, 0u) << k;
    EXPECT_EQ(bitsOf(roughness[k]), bitsOf(expected[k])) << k;
  }
  EXPECT_EQ(draws.used(), 4u);
}

// The generator's own sequence jumps over interior draws; the border pixels
// must still get exactly the draws of their element positions, on any number
// of threads, and the sequence must end where M*N single draws end.
TEST(InitPixels, JumpsGiveTheBorderTheSameDraws) {
  // Thin shapes are all border, 3 x 3 has a single interior pixel, and 64 x 300 is mostly
  // interior, which gives long stretches to jump over.
  const struct {
    std::int32_t M, N;
  } shapes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 7}, {7, 2}, {3, 3}, {5, 8}, {64, 300}};
  for (auto [M, N] : shapes) {
    const std::size_t count = static_cast<std::size_t>(M) * N;
    // Drawing M*N numbers one by one yields both the list for the plain run and the final state
    // the jumping run must reach.
    RandSequence reference(4242);
    std::vector<std::int32_t> listed;
    for (std::size_t k = 0; k < count; ++k) listed.push_back(reference.next());
    std::vector<Pixel> pixels(count);
    std::vector<float> want(count);
    const std::vector<float> map(count, 0.25f);
    test::ListedDraws one(listed);
    initPixels(map.data(), pixels.data(), want.data(), GridShape(M, N), one);
    for (int threads : {1, 3, 8}) {
      ThreadPool pool(threads);
      RandSequence jumped(4242);
      // Draws are not negative, so a border pixel left at -1 cannot pass for a written one.
      std::vector<float> got(count, -1.0f);
      initPixels(map.data(), pixels.data(), got.data(), GridShape(M, N), jumped, &pool);
      // Later users of the same sequence depend on this state, so it must not vary with the thread
      // count.
      EXPECT_EQ(jumped.state(), reference.state()) << M << "x" << N;
      for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
          const bool border = r == 0 || r == M - 1 || c == 0 || c == N - 1;
          const std::size_t k = static_cast<std::size_t>(r) + static_cast<std::size_t>(M) * c;
          if (border) EXPECT_EQ(got[k], want[k]) << M << "x" << N << " at " << r << "," << c;
        }
      }
    }
  }
}

// A zero or negative side makes the map empty. The input is null, and the preset 42 and 1.0 must
// survive.
TEST(InitPixels, EmptyMapWritesNothingAndDrawsNothing) {
  for (auto [M, N] : {std::pair{0, 5}, {5, 0}, {0, 0}, {-3, 4}, {4, -3}}) {
    std::vector<Pixel> pixels(1, Pixel{42, 42});
    float roughness = 1.0f;
    test::ConstantDraws draws;
    initPixels(nullptr, pixels.data(), &roughness, GridShape(M, N), draws);
    EXPECT_EQ(draws.used(), 0u) << M << "x" << N;
    EXPECT_EQ(pixels[0].link, 42);
    EXPECT_EQ(roughness, 1.0f);
  }
}

// Phase and expected result are float bit patterns, so NaN payloads and signed zeros can be stated
// exactly.
struct CyclesCase {
  std::int32_t cycles;
  std::uint32_t phase;
  std::uint32_t expected;
};

// The last row is the fused multiply-add trap: contracted, it gives 0x41968E74.
TEST(ApplyCycles, RoundsTheProductBeforeTheSum) {
  const CyclesCase cases[] = {
      {1, 0xC0400000u, 0x40521FB6u},   // -3.0 + 2pi
      {-1, 0x40400000u, 0xC0521FB6u},  // 3.0 - 2pi
      {-3, 0xBF800000u, 0xC19ECBE4u},  // -1.0 - 6pi
      {0, 0x80000000u, 0x00000000u},   // -0 + 0 = +0
      {0, 0x3F99999Au, 0x3F99999Au},
      {0, 0x7FC12345u, 0x7FC12345u},   // a quiet NaN keeps its payload
      {(1 << 24) + 1, 0x00000000u, 0x4CC90FDBu},  // single(cycles) rounds to 2^24
      {3, 0xBCF5C28Fu, 0x41968E73u},
  };
  // Through memory, so the compiler cannot fold the operations.
  std::vector<CyclesCase> table(std::begin(cases), std::end(cases));
  // Zero cycles still go through the addition: -0 plus +0 gives +0, so returning the phase
  // unchanged would fail the fourth row.
  for (const CyclesCase& c : table) {
    EXPECT_EQ(bitsOf(applyCycles(fromBits(c.phase), c.cycles)), c.expected)
        << "cycles " << c.cycles << " phase 0x" << std::hex << c.phase;
  }
}

// A link of zero or more names the next pixel on the path, and a negative one marks a leader. Here
// the leaders hold minus their group's size: -3 for pixels 0, 1 and 3, and -1 for pixel 2. Counts
// are unsigned, so -1 is stored as 2^32 - 1 and the sum 2 + (2^32 - 1) wraps to 1.
TEST(WriteUnwrapped, AddsEachPixelsCountsAlongItsPath) {
  // Pixel 3 -> 1 -> 0 (leader): counts 2 + (-1); pixel 2 alone.
  const std::vector<Pixel> pixels = {{-3, 0}, {0, static_cast<std::uint32_t>(-1)}, {-1, 0}, {1, 2}};
  const std::vector<float> input = {-0.0f, 3.0f, fromBits(0x7FC0BEEFu), -3.0f};
  // The map has four pixels; the fifth element is a guard that must keep its 9.
  std::vector<float> out(5, 9.0f);
  writeUnwrapped(input.data(), pixels.data(), out.data(), GridShape(2, 2), false);
  EXPECT_EQ(cyclesOf(pixels.data(), 3), 1);
  // Pixel 0 is a leader with count 0, so its -0 input becomes +0. Pixel 1 gets 3 - 2pi, pixel 2
  // keeps its NaN payload, and pixel 3 gets -3 + 2pi.
  EXPECT_EQ(bitsOf(out[0]), 0x00000000u);
  EXPECT_EQ(bitsOf(out[1]), 0xC0521FB6u);
  EXPECT_EQ(bitsOf(out[2]), 0x7FC0BEEFu);
  EXPECT_EQ(bitsOf(out[3]), 0x40521FB6u);
  EXPECT_EQ(out[4], 9.0f) << "wrote past the map";
}

// Doubling a float raises only its exponent, so the patterns of kPi and kTwoPi differ by exactly
// 0x00800000. The expected bits elsewhere in these tests rest on these values.
TEST(EngineConstants, HaveTheirExactBits) {
  EXPECT_EQ(bitsOf(kPi), 0x40490FDBu);
  EXPECT_EQ(bitsOf(kTwoPi), 0x40C90FDBu);
  EXPECT_EQ(bitsOf(-kPi), 0xC0490FDBu);
  EXPECT_EQ(kBorderRoughnessBase, 9999999);
}

}  // namespace
}  // namespace keltrix
