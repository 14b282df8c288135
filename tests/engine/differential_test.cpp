// The engine against the oracle, bit for bit, on many maps and thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "internal/unwrap_knobs.h"
#include "test_maps.h"
#include "test_support.h"

namespace keltrix {
namespace {

void expectSameAsOracle(const std::vector<float>& map, std::int32_t M, std::int32_t N,
                        std::uint32_t state, const std::string& what) {
  std::vector<float> expected(map.size());
  RandSequence oracleDraws(state);
  oracle::unwrapPhaseMap(map.data(), expected.data(), M, N, oracleDraws);
  // The default grain, and grains small enough that the map really runs on
  // every thread: the shared partitions, the range queue, the prefix handoff
  // and the joining rounds.
  const struct {
    int threads;
    std::int32_t grain;
  } runs[] = {{1, 0}, {2, 0}, {7, 0}, {16, 0}, {3, 1}, {16, 2}};
  for (auto [threads, grain] : runs) {
    std::vector<float> actual(map.size());
    RandSequence draws(state);
    unwrapPhaseWith(map.data(), actual.data(), {M, N}, {.draws = &draws, .threads = threads},
                    {.grain = grain});
    ASSERT_EQ(test::bitsOf(actual), test::bitsOf(expected))
        << what << ", " << threads << " threads, grain " << grain;
    ASSERT_EQ(draws.state(), oracleDraws.state()) << what;
  }
}

TEST(Differential, RandomMapsOfManyShapesAndKinds) {
  std::mt19937 rng(2026);
  const std::int32_t sides[] = {1, 2, 3, 4, 5, 7, 16, 33, 100, 257};
  for (std::int32_t M : sides) {
    for (std::int32_t N : sides) {
      for (test::MapKind kind : test::allMapKinds()) {
        const std::vector<float> map = test::makeMap(kind, M, N, rng);
        expectSameAsOracle(map, M, N, static_cast<std::uint32_t>(rng()),
                           test::describe(kind, M, N));
      }
    }
  }
}

TEST(Differential, LargerMapsUseEveryThread) {
  std::mt19937 rng(7);
  for (test::MapKind kind : test::allMapKinds()) {
    const std::int32_t M = 300 + static_cast<std::int32_t>(rng() % 200);
    const std::int32_t N = 300 + static_cast<std::int32_t>(rng() % 200);
    expectSameAsOracle(test::makeMap(kind, M, N, rng), M, N, 1, test::describe(kind, M, N));
  }
}

// Long single rows and columns, and maps of two or three rows or columns,
// reach the parallel ordering with pairs of one kind only.
TEST(Differential, LongThinMaps) {
  std::mt19937 rng(8);
  const struct {
    std::int32_t M, N;
  } shapes[] = {{1, 90000}, {90000, 1}, {2, 40000}, {40000, 2}, {3, 30000}, {30000, 3}};
  for (auto [M, N] : shapes) {
    for (test::MapKind kind : {test::MapKind::pureNoise, test::MapKind::plane, test::MapKind::coarse}) {
      expectSameAsOracle(test::makeMap(kind, M, N, rng), M, N, 11, test::describe(kind, M, N));
    }
  }
}

}  // namespace
}  // namespace keltrix
