// Many jobs on a few threads: each job once, its share of the threads, a stop
// after a failure or a cancel, fewer jobs at once after a refusal for memory,
// and no thread left running once the batch has returned or thrown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <keltrix/batch.h>
#include "thread_count.h"

namespace keltrix {
namespace {

// Hands runBatch small lambdas as jobs and checks what they recorded against the BatchOutcome it
// returns. Jobs may run on several threads at once, so what they share sits in atomics or behind a
// mutex, and the checks read it only after runBatch has returned or thrown. Sleeps and a condition
// variable make jobs overlap where a test needs them side by side. Tight imitates scarce memory by
// refusing a job while too many others run. Two tests take the thread count before their first
// batch and compare it again after each one.
TEST(Batch, EveryJobOnceWithItsShareOfTheThreads) {
  struct Case {
    std::int64_t jobs;
    int jobsAtOnce, threads;
    int expectedWorkers;
    std::vector<int> shares;  // of the workers, sorted
  };
  // Shares differ by at most one and never fall below one: 15 threads over 4 workers give 3, 4, 4,
  // 4, while 5 jobs on 4 threads still get 5 workers of one thread each. With jobsAtOnce 0, the
  // smaller of jobs and threads sets the number of workers.
  const Case cases[] = {{10, 1, 15, 1, {15}},       {10, 4, 15, 4, {3, 4, 4, 4}},
                        {10, 15, 15, 10, {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}},
                        {3, 0, 15, 3, {5, 5, 5}},   {40, 0, 4, 4, {1, 1, 1, 1}},
                        {5, 8, 4, 5, {1, 1, 1, 1, 1}}, {1, 1, 1, 1, {1}}, {0, 3, 3, 0, {}}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.jobs));
    std::mutex m;
    std::condition_variable all;
    std::vector<int> shares;
    const BatchOutcome outcome =
        runBatch(c.jobs, {.jobsAtOnce = c.jobsAtOnce, .threads = c.threads}, [&](std::int64_t i, int t) {
          ++runs[static_cast<std::size_t>(i)];
          std::unique_lock lock(m);
          // A worker held here cannot take a second job, so the first expectedWorkers jobs report
          // the shares of that many different workers.
          if (i < c.expectedWorkers) {
            // The first jobs wait for each other, so that each worker holds one.
            shares.push_back(t);
            all.notify_all();
            // The wait releases the mutex so the other jobs can add their shares; the time limit
            // keeps a batch with too few workers from hanging the test.
            all.wait_for(lock, std::chrono::seconds(10),
                         [&] { return shares.size() == static_cast<std::size_t>(c.expectedWorkers); });
          }
          return JobResult::done;
        });
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(outcome.notStarted, 0);
    EXPECT_EQ(outcome.firstFailure, -1);
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    std::sort(shares.begin(), shares.end());
    EXPECT_EQ(shares, c.shares) << c.jobs << " jobs, " << c.jobsAtOnce << " at once, " << c.threads << " threads";
  }
}

TEST(Batch, FailuresAreCountedAndStopWhenAsked) {
  for (const bool stop : {false, true}) {
    std::atomic<int> ran{0};
    const BatchOutcome outcome =
        runBatch(20, {.jobsAtOnce = 1, .threads = 4, .stopAtFailure = stop}, [&](std::int64_t i, int) {
          ++ran;
          return i == 5 || i == 7 ? JobResult::failed : JobResult::done;
        });
    // Stopped: jobs 6 to 19 never start.
    EXPECT_EQ(ran.load(), stop ? 6 : 20);
    // With the stop, jobs 0 to 5 run and only job 5 fails, leaving 14 unstarted; without it, job 7
    // fails too.
    EXPECT_EQ(outcome.failed, stop ? 1 : 2);
    EXPECT_EQ(outcome.notStarted, stop ? 14 : 0);
    EXPECT_EQ(outcome.firstFailure, 5);
  }
}

TEST(Batch, NoJobStartsOnceTheCancelFlagIsSet) {
  for (const int atOnce : {1, 3}) {
    std::atomic<bool> cancel{false};
    std::atomic<int> ran{0};
    const BatchOutcome outcome =
        runBatch(30, {.jobsAtOnce = atOnce, .threads = 3, .cancel = &cancel}, [&](std::int64_t i, int) {
          ++ran;
          if (i == 4) cancel.store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return JobResult::done;
        });
    // Job 4 and those already running beside it end; nothing starts after.
    EXPECT_LE(ran.load(), 5 + atOnce - 1) << atOnce;
    EXPECT_EQ(outcome.failed, 0);
    // Every job is either run or counted as not started, wherever the cancel happened to land.
    EXPECT_EQ(outcome.notStarted, 30 - ran.load());
  }
  std::atomic<bool> set{true};
  std::atomic<int> ran{0};
  const BatchOutcome none = runBatch(5, {.cancel = &set}, [&](std::int64_t, int) {
    ++ran;
    return JobResult::done;
  });
  EXPECT_EQ(none.notStarted, 5);
  EXPECT_EQ(ran.load(), 0);
}

