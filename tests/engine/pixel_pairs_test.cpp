/*
 * Tests how the pairs of neighbouring pixels are laid out in storage, and what each stored pair
 * carries. The builders write pairs into a flat array, and PairLayout must recover the two pixels
 * from a position alone. Both are compared with pixel links that are listed by hand, built by
 * plain loops or computed with ordinary division. Pixels are numbered down the columns, then
 * across, then by slice. The last tests cover the sort key, the cycle step and how both are packed
 * beside the position.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;
using Link = std::pair<std::int64_t, std::int64_t>;

// Builds the pairs of an M x N map and returns their pixels in storage order. Phases and roughness
// are constant, so just the layout can differ between calls. The counts are computed in 32 bits,
// so this helper suits small maps.
std::vector<Link> layoutOf(std::int32_t M, std::int32_t N, ThreadPool* pool = nullptr) {
  const std::vector<float> roughness(static_cast<std::size_t>(M * N), 1.0f);
  const std::vector<float> phases(roughness.size(), 0.0f);
  const std::int32_t P = M * (N - 1) + N * (M - 1);
  // The extra element also keeps back() valid for a 1 x 1 map, which has no pairs.
  std::vector<PixelPair> pairs(static_cast<std::size_t>(P) + 1);
  pairs.back() = PixelPair{7};  // sentinel behind the last pair
  buildDownPairs(phases.data(), roughness.data(), pairs.data(), GridShape(M, N), pool);
  buildAcrossPairs(phases.data(), roughness.data(), pairs.data(), GridShape(M, N), pool);
  EXPECT_EQ(pairs.back().bits, 7u) << "wrote past the pair array";
  std::vector<Link> links;
  for (std::int32_t i = 0; i < P; ++i) {
    // The position stored in a pair has to equal its index in the array, because the pixels are
    // derived from it.
    EXPECT_EQ(pairs[i].position(), i);
    links.push_back(test::pixelsOf(pairs[i], M, N));
  }
  return links;
}

TEST(PairLayout, DownPairsThenAcrossPairs) {
  struct Case {
    std::int32_t M, N;
    std::vector<Link> links;
  };
  // In the 3 x 3 map each column gives two down pairs. There is no pair {2, 3}, because pixel 2
  // ends the first column and pixel 3 starts the second. Across pairs then link each pixel to the
  // one M = 3 further on. A single row or column leaves one of the two kinds empty.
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
  // 3 x 4 has 4 * 2 = 8 down pairs and 3 * 3 = 9 across pairs.
  EXPECT_EQ(layoutOf(3, 4).size(), 17u);
  ThreadPool pool(6);
  // Splitting the work over a pool must not move a pair.
  EXPECT_EQ(layoutOf(37, 23, &pool), layoutOf(37, 23));
}

TEST(PairLayout, FindsThePixelsOfEveryPosition) {
  // The multiplication that stands in for the division by M - 1 must be exact
  // for every position, also of the largest maps.
  const struct {
    std::int32_t M, N;
  } shapes[] = {{2, 1000},        {3, 77},          {1000, 3},
                {4097, 4096},     {32768, 32769},   {46340, 23170},
                {715827882, 2},   {2, 715827883},   {2147483647, 1}};
  for (auto [M, N] : shapes) {
    // Positions must fit in 32 bits: 2 x 715827883 and 32768 x 32769 both have 2147483647 pairs,
    // so their last position is 2147483646.
    ASSERT_TRUE(withinLimits({M, N})) << M << "x" << N;
    const PairLayout layout(M, N);
    const std::int64_t down = std::int64_t{N} * (M - 1);
    // Samples both ends, the middle, and both sides of the step from down to across pairs.
    for (std::int64_t p : {std::int64_t{0}, std::int64_t{1}, down / 2, down - 1, down,
                           down + 1, down + std::int64_t{M} * (N - 1) - 1}) {
      // With N = 1 there are no across pairs, so down and down + 1 lie past the end.
      if (p < 0 || p >= down + std::int64_t{M} * (N - 1)) continue;
      const PairPixels got = layout(static_cast<std::int32_t>(p));
      std::int64_t first, second;
      if (p < down) {
        // A column holds M - 1 down pairs but M pixels. For M = 3, position 5 is row 5 % 2 = 1 of
        // column 5 / 2 = 2, so pixel 7, paired with 8.
        first = p % (M - 1) + std::int64_t{M} * (p / (M - 1));
        second = first + 1;
      } else {
        first = p - down;
        second = first + M;
      }
      EXPECT_EQ(got.first, first) << M << "x" << N << " at " << p;
      EXPECT_EQ(got.second, second) << M << "x" << N << " at " << p;
    }
  }
  // Every position of a mid-sized map.
  const PairLayout layout(1237, 3);
  // These are the down pairs, 1236 in each of the 3 columns.
  for (std::int32_t p = 0; p < 3 * 1236; ++p) {
    ASSERT_EQ(layout(p).first, p % 1236 + 1237 * (p / 1236)) << p;
  }
}

// Every kind of pair of a volume, in the storage order written out plainly:
// down, across, slice, then the seams of rows, columns and slices.
std::vector<Link> plainLayout(std::int32_t M, std::int32_t N, std::int32_t K,
                              std::array<bool, 3> periodic) {
  // Linear index of row r, column c, slice s; 64-bit, so that the product cannot overflow.
  const auto at = [&](std::int64_t r, std::int64_t c, std::int64_t s) {
    return r + M * c + std::int64_t{M} * N * s;
  };
  std::vector<Link> links;
  for (int s = 0; s < K; ++s)
    for (int c = 0; c < N; ++c)
      for (int r = 0; r + 1 < M; ++r) links.push_back({at(r, c, s), at(r + 1, c, s)});
  for (int s = 0; s < K; ++s)
    for (int c = 0; c + 1 < N; ++c)
      for (int r = 0; r < M; ++r) links.push_back({at(r, c, s), at(r, c + 1, s)});
  for (int s = 0; s + 1 < K; ++s)
    for (int c = 0; c < N; ++c)
      for (int r = 0; r < M; ++r) links.push_back({at(r, c, s), at(r, c, s + 1)});
  // A seam pair starts at the last pixel of its axis and ends at the first, so here the first
  // index is the larger one.
  if (periodic[0])
    for (int s = 0; s < K; ++s)
      for (int c = 0; c < N; ++c) links.push_back({at(M - 1, c, s), at(0, c, s)});
  if (periodic[1])
    for (int s = 0; s < K; ++s)
      for (int r = 0; r < M; ++r) links.push_back({at(r, N - 1, s), at(r, 0, s)});
  if (periodic[2])
    for (int c = 0; c < N; ++c)
      for (int r = 0; r < M; ++r) links.push_back({at(r, c, K - 1), at(r, c, 0)});
  return links;
}

TEST(PairLayout, VolumesAndSeamsInStorageOrder) {
  const struct {
    std::int32_t M, N, K;
    std::array<bool, 3> periodic;
  } cases[] = {
      {2, 2, 2, {}},           {3, 4, 5, {}},          {3, 4, 5, {true, true, true}},
      {1, 1, 6, {false, false, true}}, {5, 1, 1, {true, false, false}},
      {1, 7, 3, {false, true, true}},  {4, 3, 1, {true, true, false}},
      {9, 8, 7, {true, false, true}},  {1, 1, 1, {}},
  };
  ThreadPool pool(5);
  for (const auto& c : cases) {
    const GridShape shape(c.M, c.N, c.K, c.periodic);
    const std::vector<Link> want = plainLayout(c.M, c.N, c.K, c.periodic);
    // Must hold before building, since the array is sized from want and a larger count would be
    // written past its end.
    ASSERT_EQ(shape.pairCount(), static_cast<std::int64_t>(want.size()));
    const std::vector<float> phases(static_cast<std::size_t>(shape.elementCount()), 0.0f);
    const std::vector<float> roughness(phases.size(), 1.0f);
    // The cast gives both list elements the same type, which the braced list needs.
    for (ThreadPool* workers : {static_cast<ThreadPool*>(nullptr), &pool}) {
      std::vector<PixelPair> pairs(want.size() + 1);
      pairs.back() = PixelPair{7};  // sentinel behind the last pair
      buildDownPairs(phases.data(), roughness.data(), pairs.data(), shape, workers);
      buildAcrossPairs(phases.data(), roughness.data(), pairs.data(), shape, workers);
      buildSlicePairs(phases.data(), roughness.data(), pairs.data(), shape, workers);
      buildSeamPairs(phases.data(), roughness.data(), pairs.data(), shape, workers);
      EXPECT_EQ(pairs.back().bits, 7u) << "wrote past the pair array";
      const PairLayout layout(shape);
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(pairs[i].position(), static_cast<std::int32_t>(i));
        const PairPixels got = layout(static_cast<std::int32_t>(i));
        ASSERT_EQ(Link(got.first, got.second), want[i])
            << c.M << "x" << c.N << "x" << c.K << " at " << i;
      }
    }
  }
}

// The multiplications that stand in for the divisions must be exact at the
// ends of every kind of pair, also of the largest volumes.
TEST(PairLayout, FindsThePixelsOfLargeVolumes) {
  const struct {
    std::int32_t M, N, K;
    std::array<bool, 3> periodic;
  } cases[] = {
      {894, 894, 894, {}},       {894, 894, 894, {true, true, true}},
      {2, 2, 268435455, {}},     {3, 1, 429496730, {}},
      {1, 32768, 32767, {false, true, true}}, {46340, 3, 5000, {true, true, false}},
      {1000, 1000, 715, {true, true, true}},  {7, 46341, 2200, {true, true, false}},
  };
  for (const auto& c : cases) {
    const GridShape shape(c.M, c.N, c.K, c.periodic);
    ASSERT_TRUE(shape.withinLimits()) << c.M << "x" << c.N << "x" << c.K;
    const std::int64_t M = c.M, N = c.N, S = M * N;
    const PairLayout layout(shape);
    // Kind k occupies starts[k] up to, but not including, starts[k + 1]; an absent kind is an
    // empty range.
    const std::int64_t starts[] = {0,
                                   shape.acrossStart(),
                                   shape.sliceStart(),
                                   shape.seamStart(kRowAxis),
                                   shape.seamStart(kColumnAxis),
                                   shape.seamStart(kSliceAxis),
                                   shape.pairCount()};
    for (int kind = 0; kind < 6; ++kind) {
      for (std::int64_t p : {starts[kind], starts[kind] + 1, (starts[kind] + starts[kind + 1]) / 2,
                             starts[kind + 1] - 2, starts[kind + 1] - 1}) {
        // Also keeps the divisions below valid: with M = 1 or N = 1 the kind whose divisor would
        // be 0 is empty and is skipped here.
        if (p < starts[kind] || p >= starts[kind + 1]) continue;
        const std::int64_t q = p - starts[kind];
        Link want;
        switch (kind) {
          case 0: want = {q % (M - 1) + M * (q / (M - 1)), 0}; want.second = want.first + 1; break;
          // Each slice holds M * (N - 1) across pairs but S pixels. In a 3 x 4 x 5 volume, q = 10
          // gives 10 % 9 + 12 * 1 = 13, paired with 16.
          case 1: want = {q % (M * (N - 1)) + S * (q / (M * (N - 1))), 0};
                  want.second = want.first + M; break;
          case 2: want = {q, q + S}; break;
          // q counts columns through all slices: for M = 3, q = 1 links pixel 5 back to 3.
          case 3: want = {M * q + M - 1, M * q}; break;
          // q % M is the row and q / M the slice. In a 3 x 4 x 5 volume, q = 4 is row 1 of slice
          // 1, linking pixel 22 back to 13.
          case 4: want = {q % M + S * (q / M) + M * (N - 1), q % M + S * (q / M)}; break;
          case 5: want = {q + S * (c.K - 1), q}; break;
        }
        const PairPixels got = layout(static_cast<std::int32_t>(p));
        EXPECT_EQ(Link(got.first, got.second), want)
            << c.M << "x" << c.N << "x" << c.K << " kind " << kind << " at " << p;
      }
    }
  }
}

TEST(PairLayout, CarriesKeyAndStep) {
  // 1 x 2: one across pair from phases 3.2 and -0.01.
  const std::vector<float> phases = {3.2f, -0.01f};
  // The exact sum 19999999 lies above 2^24, where floats are 2 apart, and the tie rounds to
  // 20000000.
  const std::vector<float> roughness = {9999999.0f, 10000000.0f};
  PixelPair pair{};
  buildAcrossPairs(phases.data(), roughness.data(), &pair, GridShape(1, 2));
  EXPECT_EQ(pair.key(), bitsOf(20000000.0f));
  // 3.2 - (-0.01) = 3.21 exceeds pi, so the second pixel is one cycle down.
  EXPECT_EQ(pair.cycleStep(), -1);
  EXPECT_EQ(pair.position(), 0);
  for (std::int32_t step : {-1, 0, 1}) {
    // The key of infinity beside a very high position shows that no field spills into another,
    // whatever the step.
    const PixelPair p = PixelPair::make(0x7F800000u, 2147483646, step);
    EXPECT_EQ(p.cycleStep(), step);
    EXPECT_EQ(p.position(), 2147483646);
    EXPECT_EQ(p.key(), 0x7F800000u);
  }
}

TEST(PairKey, IsTheSingleSumOfTheTwoRoughnessValues) {
  // 9999999 + 10000000 is 20000000 in single precision, not 19999999.
  EXPECT_EQ(pairKey(9999999.0f, 10000000.0f), bitsOf(20000000.0f));
  // Swapping the two pixels must not change the key.
  EXPECT_EQ(pairKey(10000000.0f, 9999999.0f), bitsOf(20000000.0f));
  EXPECT_EQ(pairKey(0.0f, 0.0f), 0u);
  EXPECT_EQ(pairKey(1.5f, 0.25f), bitsOf(1.75f));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(pairKey(inf, 3.0f), bitsOf(inf));
  EXPECT_EQ(pairKey(nan, 3.0f), bitsOf(inf)) << "NaN orders as +infinity";
  EXPECT_EQ(pairKey(3.0f, nan), bitsOf(inf));
  // The bits ascend with the key.
  EXPECT_LT(pairKey(157.9f, 0.0f), pairKey(9999999.0f, 0.0f));
  // For floats of 0 or more, comparing the bits as integers orders them as the values do, even for
  // tiny ones.
  EXPECT_LT(pairKey(1e-30f, 0.0f), pairKey(1e-29f, 0.0f));
}

// A difference of exactly pi or -pi gives 0, and so does NaN, which fails every ordered
// comparison. The step is one cycle at most: 20 - 0 still gives -1.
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
