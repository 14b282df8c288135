#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "phase_unwrap.h"
#include "test_support.h"

namespace keltrix {
namespace {

using Visit = std::pair<int, int>;

// Builds the pairs of a map, then hands joinGroups the pairs in the order
// given (looked up by their two pixels), whatever their keys.
struct JoinCase {
  const char* name;
  std::int32_t M, N;
  std::vector<float> phases;
  std::vector<Visit> order;
  std::vector<std::int32_t> cycles;
  std::vector<int> chain;  // from the final leader
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinGroups : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinGroups, SetsCountsAndChains) {
  const JoinCase& c = GetParam();
  std::vector<Pixel> pixels = test::initGrid(c.phases, c.M, c.N);
  const std::size_t P = c.order.size();
  std::vector<PixelPair> built(P), ordered;
  buildDownPairs(pixels.data(), built.data(), c.M, c.N);
  buildAcrossPairs(pixels.data(), built.data(), c.M, c.N);
  for (Visit v : c.order) {
    for (const PixelPair& p : built) {
      if (test::indexOf(pixels, p.first) == v.first &&
          test::indexOf(pixels, p.second) == v.second)
        ordered.push_back(p);
    }
  }
  ASSERT_EQ(ordered.size(), P);
  joinGroups(ordered.data(), c.M, c.N);

  std::vector<std::int32_t> cycles;
  for (const Pixel& px : pixels) cycles.push_back(px.cycles);
  EXPECT_EQ(cycles, c.cycles);

  Pixel* leader = &pixels[static_cast<std::size_t>(c.chain.front())];
  EXPECT_EQ(leader->leader, leader);
  EXPECT_EQ(leader->groupSize, static_cast<std::int32_t>(pixels.size()));
  EXPECT_EQ(test::indexOf(pixels, leader->tail), c.chain.back());
  std::vector<int> chain;
  for (Pixel* m = leader; m != nullptr; m = m->follower) {
    chain.push_back(static_cast<int>(test::indexOf(pixels, m)));
    EXPECT_EQ(m->leader, leader);
  }
  EXPECT_EQ(chain, c.chain);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, JoinGroups,
    ::testing::Values(
        // Both singletons, then equal sizes: the first's group goes into the
        // second's.
        JoinCase{"equalSizes", 2, 2, {2.0f, -2.0f, -2.0f, 2.0f},
                 {{0, 1}, {2, 3}, {0, 2}, {1, 3}},
                 {-1, 0, 0, -1}, {2, 3, 0, 1}},
        // The larger group absorbs the smaller.
        JoinCase{"largerAbsorbs", 1, 5, {0.0f, 3.0f, -3.0f, 0.0f, 3.0f},
                 {{0, 1}, {1, 2}, {3, 4}, {2, 3}},
                 {0, 0, 1, 1, 1}, {0, 1, 2, 3, 4}},
        // A pair that closes a loop changes nothing.
        JoinCase{"loopClosedLast", 2, 2, {0.0f, 2.1f, -1.0f, -2.1f},
                 {{0, 1}, {2, 3}, {0, 2}, {1, 3}},
                 {0, 0, 0, 0}, {2, 3, 0, 1}},
        JoinCase{"loopClosedByStep", 2, 2, {0.0f, 2.1f, -1.0f, -2.1f},
                 {{0, 1}, {1, 3}, {2, 3}, {0, 2}},
                 {0, 0, 1, 1}, {0, 1, 3, 2}},
        // The first pixel joins alone.
        JoinCase{"firstJoinsAlone", 2, 2, {2.0f, -2.0f, -2.0f, 2.0f},
                 {{2, 3}, {1, 3}, {0, 1}, {0, 2}},
                 {-1, 0, 0, -1}, {2, 3, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JoinGroupsDetail, FormerLeaderKeepsItsOldSizeAndTail) {
  // The 1 x 5 example: pixel 3 led {3, 4} before it was absorbed.
  std::vector<Pixel> pixels =
      test::initGrid({0.0f, 3.0f, -3.0f, 0.0f, 3.0f}, 1, 5);
  std::vector<PixelPair> pairs(4);
  buildAcrossPairs(pixels.data(), pairs.data(), 1, 5);
  std::swap(pairs[2], pairs[3]);
  joinGroups(pairs.data(), 1, 5);
  EXPECT_EQ(pixels[3].groupSize, 2);
  EXPECT_EQ(pixels[3].tail, &pixels[4]);
  EXPECT_EQ(pixels[0].tail, &pixels[4]);
  EXPECT_EQ(pixels[0].groupSize, 5);
}

TEST(JoinGroupsDetail, NoPairsVisitsNothing) {
  std::vector<Pixel> pixels = test::initGrid({1.5f}, 1, 1);
  joinGroups(nullptr, 1, 1);
  joinGroups(nullptr, 0, 4);
  EXPECT_EQ(pixels[0].cycles, 0);
  EXPECT_EQ(pixels[0].leader, &pixels[0]);
}

}  // namespace
}  // namespace keltrix