TEST(Batch, AThrowingJobStopsTheBatchAndIsRethrownOnceTheOthersHaveEnded) {
  const int before = test::threadCountBefore();
  for (const int atOnce : {1, 4}) {
    std::atomic<int> running{0}, started{0};
    try {
      runBatch(40, {.jobsAtOnce = atOnce, .threads = 4}, [&](std::int64_t i, int) {
        ++started;
        ++running;
        // Job 6 sleeps less than the others, so with four at once its neighbours are likely still
        // running when it throws.
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 6 ? 1 : 5));
        // Must come before the throw, or job 6 itself would still count as running in the handler.
        --running;
        if (i == 6) throw std::runtime_error("job 6");
        return JobResult::done;
      });
      ADD_FAILURE() << "not thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "job 6");
      // Zero here means the exception came out only after the jobs beside it had ended.
      EXPECT_EQ(running.load(), 0);
    }
    // One at a time: nothing after job 6. Several: what started beside it.
    if (atOnce == 1) EXPECT_EQ(started.load(), 7);
    EXPECT_LT(started.load(), 40);
    EXPECT_EQ(test::threadCountSettlingAt(before), before);
  }
}

// A job refused for memory whenever `room` others run.
struct Tight {
  // Must stay the first member: Tight{room} sets it by position and leaves the rest at their
  // defaults.
  int room;
  std::mutex m;
  int running = 0, peak = 0, refusals = 0;
  JobResult operator()() {
    {
      std::lock_guard lock(m);
      // A refused job leaves running as it was, so it has nothing to give back.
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
    const BatchOutcome outcome = runBatch(40, {.jobsAtOnce = 8, .threads = 8}, [&](std::int64_t i, int) {
      const JobResult r = tight();
      // Only finished runs count, so a refused try followed by a good one still gives exactly 1.
      if (r == JobResult::done) ++done[static_cast<std::size_t>(i)];
      return r;
    });
    EXPECT_EQ(outcome.failed, 0) << room;
    for (const auto& d : done) EXPECT_EQ(d.load(), 1);
    EXPECT_GT(tight.refusals, 0);
    EXPECT_LE(tight.peak, room);
  }
}

TEST(Batch, AJobRefusedForMemoryOnItsOwnFails) {
  std::atomic<int> tries{0};
  const BatchOutcome outcome = runBatch(3, {.jobsAtOnce = 3, .threads = 3}, [&](std::int64_t, int) {
    ++tries;
    return JobResult::noMemory;
  });
  // The jobs only ever return noMemory, yet each must end up counted as failed.
  EXPECT_EQ(outcome.failed, 3);
  EXPECT_LE(tries.load(), 3 + 2 + 1);  // each tried again only while it had company
}

TEST(Batch, ARefusalOnItsOwnStopsTheBatchWhenAsked) {
  std::atomic<int> ran{0};
  const BatchOutcome outcome =
      runBatch(10, {.jobsAtOnce = 1, .threads = 2, .stopAtFailure = true}, [&](std::int64_t i, int) {
        ++ran;
        return i == 3 ? JobResult::noMemory : JobResult::done;
      });
  // With one job at a time, job 3 is refused while nothing else runs, which counts as a failure
  // and triggers the stop: jobs 0 to 3 ran and 6 never started.
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_EQ(outcome.firstFailure, 3);
  EXPECT_EQ(outcome.notStarted, 6);
}

TEST(Batch, EveryThreadHasEndedWhenItReturns) {
  const int before = test::threadCountBefore();
  for (const int atOnce : {1, 2, 7, 15}) {
    runBatch(20, {.jobsAtOnce = atOnce, .threads = 15}, [](std::int64_t, int) { return JobResult::done; });
    // Checked after each batch, so a leftover thread is reported with the atOnce that left it.
    EXPECT_EQ(test::threadCountSettlingAt(before), before) << atOnce;
  }
}

}  // namespace
}  // namespace keltrix
