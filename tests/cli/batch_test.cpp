// Many jobs on a few threads: each job once, its share of the threads, a stop
// after a failure, and fewer jobs at once after a refusal for memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "batch.h"

namespace keltrix::cli {
namespace {

TEST(Batch, EveryJobOnceWithItsShareOfTheThreads) {
  struct Case {
    std::int64_t jobs;
    int workers, threads;
    int expectedWorkers;
    std::vector<int> shares;  // of the workers, sorted
  };
  const Case cases[] = {{10, 1, 15, 1, {15}},       {10, 4, 15, 4, {3, 4, 4, 4}},
                        {10, 15, 15, 10, {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}},
                        {3, 0, 15, 3, {5, 5, 5}},   {40, 0, 4, 4, {1, 1, 1, 1}},
                        {5, 8, 4, 5, {1, 1, 1, 1, 1}}, {1, 1, 1, 1, {1}}, {0, 3, 3, 0, {}}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.jobs));
    std::mutex m;
    std::condition_variable all;
    std::vector<int> shares;
    const std::int64_t failed = runBatch(c.jobs, {.workers = c.workers, .threads = c.threads}, [&](std::int64_t i, int t) {
      ++runs[static_cast<std::size_t>(i)];
      std::unique_lock lock(m);
      if (i < c.expectedWorkers) {
        // The first jobs wait for each other, so that each worker holds one.
        shares.push_back(t);
        all.notify_all();
        all.wait_for(lock, std::chrono::seconds(10), [&] { return shares.size() == static_cast<std::size_t>(c.expectedWorkers); });
      }
      return JobResult::done;
    });
    EXPECT_EQ(failed, 0);
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    std::sort(shares.begin(), shares.end());
    EXPECT_EQ(shares, c.shares) << c.jobs << " jobs, " << c.workers << " workers, " << c.threads << " threads";
  }
}

TEST(Batch, FailuresAreCountedAndStopWhenAsked) {
  for (const bool stop : {false, true}) {
    std::atomic<int> ran{0};
    const std::int64_t failed = runBatch(20, {.workers = 1, .threads = 4, .stopAtFailure = stop}, [&](std::int64_t i, int) {
      ++ran;
      return i == 5 || i == 7 ? JobResult::failed : JobResult::done;
    });
    // Stopped: jobs 6 to 19 never start and count as failed.
    EXPECT_EQ(ran.load(), stop ? 6 : 20);
    EXPECT_EQ(failed, stop ? 15 : 2);
  }
}

// A job refused for memory whenever `room` others run.
struct Tight {
  int room;
  std::mutex m;
  int running = 0, peak = 0, refusals = 0;
  JobResult operator()() {
    {
      std::lock_guard lock(m);
      if (running >= room) {
        ++refusals;
        return JobResult::noMemory;
      }
      peak = std::max(peak, ++running);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // so that jobs overlap
    std::lock_guard lock(m);
    --running;
    return JobResult::done;
  }
};

TEST(Batch, JobsRefusedForMemoryRunAgainWithFewerAtOnce) {
  for (const int room : {1, 3}) {
    Tight tight{room};
    std::vector<std::atomic<int>> done(40);
    const std::int64_t failed = runBatch(40, {.workers = 8, .threads = 8}, [&](std::int64_t i, int) {
      const JobResult r = tight();
      if (r == JobResult::done) ++done[static_cast<std::size_t>(i)];
      return r;
    });
    EXPECT_EQ(failed, 0) << room;
    for (const auto& d : done) EXPECT_EQ(d.load(), 1);
    EXPECT_GT(tight.refusals, 0);
    EXPECT_LE(tight.peak, room);
  }
}

TEST(Batch, AJobRefusedForMemoryOnItsOwnFails) {
  std::atomic<int> tries{0};
  const std::int64_t failed = runBatch(3, {.workers = 3, .threads = 3}, [&](std::int64_t, int) {
    ++tries;
    return JobResult::noMemory;
  });
  EXPECT_EQ(failed, 3);
  EXPECT_LE(tries.load(), 3 + 2 + 1);  // each tried again only while it had company
}

}  // namespace
}  // namespace keltrix::cli
