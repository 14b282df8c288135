// The parallel joining pass against the sequential one, on the same ordered
// pairs: every pixel's count, leader and group size, for many maps, thread
// counts and window sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "internal/call_trace.h"
#include "internal/parallel_joining.h"
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include <keltrix/phase_unwrap.h>
#include "test_maps.h"

namespace keltrix {
namespace {

struct Ordered {
  GridShape shape;
  std::vector<Pixel> pixels;  // as initPixels leaves them
  std::vector<PixelPair> pairs;
};

Ordered order(const std::vector<float>& map, const GridShape& shape) {
  Ordered o{shape, std::vector<Pixel>(map.size()), {}};
  std::vector<float> roughness(map.size());
  o.pairs.resize(static_cast<std::size_t>(shape.pairCount()));
  RandSequence draws(5);
  const bool anyInvalid = initPixels(map.data(), o.pixels.data(), roughness.data(), shape, draws);
  computeRoughness(map.data(), roughness.data(), shape);
  if (anyInvalid) {
    std::int64_t scratch[2];
    o.pairs.resize(static_cast<std::size_t>(
        buildValidPairs(map.data(), roughness.data(), o.pairs.data(), shape, scratch)));
  } else {
    buildDownPairs(map.data(), roughness.data(), o.pairs.data(), shape);
    buildAcrossPairs(map.data(), roughness.data(), o.pairs.data(), shape);
    buildSlicePairs(map.data(), roughness.data(), o.pairs.data(), shape);
    buildSeamPairs(map.data(), roughness.data(), o.pairs.data(), shape);
  }
  sortPairs(o.pairs.data(), 0, static_cast<std::ptrdiff_t>(o.pairs.size()) - 1);
  return o;
}

// Counts and leaders, and the leaders' sizes and count fields.
std::vector<std::int64_t> outcome(const std::vector<Pixel>& pixels) {
  std::vector<std::int64_t> out;
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    std::int32_t leader = static_cast<std::int32_t>(k);
    while (pixels[leader].link >= 0) leader = pixels[leader].link;
    out.push_back(cyclesOf(pixels.data(), static_cast<std::int32_t>(k)));
    out.push_back(leader);
    if (pixels[k].link < 0) {
      out.push_back(pixels[k].link);
      out.push_back(pixels[k].cycles);
    }
  }
  return out;
}

// Each window size in pure rounds and with a stretch alone after every round
// that finishes less than a quarter of its pairs, the first round both as
// soon as a team has come and at the first pair; with `churn`, a member let
// go or taken back in every `churn` rounds (counted into `changes`).
struct TeamChanges {
  std::int64_t letGo = 0, takenIn = 0;
};
void expectSameAsSequential(const Ordered& o, const std::string& what,
                            std::initializer_list<int> threadCounts,
                            std::initializer_list<std::int32_t> windows, std::int32_t churn = 0,
                            TeamChanges* changes = nullptr) {
  std::vector<Pixel> expected = o.pixels;
  const auto count = static_cast<std::int32_t>(o.pairs.size());
  joinGroups(expected.data(), o.pairs.data(), count, o.shape);
  const std::vector<std::int64_t> want = outcome(expected);
  int run = 0;
  for (int threads : threadCounts) {
    ThreadPool pool(threads);
    for (std::int32_t window : windows) {
      for (bool waitForTeam : {false, true}) {
        JoinRounds rounds;
        rounds.window = window;
        rounds.lowProgress = run++ % 2 == 0 ? 0 : 4;
        rounds.stretch = 1;
        rounds.adaptive = false;
        rounds.waitForTeam = waitForTeam;
        rounds.teamChurn = churn;
        ParallelJoin join(o.shape, threads, rounds);
        CallTrace trace;
        if (changes != nullptr) join.traceInto(&trace);
        std::vector<Pixel> pixels = o.pixels;
        join.run(pixels.data(), o.pairs.data(), count, &pool);
        if (changes != nullptr) {
          changes->letGo += trace.teamShrinks;
          changes->takenIn += trace.teamGrowths;
        }
        ASSERT_EQ(outcome(pixels), want)
            << what << ", " << threads << " threads, window " << window << ", low progress "
            << rounds.lowProgress << (waitForTeam ? ", rounds from the first pair" : "")
            << (churn > 0 ? ", members let go and taken back every " + std::to_string(churn) + " rounds"
                          : "");
      }
    }
  }
}

std::vector<float> withHoles(std::vector<float> map, std::mt19937& rng) {
  for (float& v : map) {
    if (rng() % 23 == 0) v = NAN;
  }
  return map;
}

TEST(ParallelJoining, SameAsSequentialOnManyMaps) {
  std::mt19937 rng(13);
  const std::int32_t sides[] = {1, 2, 3, 5, 16, 41};
  for (std::int32_t M : sides) {
    for (std::int32_t N : sides) {
      for (test::MapKind kind : test::allMapKinds()) {
        std::vector<float> map = test::makeMap(kind, M, N, rng);
        if (rng() % 3 == 0) map = withHoles(std::move(map), rng);
        const Ordered o = order(map, GridShape(M, N));
        // Windows of one and a few pairs make many rounds: two threads.
        if (M * N <= 256) expectSameAsSequential(o, test::describe(kind, M, N), {2}, {1, 5});
        expectSameAsSequential(o, test::describe(kind, M, N), {3, 7}, {64, 4096});
      }
    }
  }
}

TEST(ParallelJoining, SameAsSequentialOnEveryThreadCount) {
  std::mt19937 rng(14);
  for (test::MapKind kind : test::allMapKinds()) {
    const std::int32_t M = 90 + static_cast<std::int32_t>(rng() % 40);
    const std::int32_t N = 90 + static_cast<std::int32_t>(rng() % 40);
    const Ordered o = order(test::makeMap(kind, M, N, rng), GridShape(M, N));
    expectSameAsSequential(o, test::describe(kind, M, N),
                           {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {331});
  }
}

TEST(ParallelJoining, SameAsSequentialOnThinMaps) {
  std::mt19937 rng(15);
  const struct {
    std::int32_t M, N;
  } shapes[] = {{1, 3000}, {3000, 1}, {2, 1500}, {1500, 2}, {3, 999}, {999, 3}};
  for (auto [M, N] : shapes) {
    for (test::MapKind kind : {test::MapKind::pureNoise, test::MapKind::plane,
                               test::MapKind::coarse, test::MapKind::constantAreas}) {
      const Ordered o = order(test::makeMap(kind, M, N, rng), GridShape(M, N));
      expectSameAsSequential(o, test::describe(kind, M, N), {2}, {3, 256});
      expectSameAsSequential(o, test::describe(kind, M, N), {15}, {256});
    }
  }
}

// The engine's own window, halved after rounds that retry many of their
// pairs and doubled after rounds that retry few, here between 1 and a few
// pairs: every member must work out the same windows, those taken in late
// too, and a window halved below the pairs kept still holds them all.
TEST(ParallelJoining, SameAsSequentialWithWindowsThatFollowTheRetries) {
  std::mt19937 rng(18);
  JoinFigures seen;
  for (test::MapKind kind : test::allMapKinds()) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      const std::int32_t M = 20 + static_cast<std::int32_t>(rng() % 60);
      const std::int32_t N = 20 + static_cast<std::int32_t>(rng() % 60);
      std::vector<float> map = test::makeMap(kind, M, N, rng);
      if (repeat == 2) map = withHoles(std::move(map), rng);
      const Ordered o = order(map, GridShape(M, N));
      std::vector<Pixel> expected = o.pixels;
      const auto count = static_cast<std::int32_t>(o.pairs.size());
      joinGroups(expected.data(), o.pairs.data(), count, o.shape);
      for (int threads : {2, 7}) {
        ThreadPool pool(threads);
        for (std::int32_t most : {8, 64, 512}) {
          for (std::int32_t churn : {0, 3}) {
            JoinRounds rounds;
            rounds.leastWindow = 1;
            rounds.mostWindow = most;
            rounds.adaptive = false;
            rounds.teamChurn = churn;
            ParallelJoin join(o.shape, threads, rounds);
            std::vector<Pixel> pixels = o.pixels;
            join.run(pixels.data(), o.pairs.data(), count, &pool);
            ASSERT_EQ(outcome(pixels), outcome(expected))
                << test::describe(kind, M, N) << ", " << threads << " threads, windows up to "
                << most << ", churn " << churn;
            seen.halved += join.figures().halved;
            seen.doubled += join.figures().doubled;
          }
        }
      }
    }
  }
  EXPECT_GT(seen.halved, 100) << seen.halved;
  EXPECT_GT(seen.doubled, 100) << seen.doubled;
}

