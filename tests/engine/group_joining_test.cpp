#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "join_examples.h"
#include "phase_unwrap.h"
#include "internal/stages.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::JoinExample;

std::int32_t leaderOf(const std::vector<Pixel>& pixels, std::int32_t k) {
  while (pixels[k].link >= 0) k = pixels[k].link;
  return k;
}

class JoinGroups : public ::testing::TestWithParam<JoinExample> {};

TEST_P(JoinGroups, SetsCountsLeaderAndSize) {
  const JoinExample& e = GetParam();
  std::vector<Pixel> pixels(e.phases.size(), Pixel{-1, 0});
  const std::vector<float> roughness(e.phases.size(), 0.0f);
  std::vector<PixelPair> built(e.order.size()), pairs;
  buildDownPairs(e.phases.data(), roughness.data(), built.data(), GridShape(e.M, e.N));
  buildAcrossPairs(e.phases.data(), roughness.data(), built.data(), GridShape(e.M, e.N));
  for (auto [f, s] : e.order) {
    for (const PixelPair& p : built) {
      if (test::pixelsOf(p, e.M, e.N) == std::pair<std::int64_t, std::int64_t>(f, s)) {
        pairs.push_back(p);
      }
    }
  }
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
  EXPECT_EQ(pixels[leader].link, -static_cast<std::int32_t>(pixels.size()));
  EXPECT_EQ(pixels[leader].cycles, 0u);
}

INSTANTIATE_TEST_SUITE_P(Examples, JoinGroups, ::testing::ValuesIn(test::joinExamples()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinGroupsDetail, NoPairsVisitsNothing) {
  std::vector<Pixel> pixels = {Pixel{-1, 0}};
  joinGroups(pixels.data(), nullptr, 0, GridShape(1, 1));
  joinGroups(pixels.data(), nullptr, 0, GridShape(0, 4));
  EXPECT_EQ(pixels[0].link, -1);
  EXPECT_EQ(pixels[0].cycles, 0u);
}

}  // namespace
}  // namespace keltrix
