/*
 * Checks joinGroups, which merges pixels into groups pair by pair, against listed examples and
 * against the plain implementation in the oracle. The tests with pairs take them from the engine's
 * own builders, put them into a chosen order and join pixels that each start alone. They then
 * compare every pixel's cycle count and leader, and the size of the group. Pairs are joined in the
 * order given, so both sides of a comparison must get the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "join_examples.h"
#include "oracle/oracle.h"
#include "test_maps.h"
#include <keltrix/phase_unwrap.h>
#include "internal/stages.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::JoinExample;

// A link of zero or more is the index of the next pixel towards the leader; a negative one marks
// the leader and holds minus the group's size. The walk shortens no links, so checking leaves the
// pixels as joined.
std::int32_t leaderOf(const std::vector<Pixel>& pixels, std::int32_t k) {
  while (pixels[k].link >= 0) k = pixels[k].link;
  return k;
}

class JoinGroups : public ::testing::TestWithParam<JoinExample> {};

TEST_P(JoinGroups, SetsCountsLeaderAndSize) {
  const JoinExample& e = GetParam();
  // Each pixel starts as the leader of a group of one, hence the link of -1.
  std::vector<Pixel> pixels(e.phases.size(), Pixel{-1, 0});
  const std::vector<float> roughness(e.phases.size(), 0.0f);
  std::vector<PixelPair> built(e.order.size()), pairs;
  // Both builders write into the same array, which has one slot per listed pair, so an example
  // must list every pair of its grid.
  buildDownPairs(e.phases.data(), roughness.data(), built.data(), GridShape(e.M, e.N));
  buildAcrossPairs(e.phases.data(), roughness.data(), built.data(), GridShape(e.M, e.N));
  for (auto [f, s] : e.order) {
    for (const PixelPair& p : built) {
      if (test::pixelsOf(p, e.M, e.N) == std::pair<std::int64_t, std::int64_t>(f, s)) {
        pairs.push_back(p);
      }
    }
  }
  // A listed pair whose pixels are no neighbours, or are given in swapped order, matches nothing
  // above and shows up here as a shortfall.
  ASSERT_EQ(pairs.size(), e.order.size());
  joinGroups(pixels.data(), pairs.data(), static_cast<std::int32_t>(pairs.size()), GridShape(e.M, e.N));

  std::vector<std::int32_t> cycles;
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    cycles.push_back(cyclesOf(pixels.data(), static_cast<std::int32_t>(k)));
  }
  EXPECT_EQ(cycles, e.cycles);
  const std::int32_t leader = e.chain.front();
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    EXPECT_EQ(leaderOf(pixels, static_cast<std::int32_t>(k)), leader) << k;
  }
  // All pixels end in one group: nine pixels would leave -9 here.
  EXPECT_EQ(pixels[leader].link, -static_cast<std::int32_t>(pixels.size()));
  EXPECT_EQ(pixels[leader].cycles, 0u);
}

INSTANTIATE_TEST_SUITE_P(Examples, JoinGroups, ::testing::ValuesIn(test::joinExamples()),
                         [](const auto& info) { return std::string(info.param.name); });

// Orders made of stretches in storage order (as the ordering leaves large
// areas of equal keys), stretches reversed or shuffled, in any order of
// stretches: the counts are the plain implementation's, whichever way each
// stretch is visited.
TEST(JoinGroupsDetail, StretchesInStorageOrderAmongScatteredOnesJoinAsThePlainImplementation) {
  // One generator runs through all cases, so adding or moving a case changes the maps and orders
  // of those after it.
  std::mt19937 rng(64);
  const std::int64_t lengths[] = {1, 5, 63, 64, 65, 127, 128, 129, 200, 700};
  const struct {
    std::int32_t M, N;
  } shapes[] = {{61, 47}, {3, 900}, {900, 2}, {130, 130}};
  for (auto [M, N] : shapes) {
    for (test::MapKind kind : {test::MapKind::smoothNoisy, test::MapKind::pureNoise,
                               test::MapKind::constantAreas, test::MapKind::coarse}) {
      const std::vector<float> map = test::makeMap(kind, M, N, rng);
      const GridShape shape(M, N);
      const auto count = static_cast<std::size_t>(shape.pairCount());
      std::vector<PixelPair> built(count);
      const std::vector<float> roughness(map.size(), 0.0f);
      buildDownPairs(map.data(), roughness.data(), built.data(), shape);
      buildAcrossPairs(map.data(), roughness.data(), built.data(), shape);
      const oracle::Grid grid{M, N};
      std::vector<oracle::Pixel> plainPixels(map.size());
      std::vector<oracle::PixelPair> plainBuilt(count);
      RandSequence draws(1);
      oracle::initPixels(map.data(), plainPixels.data(), grid, draws);
      const std::int32_t down = oracle::buildDownPairs(plainPixels.data(), plainBuilt.data(), grid);
      // The across pairs go behind the down pairs, and the total is returned: 61 x 47 gives 60 *
      // 47 = 2820 down and 61 * 46 = 2806 across, 5626 in all.
      ASSERT_EQ(oracle::buildAcrossPairs(plainPixels.data(), plainBuilt.data(), down, grid),
                static_cast<std::int32_t>(count));

      // Stretches of storage order, some reversed or shuffled, then shuffled.
      std::vector<std::vector<std::int32_t>> stretches;
      for (std::size_t at = 0; at < count;) {
        // The last stretch is cut to what is left, so every position lands in exactly one stretch.
        const auto length = std::min<std::size_t>(
            count - at, static_cast<std::size_t>(lengths[rng() % std::size(lengths)]));
        std::vector<std::int32_t> stretch(length);
        for (std::size_t i = 0; i < length; ++i) stretch[i] = static_cast<std::int32_t>(at + i);
        // The two choices are independent, so about 9 in 16 stretches stay in storage order.
        if (rng() % 4 == 0) std::reverse(stretch.begin(), stretch.end());
        if (rng() % 4 == 0) std::shuffle(stretch.begin(), stretch.end(), rng);
        stretches.push_back(std::move(stretch));
        at += length;
      }
      std::shuffle(stretches.begin(), stretches.end(), rng);
      std::vector<PixelPair> pairs;
      std::vector<oracle::PixelPair> plainPairs;
      for (const auto& stretch : stretches) {
        for (std::int32_t position : stretch) {
          // One position picks from both arrays, which works only because both builders store the
          // pairs in the same order.
          pairs.push_back(built[static_cast<std::size_t>(position)]);
          plainPairs.push_back(plainBuilt[static_cast<std::size_t>(position)]);
        }
      }

      std::vector<Pixel> pixels(map.size(), Pixel{-1, 0});
      joinGroups(pixels.data(), pairs.data(), static_cast<std::int32_t>(count), shape);
      // No pixel array is passed: the results appear in plainPixels through the pairs, so that
      // vector must stay in place.
      oracle::joinGroups(plainPairs.data(), static_cast<std::int32_t>(count));
      for (std::size_t k = 0; k < map.size(); ++k) {
        const std::int32_t leader = leaderOf(pixels, static_cast<std::int32_t>(k));
        ASSERT_EQ(cyclesOf(pixels.data(), static_cast<std::int32_t>(k)), plainPixels[k].cycles)
            << test::describe(kind, M, N) << ", pixel " << k;
        // The oracle's leader is a pointer, made an index here; the same pixel must lead, not just
        // an equal set of members.
        ASSERT_EQ(leader, plainPixels[k].leader - plainPixels.data())
            << test::describe(kind, M, N) << ", pixel " << k;
        ASSERT_EQ(-pixels[leader].link, plainPixels[k].leader->groupSize)
            << test::describe(kind, M, N) << ", pixel " << k;
      }
    }
  }
}

TEST(JoinGroupsDetail, NoPairsVisitsNothing) {
  std::vector<Pixel> pixels = {Pixel{-1, 0}};
  joinGroups(pixels.data(), nullptr, 0, GridShape(1, 1));
  // A grid without rows has no pairs either, and the null pair pointer goes with a count of 0 in
  // both calls.
  joinGroups(pixels.data(), nullptr, 0, GridShape(0, 4));
  EXPECT_EQ(pixels[0].link, -1);
  EXPECT_EQ(pixels[0].cycles, 0u);
}

}  // namespace
}  // namespace keltrix