// Members let go between rounds and taken back in later start from member
// 0's figures; those let go touch nothing of the rounds they miss.
TEST(ParallelJoining, SameAsSequentialWhenMembersLeaveAndComeBack) {
  std::mt19937 rng(17);
  TeamChanges changes;
  for (test::MapKind kind : test::allMapKinds()) {
    const std::int32_t M = 60 + static_cast<std::int32_t>(rng() % 40);
    const std::int32_t N = 60 + static_cast<std::int32_t>(rng() % 40);
    const Ordered o = order(test::makeMap(kind, M, N, rng), GridShape(M, N));
    for (std::int32_t churn : {2, 5}) {
      expectSameAsSequential(o, test::describe(kind, M, N), {3, 8}, {64, 300}, churn, &changes);
    }
  }
  // The runs that start at the first pair have every worker in the team.
  EXPECT_GT(changes.letGo, 100) << changes.letGo;
  EXPECT_GT(changes.takenIn, 100) << changes.takenIn;
}

// A pair that waits must not see its absorbing side grown by a later pair
// committed meanwhile: on this 4 x 4 order the sequential pass compares sizes
// 3 and 2 at (5, 9), a rule without blocks 3 and 3, and every count differs.
TEST(ParallelJoining, WaitingPairsSeeTheSizesOfTheSequentialPass) {
  const std::int32_t M = 4, N = 4;
  const GridShape shape(M, N);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> phase(-3.1f, 3.1f);
  std::vector<float> map(16);
  for (float& v : map) v = phase(rng);
  std::vector<PixelPair> built(static_cast<std::size_t>(shape.pairCount()));
  const std::vector<float> roughness(map.size(), 0.0f);
  buildDownPairs(map.data(), roughness.data(), built.data(), shape);
  buildAcrossPairs(map.data(), roughness.data(), built.data(), shape);
  const PairLayout layout(shape);
  const std::pair<std::int32_t, std::int32_t> first[] = {{9, 13}, {5, 6}, {6, 7}, {5, 9}, {13, 14}};
  std::vector<PixelPair> head, rest;
  for (auto [f, s] : first) {
    for (const PixelPair& p : built) {
      const PairPixels ends = layout(p.position());
      if (ends.first == f && ends.second == s) head.push_back(p);
    }
  }
  ASSERT_EQ(head.size(), std::size(first));
  for (const PixelPair& p : built) {
    if (std::find_if(head.begin(), head.end(), [&](PixelPair h) { return h.bits == p.bits; }) ==
        head.end()) {
      rest.push_back(p);
    }
  }
  for (int variant = 0; variant < 20; ++variant) {
    Ordered o{shape, std::vector<Pixel>(map.size(), Pixel{-1, 0}), head};
    if (variant > 0) std::shuffle(rest.begin(), rest.end(), rng);
    o.pairs.insert(o.pairs.end(), rest.begin(), rest.end());
    expectSameAsSequential(o, "4x4, order " + std::to_string(variant), {2, 3},
                           {1, 2, 3, 4, 5, 6, 7, 8, 24});
  }
}

// Volumes and periodic axes: slice and seam pairs map to their voxels
// through the same layout in rounds as alone.
TEST(ParallelJoining, SameAsSequentialOnVolumesAndSeams) {
  std::mt19937 rng(16);
  const struct {
    std::int32_t M, N, K;
    std::array<bool, 3> periodic;
  } shapes[] = {{9, 11, 7, {false, false, false}}, {12, 10, 6, {true, false, true}},
                {30, 40, 1, {false, true, false}}, {5, 5, 40, {true, true, true}},
                {40, 3, 3, {true, true, false}}};
  for (const auto& s : shapes) {
    const GridShape shape(s.M, s.N, s.K, s.periodic);
    for (test::MapKind kind : {test::MapKind::smoothNoisy, test::MapKind::coarse, test::MapKind::invalid}) {
      const Ordered o = order(test::makeVolume(kind, s.M, s.N, s.K, rng), shape);
      const std::string what = std::string(test::nameOf(kind)) + " " + std::to_string(s.M) + "x" +
                               std::to_string(s.N) + "x" + std::to_string(s.K);
      expectSameAsSequential(o, what, {2, 5}, {7, 512});
    }
  }
}

}  // namespace
}  // namespace keltrix
