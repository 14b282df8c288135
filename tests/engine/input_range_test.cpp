// Input beyond one turn: which grids hold a step the engine cannot follow,
// and the fold into [-pi, pi] that the front ends unwrap instead.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <keltrix/input_range.h>
#include <keltrix/phase_unwrap.h>
#include "test_support.h"

namespace keltrix {
namespace {

// A 5 x 5 ramp of 0.9 rad a row and 0.6 a column, its centre `turns` whole
// turns off.
std::vector<float> rampWithCentreOff(int turns) {
  std::vector<float> map(25);
  for (int c = 0; c < 5; ++c) {
    for (int r = 0; r < 5; ++r) map[static_cast<std::size_t>(r + 5 * c)] = std::remainder(0.9f * r + 0.6f * c, kTwoPi);
  }
  map[12] += static_cast<float>(turns) * kTwoPi;
  return map;
}

TEST(InputRange, JumpsBeyondThreePiBetweenAnyNeighbours) {
  const float nan = std::nanf("");
  std::vector<float> flat(4 * 5, 0.5f);
  auto with = [&](std::vector<std::pair<int, float>> values) {
    std::vector<float> m = flat;
    for (auto [k, v] : values) m[static_cast<std::size_t>(k)] = v;
    return m;
  };
  const struct {
    const char* what;
    std::vector<float> map;
    Grid grid;
    bool jumps;
  } cases[] = {
      {"wrapped values", with({{3, -3.1f}, {7, 3.1f}}), {4, 5}, false},
      {"beyond pi but steps within 3 pi", with({{0, 8.0f}, {1, 7.0f}, {4, 6.5f}, {5, 7.5f}}), {4, 5}, false},
      {"a step of 4 pi down a column", with({{6, 0.5f + 2 * kTwoPi}}), {4, 5}, true},
      {"just above 3 pi", with({{6, 0.5f + 3 * kPi + 0.001f}}), {4, 5}, true},
      {"exactly 3 pi is followed", with({{6, 0.5f + 3 * kPi}}), {4, 5}, false},
      {"diagonal only", with({{0, 0.0f}, {1, 5.0f}, {4, 5.0f}, {5, 9.5f}}), {4, 5}, true},
      {"next to NaN only", with({{5, nan}, {6, 100.0f}, {1, 100.0f}, {2, 100.0f}, {9, 100.0f}, {10, 100.0f},
                                 {11, 100.0f}, {0, 100.0f}, {4, 100.0f}, {8, 100.0f}, {12, 100.0f}, {13, 100.0f},
                                 {14, 100.0f}, {15, 100.0f}, {16, 100.0f}, {17, 100.0f}, {18, 100.0f},
                                 {19, 100.0f}, {3, 100.0f}, {7, 100.0f}}),
       {4, 5}, false},
      {"infinity is no neighbour", with({{6, INFINITY}}), {4, 5}, false},
      // Column 0 at 0.5, column 4 beyond 3 pi from it: a jump only across
      // the seam, and steps of about 2.5 between.
      {"across an open edge", with({{16, 10.5f}, {17, 10.5f}, {18, 10.5f}, {19, 10.5f}, {12, 8.0f}, {13, 8.0f},
                                    {14, 8.0f}, {15, 8.0f}, {8, 5.5f}, {9, 5.5f}, {10, 5.5f}, {11, 5.5f},
                                    {4, 3.0f}, {5, 3.0f}, {6, 3.0f}, {7, 3.0f}}),
       {4, 5}, false},
      {"across the seam of wrapping columns", with({{16, 10.5f}, {17, 10.5f}, {18, 10.5f}, {19, 10.5f}, {12, 8.0f},
                                                    {13, 8.0f}, {14, 8.0f}, {15, 8.0f}, {8, 5.5f}, {9, 5.5f},
                                                    {10, 5.5f}, {11, 5.5f}, {4, 3.0f}, {5, 3.0f}, {6, 3.0f},
                                                    {7, 3.0f}}),
       {4, 5, 1, {false, true, false}}, true},
      {"across slices of a volume", with({{10, 0.5f + 2 * kTwoPi}}), {2, 5, 2}, true},
      {"the same values as two maps' rows", with({{10, 0.5f + 2 * kTwoPi}, {8, 0.5f + 2 * kTwoPi},
                                                  {12, 0.5f + 2 * kTwoPi}, {11, 0.5f + 2 * kTwoPi},
                                                  {9, 0.5f + 2 * kTwoPi}, {13, 0.5f + 2 * kTwoPi},
                                                  {14, 0.5f + 2 * kTwoPi}, {15, 0.5f + 2 * kTwoPi},
                                                  {16, 0.5f + 2 * kTwoPi}, {17, 0.5f + 2 * kTwoPi},
                                                  {18, 0.5f + 2 * kTwoPi}, {19, 0.5f + 2 * kTwoPi}}),
       {2, 10}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasJumpsBeyondThreePi(c.map.data(), c.grid), c.jumps) << c.what;
  }
  EXPECT_FALSE(hasJumpsBeyondThreePi(nullptr, {0, 5}));
}

TEST(InputRange, FoldingLeavesWrappedValuesAsTheyAreAndBringsOthersIntoOneTurn) {
  const std::vector<float> wrapped = {0.0f, -0.0f, 1.5f, -kPi, kPi, 3.14f, -3.14f, 1e-30f};
  std::vector<float> out(wrapped.size());
  foldIntoOneTurn(wrapped.data(), out.data(), wrapped.size());
  EXPECT_EQ(test::bitsOf(out), test::bitsOf(wrapped));

  const std::vector<float> far = {7.0f, -7.0f, 100.0f, -1e6f, 3 * kPi, 1e30f, 2 * kTwoPi};
  std::vector<float> folded(far.size());
  foldIntoOneTurn(far.data(), folded.data(), far.size());
  for (std::size_t k = 0; k < far.size(); ++k) {
    EXPECT_LE(std::fabs(folded[k]), kPi) << far[k];
    // A whole number of turns apart, to the double's precision.
    const double turns = (static_cast<double>(far[k]) - folded[k]) / static_cast<double>(kTwoPi);
    EXPECT_NEAR(turns, std::round(turns), 1e-6 * std::max(1.0, std::fabs(turns))) << far[k];
  }

  // Not finite: bit for bit, a signalling NaN with its payload too.
  const std::vector<float> invalid = {std::bit_cast<float>(0x7FA00001u), std::bit_cast<float>(0xFFC00123u),
                                      INFINITY, -INFINITY};
  std::vector<float> copied(invalid.size());
  foldIntoOneTurn(invalid.data(), copied.data(), invalid.size());
  EXPECT_EQ(test::bitsOf(copied), test::bitsOf(invalid));
}

// How many turns each pixel of `out` is off the ramp, beyond the whole map's
// own shift (that of pixel 0).
std::vector<long> turnsOffTheRamp(const std::vector<float>& out) {
  std::vector<long> off(25);
  for (int c = 0; c < 5; ++c) {
    for (int r = 0; r < 5; ++r) {
      const int k = r + 5 * c;
      off[static_cast<std::size_t>(k)] = std::lround((out[k] - (0.9 * r + 0.6 * c)) / kTwoPi);
    }
  }
  const long shift = off[0];
  for (long& o : off) o -= shift;
  return off;
}

// The engine takes a centre two turns off one turn short, three turns off two
// short; folded first, the centre comes back on the ramp.
TEST(InputRange, AFoldedMapComesBackWhole) {
  const struct {
    int turns;
    long plainOff;  // the centre's turns off without the fold; 99: either
  } cases[] = {{2, 1}, {3, 2}, {-2, 99}, {-3, 99}, {7, 99}};
  for (const auto& c : cases) {
    const std::vector<float> map = rampWithCentreOff(c.turns);
    ASSERT_TRUE(hasJumpsBeyondThreePi(map.data(), {5, 5})) << c.turns;
    std::vector<float> plain(25), folded(25), out(25);
    RandSequence a(1), b(1);
    unwrapPhaseMap(map.data(), plain.data(), 5, 5, {.draws = &a});
    if (c.plainOff != 99) EXPECT_EQ(turnsOffTheRamp(plain)[12], c.plainOff) << c.turns;
    foldIntoOneTurn(map.data(), folded.data(), 25);
    unwrapPhaseMap(folded.data(), out.data(), 5, 5, {.draws = &b});
    EXPECT_EQ(turnsOffTheRamp(out), std::vector<long>(25, 0)) << c.turns;
  }
}

}  // namespace
}  // namespace keltrix
