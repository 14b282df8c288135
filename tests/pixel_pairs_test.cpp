/*
 * Checks how neighbouring pixels are joined into pairs: their storage order, the key and step they
 * get, and the step rule on bare phase differences. Pixels are initialised first, because pairs
 * point into them. Both builders then fill one array from the same base pointer, down pairs in
 * front.
 */
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "phase_unwrap.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;
using Link = std::pair<std::ptrdiff_t, std::ptrdiff_t>;

std::vector<Link> layoutOf(std::int32_t M, std::int32_t N) {
  const std::vector<float> map(static_cast<std::size_t>(M * N), 0.0f);
  std::vector<Pixel> pixels = test::initGrid(map, M, N);
  // A 2 x 3 map has 2 * 2 = 4 across and 3 * 1 = 3 down pairs; 1 x 1 has none, leaving just the
  // sentinel.
  const std::int32_t P = M * (N - 1) + N * (M - 1);
  std::vector<PixelPair> pairs(static_cast<std::size_t>(P) + 1);
  pairs.back().key = -1.0f;  // sentinel behind the last pair
  buildDownPairs(pixels.data(), pairs.data(), M, N);
  buildAcrossPairs(pixels.data(), pairs.data(), M, N);
  EXPECT_EQ(pairs.back().key, -1.0f) << "wrote past the pair array";
  std::vector<Link> links;
  for (std::int32_t i = 0; i < P; ++i) {
    // Indices outlive the local pixel array; the pairs' pointers would dangle after return.
    links.emplace_back(test::indexOf(pixels, pairs[i].first),
                       test::indexOf(pixels, pairs[i].second));
  }
  return links;
}

TEST(PairLayout, DownPairsThenAcrossPairs) {
  struct Case {
    std::int32_t M, N;
    std::vector<Link> links;
  };
  const Case cases[] = {
      {3, 3, {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {6, 7}, {7, 8},
              {0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 8}}},
      {2, 3, {{0, 1}, {2, 3}, {4, 5}, {0, 2}, {1, 3}, {2, 4}, {3, 5}}},
      {2, 2, {{0, 1}, {2, 3}, {0, 2}, {1, 3}}},
      {1, 4, {{0, 1}, {1, 2}, {2, 3}}},
      {4, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {1, 1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layoutOf(c.M, c.N), c.links) << c.M << "x" << c.N;
  }
  EXPECT_EQ(layoutOf(3, 4).size(), 17u);
}

TEST(PairLayout, KeyAndStepComeFromTheTwoPixels) {
  // 1 x 2: one across pair from phases 3.2 and -0.01.
  const std::vector<float> map = {3.2f, -0.01f};
  test::ListedDraws draws = {0, 1};
  std::vector<Pixel> pixels(2);
  initPixels(map.data(), pixels.data(), 1, 2, draws);
  PixelPair pair{};
  // One row has no down pairs, so the across pair takes the only slot.
  buildDownPairs(pixels.data(), &pair, 1, 2);
  buildAcrossPairs(pixels.data(), &pair, 1, 2);
  // 9999999 + 10000000 is 20000000 in single precision, not 19999999.
  EXPECT_EQ(bitsOf(pair.key), bitsOf(20000000.0f));
  EXPECT_EQ(pair.cycleStep, -1);
}

// Exactly pi gives 0, and so does NaN, which fails every ordered comparison. A difference of 20
// spans over three turns yet still gives -1: the step is a single turn at most.
TEST(CycleStepOf, StrictBoundsAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float first, second;
    std::int32_t step;
  } cases[] = {
      {kPi, 0.0f, 0},    {0.0f, kPi, 0},   {3.2f, -0.01f, -1},
      {-0.01f, 3.2f, 1}, {nan, 1.0f, 0},   {1.0f, nan, 0},
      {3.0f, -3.0f, -1}, {-3.0f, 3.0f, 1}, {20.0f, 0.0f, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cycleStepOf(c.first - c.second), c.step)
        << c.first << " - " << c.second;
  }
}

}  // namespace
}  // namespace keltrix
