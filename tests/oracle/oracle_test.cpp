// The oracle is the baseline that the engine is checked against, so it is
// checked against the examples of the rules itself, records and all.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "join_examples.h"
#include "oracle.h"
#include "sort_examples.h"
#include "test_support.h"
#include "whole_call_examples.h"

namespace keltrix::oracle {
namespace {

// Maps a record pointer back to its element index so chains can be compared as plain numbers. Null
// gives -1, which matches no element; other pointers must point into this same vector, or the
// subtraction means nothing.
std::ptrdiff_t indexOf(const std::vector<Pixel>& pixels, const Pixel* px) {
  return px == nullptr ? -1 : px - pixels.data();
}

// Every draw is 0, so the results depend on the phases alone. Each pixel's leader and tail point
// into the vector's own buffer: returning the vector keeps that buffer, whereas a copy would still
// point at the old pixels.
std::vector<Pixel> initGrid(const std::vector<float>& input, std::int32_t M, std::int32_t N) {
  std::vector<Pixel> pixels(input.size());
  test::ConstantDraws draws(0);
  initPixels(input.data(), pixels.data(), Grid{M, N}, draws);
  return pixels;
}

TEST(Oracle, InitPixelsFillsEveryField) {
  const std::vector<float> input = {0.5f, std::bit_cast<float>(0x7FC12345u), 2.0f, -0.0f};
  std::vector<Pixel> pixels(4);
  test::ListedDraws draws = {7, 0, 32767, 12};
  initPixels(input.data(), pixels.data(), Grid{2, 2}, draws);
  // Each value is kBorderRoughnessBase plus the pixel's own draw, taken in element order: 9999999
  // + 7 = 10000006. The sums stay below 2^24, so a float holds them exactly. The NaN pixel uses up
  // a draw like the others.
  const float roughness[] = {10000006.0f, 9999999.0f, 10032766.0f, 10000011.0f};
  for (int k = 0; k < 4; ++k) {
    const Pixel& px = pixels[k];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(px.phase), std::bit_cast<std::uint32_t>(input[k]));
    EXPECT_EQ(px.cycles, 0);
    EXPECT_EQ(px.groupSize, 1);
    EXPECT_EQ(px.tag, -1);
    EXPECT_EQ(px.mark, 0);
    EXPECT_EQ(px.leader, &px);
    EXPECT_EQ(px.tail, &px);
    EXPECT_EQ(px.follower, nullptr);
    EXPECT_EQ(px.roughness, roughness[k]);
  }
}

TEST(Oracle, SortsTheExamples) {
  // Only the addresses matter: a record's letter is its offset in this array, so it can be read
  // back after the sort.
  Pixel names[26];
  for (const auto& example : test::sortExamples()) {
    std::vector<PixelPair> pairs;
    std::istringstream in(example.input);
    std::string word;
    while (in >> word) {
      const float key = word.substr(1) == "nan" ? NAN : std::stof(word.substr(1));
      pairs.push_back({key, &names[word[0] - 'a'], nullptr, 0});
    }
    sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(pairs.size()) - 1);
    std::string out;
    for (const PixelPair& p : pairs) {
      std::ostringstream key;
      // A NaN key is printed as inf, the value it orders as, so the expected strings must spell it
      // that way too.
      key << (std::isnan(p.key) ? INFINITY : p.key);
      out += (out.empty() ? "" : " ") + std::string(1, static_cast<char>('a' + (p.first - names))) +
             key.str();
    }
    EXPECT_EQ(out, example.arranged) << example.input;
  }
}

class OracleJoin : public ::testing::TestWithParam<test::JoinExample> {};

TEST_P(OracleJoin, SetsCountsAndChains) {
  const test::JoinExample& e = GetParam();
  std::vector<Pixel> pixels = initGrid(e.phases, e.M, e.N);
  // Sized by the example's join order, so that order has to list as many pairs as the two builders
  // write.
  std::vector<PixelPair> built(e.order.size()), ordered;
  const std::int32_t down = buildDownPairs(pixels.data(), built.data(), Grid{e.M, e.N});
  buildAcrossPairs(pixels.data(), built.data(), down, Grid{e.M, e.N});
  // Puts the pairs in the example's order instead of sorting them, so the join is checked apart
  // from the sort. A listed pair that was never built leaves `ordered` short, and the assertion
  // below stops the test.
  for (auto [f, s] : e.order) {
    for (const PixelPair& p : built) {
      if (indexOf(pixels, p.first) == f && indexOf(pixels, p.second) == s) ordered.push_back(p);
    }
  }
  ASSERT_EQ(ordered.size(), e.order.size());
  joinGroups(ordered.data(), static_cast<std::int32_t>(ordered.size()));
  std::vector<std::int32_t> cycles;
  for (const Pixel& px : pixels) cycles.push_back(px.cycles);
  EXPECT_EQ(cycles, e.cycles);
  Pixel* leader = &pixels[static_cast<std::size_t>(e.chain.front())];
  // The leader's group spans the whole map, so each example must end as a single group.
  EXPECT_EQ(leader->groupSize, static_cast<std::int32_t>(pixels.size()));
  EXPECT_EQ(indexOf(pixels, leader->tail), e.chain.back());
  std::vector<int> chain;
  for (Pixel* m = leader; m != nullptr; m = m->follower) {
    chain.push_back(static_cast<int>(indexOf(pixels, m)));
    EXPECT_EQ(m->leader, leader);
  }
  EXPECT_EQ(chain, e.chain);
}

INSTANTIATE_TEST_SUITE_P(Examples, OracleJoin, ::testing::ValuesIn(test::joinExamples()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Oracle, FormerLeaderKeepsItsOldSizeAndTail) {
  // Pixel 3 led {3, 4} before the group of 0 absorbed it.
  std::vector<Pixel> pixels = initGrid({0.0f, 3.0f, -3.0f, 0.0f, 3.0f}, 1, 5);
  std::vector<PixelPair> pairs(4);
  buildAcrossPairs(pixels.data(), pairs.data(), 0, Grid{1, 5});
  // The pairs come out as (0,1), (1,2), (2,3), (3,4). The swap joins 3 and 4 first, so (2,3) then
  // merges a group of three with a group of two.
  std::swap(pairs[2], pairs[3]);
  joinGroups(pairs.data(), 4);
  EXPECT_EQ(pixels[3].groupSize, 2);
  EXPECT_EQ(pixels[3].tail, &pixels[4]);
}

class OracleWholeCall : public ::testing::TestWithParam<test::WholeCall> {};

// Only the centre of a 3 x 3 map is interior. The other eight pixels get their roughness from the
// draws, which therefore set the order of the pair keys and, through it, the cycles.
TEST_P(OracleWholeCall, UnwrapsAsTheDrawsDecide) {
  const test::WholeCall& c = GetParam();
  test::ListedDraws draws(c.draws);
  std::vector<float> out(9);
  unwrapPhaseMap(test::kMap3x3.data(), out.data(), 3, 3, draws);
  EXPECT_EQ(test::bitsOf(out), test::expectedBits(test::kMap3x3, c.cycles));
}

INSTANTIATE_TEST_SUITE_P(Examples, OracleWholeCall,
                         ::testing::ValuesIn(test::wholeCallExamples()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keltrix::oracle
