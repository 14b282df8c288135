// The progress a call reports: its stages in order, and the pairs joined
// counting up to the pairs between valid pixels, on one thread and on many,
// without changing a bit of the result.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "internal/grid_shape.h"
#include "test_maps.h"
#include "test_support.h"

namespace keltrix {
namespace {

TEST(Progress, StagesInOrderAndPairsJoinedCountUpToTheValidPairs) {
  std::mt19937 rng(11);
  const std::int32_t M = 700, N = 650;
  std::vector<float> clean = test::makeMap(test::MapKind::smoothNoisy, M, N, rng);
  std::vector<float> holed = clean;
  for (std::int32_t c = 100; c < 200; ++c) {
    for (std::int32_t r = 300; r < 320; ++r) holed[static_cast<std::size_t>(r + M * c)] = NAN;
  }
  // Pairs between valid pixels: all but those touching the 20 x 100 hole.
  const std::int64_t all = GridShape(M, N).pairCount();
  const std::int64_t touching = 2 * (20 * 100) - 20 - 100 + 2 * 20 + 2 * 100;  // inside, plus the rim's
  for (const auto* map : {&clean, &holed}) {
    for (int threads : {1, 6}) {
      std::vector<float> expected(map->size()), actual(map->size());
      RandSequence plain(5), watched(5);
      unwrapPhaseMap(map->data(), expected.data(), M, N, {.draws = &plain, .threads = threads});

      UnwrapProgress progress;
      std::atomic<bool> done{false};
      std::vector<int> stages;
      bool monotone = true;
      std::thread watcher([&] {
        std::int64_t last = 0;
        while (!done.load()) {
          const int stage = progress.stage.load();
          if (stages.empty() || stages.back() != stage) stages.push_back(stage);
          const std::int64_t joined = progress.pairsJoined.load();
          if (stage == UnwrapProgress::joining && joined < last) monotone = false;
          last = joined;
          std::this_thread::yield();
        }
      });
      unwrapPhaseMap(map->data(), actual.data(), M, N,
                     {.draws = &watched, .threads = threads, .progress = &progress});
      done.store(true);
      watcher.join();

      EXPECT_EQ(test::bitsOf(actual), test::bitsOf(expected));
      EXPECT_EQ(progress.stage.load(), UnwrapProgress::finished);
      const std::int64_t valid = map == &clean ? all : all - touching;
      EXPECT_EQ(progress.pairCount.load(), valid) << threads << " threads";
      EXPECT_EQ(progress.pairsJoined.load(), valid);
      EXPECT_TRUE(monotone);
      for (std::size_t i = 1; i < stages.size(); ++i) EXPECT_LT(stages[i - 1], stages[i]);
    }
  }
}

TEST(Progress, ARefusedCallFinishesToo) {
  UnwrapProgress progress;
  const float in[4] = {0, 1, 2, 3};
  float out[4];
  EXPECT_THROW(unwrapPhase(in, out, {2, 2, 1, {true, false, false}}, {.progress = &progress}), UnwrapError);
  EXPECT_EQ(progress.stage.load(), UnwrapProgress::finished);
}

}  // namespace
}  // namespace keltrix
