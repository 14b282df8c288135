// Many jobs on a few threads: a schedule that hands them out in order, fewer
// at once after a refusal for memory.
#if defined(__linux__)
#include <sched.h>
#endif

#include "keltrix/batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace keltrix {

namespace {

// Whoever sets the cancel flag does not wake the schedule, so a waiting
// worker looks at it this often.
constexpr auto kCancelLook = std::chrono::milliseconds(10);

class Schedule {
 public:
  Schedule(std::int64_t count, int workers, const BatchOptions& options)
      : count_(count),
        limit_(workers),
        stopAtFailure_(options.stopAtFailure),
        cancel_(options.cancel),
        state_(static_cast<std::size_t>(workers), kIdle) {}

  // The next job for `worker`, once there is room for it; -1 when none is to
  // start.
  std::int64_t take(int worker) {
    std::unique_lock lock(mutex_);
    waitUntil(lock, [&] { return next_ >= count_ || running_ < limit_; });
    if (stopped() || next_ >= count_) return -1;
    begin(worker);
    return next_++;
  }

  // After `job` of `worker` was refused for memory: true when it is to run
  // again, once there is room (the worker holds its place again); false when
  // it has failed: it ran alone, or the batch stopped meanwhile.
  bool again(int worker, std::int64_t job) {
    std::unique_lock lock(mutex_);
    const bool hadCompany = state_[static_cast<std::size_t>(worker)] == kWithCompany;
    leave(worker);
    if (hadCompany && !stopped()) {
      limit_ = std::max(1, std::min(limit_, running_ + 1) - 1);
      waitUntil(lock, [&] { return running_ < limit_; });
      if (!stopped()) {
        begin(worker);
        return true;
      }
    }
    fail(job);
    return false;
  }

  void end(int worker, std::int64_t job, bool failed) {
    std::lock_guard lock(mutex_);
    leave(worker);
    if (failed) fail(job);
  }

  // A job threw: nothing further starts.
  void abandon() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  BatchOutcome outcome() const {
    std::lock_guard lock(mutex_);
    return {.failed = failed_, .notStarted = count_ - next_, .firstFailure = firstFailure_};
  }

 private:
  // A worker's state: no job, or a job that has run alone so far, or one
  // that has had company at some time.
  enum State : char { kIdle, kAlone, kWithCompany };

  bool stopped() const { return stopped_ || (cancel_ != nullptr && cancel_->load()); }

  template <typename Ready>
  void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!stopped() && !ready()) changed_.wait_for(lock, kCancelLook);
  }

  void begin(int worker) {
    const bool alone = running_ == 0;
    for (State& s : state_) {
      if (s != kIdle) s = kWithCompany;
    }
    state_[static_cast<std::size_t>(worker)] = alone ? kAlone : kWithCompany;
    ++running_;
  }

  void leave(int worker) {
    state_[static_cast<std::size_t>(worker)] = kIdle;
    --running_;
    changed_.notify_all();
  }

  void fail(std::int64_t job) {
    ++failed_;
    if (firstFailure_ < 0) firstFailure_ = job;
    if (stopAtFailure_) stopped_ = true;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const std::int64_t count_;
  std::int64_t next_ = 0;
  int limit_;  // jobs at once
  int running_ = 0;
  const bool stopAtFailure_;
  const std::atomic<bool>* const cancel_;
  bool stopped_ = false;
  std::int64_t failed_ = 0;
  std::int64_t firstFailure_ = -1;
  std::vector<State> state_;  // per worker
};

}  // namespace

int threadsOrCores(int threads) noexcept {
  if (threads > 0) return threads;
#if defined(__linux__)
  // The cores this process may run on (taskset, a container's cpuset), not
  // all the machine has.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return std::min(CPU_COUNT(&allowed), 4096);
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min(cores, 4096u));
}

BatchOutcome runBatch(std::int64_t count, const BatchOptions& options,
                      const std::function<JobResult(std::int64_t, int)>& job) {
  if (count <= 0) return {};
  const int threads = threadsOrCores(options.threads);
  const int workers = static_cast<int>(
      std::clamp<std::int64_t>(options.jobsAtOnce > 0 ? options.jobsAtOnce : threads, 1, count));
  Schedule schedule(count, workers, options);
  std::mutex thrownMutex;
  std::exception_ptr thrown;

  auto work = [&](int worker) {
    const int share = std::max(1, threads / workers + (worker < threads % workers ? 1 : 0));
    for (std::int64_t i = schedule.take(worker); i >= 0; i = schedule.take(worker)) {
      JobResult result = JobResult::failed;
      try {
        result = job(i, share);
        while (result == JobResult::noMemory && schedule.again(worker, i)) result = job(i, share);
      } catch (...) {
        {
          std::lock_guard lock(thrownMutex);
          if (!thrown) thrown = std::current_exception();
        }
        schedule.abandon();
        schedule.end(worker, i, true);
        continue;
      }
      // Still refused: again() has counted it as failed.
      if (result != JobResult::noMemory) schedule.end(worker, i, result == JobResult::failed);
    }
  };

  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<std::size_t>(workers - 1));
  } catch (const std::bad_alloc&) {
  }
  for (int w = 1; w < workers && pool.size() < pool.capacity(); ++w) {
    try {
      pool.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // fewer workers; the jobs are the same
    }
  }
  work(0);
  for (std::thread& t : pool) t.join();
  if (thrown) std::rethrow_exception(thrown);
  return schedule.outcome();
}

}  // namespace keltrix
