// A call of all cores leaves out the cores other tasks keep busy: the
// system's count of runnable tasks read right, and a team that never falls
// below one or rises above the cores.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <keltrix/batch.h>
#include <keltrix/draws.h>
#include "internal/call_trace.h"
#include "internal/free_cores.h"
#include "internal/unwrap_knobs.h"
#include "test_maps.h"
#include "test_support.h"

namespace keltrix {
namespace {

TEST(FreeCores, OthersRunnableFromTheLoadLine) {
  struct Case {
    const char* line;
    int others;
  };
  const Case cases[] = {
      {"0.52 0.58 0.59 3/1020 4211\n", 2}, {"0.00 0.00 0.00 1/100 5\n", 0}, {"9.5 7.1 6.0 17/900 1", 16},
      {"0.5 0.5 0.5 0/10 1", 0},           {"", 0},                         {"0.5 0.5", 0},
      {"0.5 0.5 0.5 x/100 1", 0},          {"0.5 0.5 0.5 3", 0},            {"0.5 0.5 0.5 3 100", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(othersRunnableIn(c.line), c.others) << '"' << c.line << '"';
}

TEST(FreeCores, AtLeastOneAndNoMoreThanTheCores) {
  EXPECT_EQ(freeCoresOf(15, 0), 15);
  EXPECT_EQ(freeCoresOf(15, 2), 13);
  EXPECT_EQ(freeCoresOf(15, 40), 1);
  EXPECT_EQ(freeCoresOf(1, 3), 1);
  EXPECT_EQ(freeCoresOf(8, -1), 8);
  const int free = freeCores();
  EXPECT_GE(free, 1);
  EXPECT_LE(free, threadsOrCores(0));
}

// Two threads of this process that spin are runnable throughout: a call of
// all cores takes at most the others, and gives the bits of one thread.
TEST(FreeCores, ACallOfAllCoresLeavesOutCoresKeptBusy) {
#if defined(__linux__)
  const int cores = threadsOrCores(0);
  if (cores < 4 || sysconf(_SC_NPROCESSORS_ONLN) != cores) GTEST_SKIP() << "needs 4 or more cores, all of them ours";
#else
  GTEST_SKIP() << "the system's runnable tasks are read on Linux";
  const int cores = threadsOrCores(0);
#endif
  const std::int32_t M = 1024, N = 1024;
  std::mt19937 rng(5);
  const std::vector<float> in = test::makeMap(test::MapKind::smoothNoisy, M, N, rng);
  std::vector<float> alone(in.size()), together(in.size());
  RandSequence first(1);
  unwrapPhase(in.data(), alone.data(), {M, N}, {.draws = &first, .threads = 1});

  std::atomic<bool> stop{false};
  std::vector<std::jthread> spinners;
  for (int s = 0; s < 2; ++s) {
    spinners.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CallTrace trace;
  RandSequence second(1);
  unwrapPhaseWith(in.data(), together.data(), {M, N}, {.draws = &second, .threads = 0}, {.trace = &trace});
  stop = true;
  EXPECT_GE(trace.workers, 1);
  EXPECT_LE(trace.workers, cores - 2);
  EXPECT_EQ(test::bitsOf(together), test::bitsOf(alone));
}

}  // namespace
}  // namespace keltrix
