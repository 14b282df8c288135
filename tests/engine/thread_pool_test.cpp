// The pool runs every job on every worker exactly once, in runs that follow
// one another at once (the workers still spinning) and after pauses long
// enough for them to sleep, and a pool whose workers sleep or spin ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/thread_pool.h"

namespace keltrix {
namespace {

TEST(ThreadPool, EveryWorkerRunsEveryJobOnceWhetherItSpunOrSlept) {
  struct Case {
    int threads;
    int runs;
    std::chrono::microseconds pause;  // between runs: none, or long enough to sleep
  };
  for (const Case c : {Case{1, 50, {}}, Case{2, 2000, {}}, Case{7, 2000, {}},
                       Case{16, 500, {}}, Case{4, 20, std::chrono::microseconds(2000)},
                       Case{9, 20, std::chrono::microseconds(300)}}) {
    SCOPED_TRACE(c.threads);
    ThreadPool pool(c.threads);
    const int workers = pool.size();
    std::vector<int> ran(static_cast<std::size_t>(workers), 0);
    // Written by the job, read by the caller after run(): the pool's
    // hand-back must make each worker's writes visible.
    std::vector<int> lastRun(static_cast<std::size_t>(workers), -1);
    for (int r = 0; r < c.runs; ++r) {
      pool.run([&](int w) {
        ++ran[static_cast<std::size_t>(w)];
        lastRun[static_cast<std::size_t>(w)] = r;
      });
      for (int w = 0; w < workers; ++w) ASSERT_EQ(lastRun[static_cast<std::size_t>(w)], r);
      if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
    }
    for (int w = 0; w < workers; ++w) EXPECT_EQ(ran[static_cast<std::size_t>(w)], c.runs);
  }
}

TEST(ThreadPool, ChunksCoverTheCountOnceInRunsBackToBack) {
  ThreadPool pool(8);
  for (std::int64_t count : {0, 1, 7, 64, 1000, 100003}) {
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
    for (int r = 0; r < 3; ++r) {
      pool.forChunks(count, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) seen[static_cast<std::size_t>(i)].fetch_add(1);
      });
    }
    for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 3) << i;
  }
}

TEST(ThreadPool, EndsWhetherItsWorkersSpinOrSleep) {
  for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(5000)}) {
    for (int i = 0; i < 20; ++i) {
      ThreadPool pool(6);
      pool.run([](int) {});
      if (pause.count() > 0 && i % 5 == 0) std::this_thread::sleep_for(pause);
    }  // each destructor must join its workers, spinning or asleep
  }
  ThreadPool unused(5);  // never ran: its workers wait for the first run
}

}  // namespace
}  // namespace keltrix
