#include "batch.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace keltrix::cli {

namespace {

// Hands out the jobs in order, fewer at once after a refusal for memory.
class Schedule {
 public:
  Schedule(std::int64_t count, int limit, bool stopAtFailure)
      : count_(count), limit_(limit), stopAtFailure_(stopAtFailure) {}

  // The next job, once there is room for it; -1 when none is left to start.
  std::int64_t take(int worker) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || next_ >= count_ || running() < limit_; });
    if (stopped_ || next_ >= count_) return -1;
    begin(worker);
    return next_++;
  }

  // After a refusal for memory: true when the job is to run again, once
  // there is room for it (then the worker holds its place again).
  bool refused(int worker) {
    std::unique_lock lock(mutex_);
    const bool hadCompany = company_.at(worker);
    company_.erase(worker);
    changed_.notify_all();
    if (!hadCompany || stopped_) return false;
    limit_ = std::max(1, std::min(limit_, running() + 1) - 1);
    changed_.wait(lock, [&] { return stopped_ || running() < limit_; });
    if (stopped_) return false;
    begin(worker);
    return true;
  }

  void end(int worker, bool failed) {
    std::lock_guard lock(mutex_);
    company_.erase(worker);
    if (failed && stopAtFailure_) stopped_ = true;
    changed_.notify_all();
  }

  std::int64_t started() const {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  int running() const { return static_cast<int>(company_.size()); }

  void begin(int worker) {
    const bool alone = company_.empty();
    for (auto& [other, hasCompany] : company_) hasCompany = true;
    company_[worker] = !alone;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const std::int64_t count_;
  std::int64_t next_ = 0;
  int limit_;
  const bool stopAtFailure_;
  bool stopped_ = false;
  std::map<int, bool> company_;  // running worker -> whether its job has had company
};

}  // namespace

int threadsOrCores(int threads) {
  if (threads > 0) return threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min(cores, 4096u));
}

std::int64_t runBatch(std::int64_t count, const BatchOptions& options,
                      const std::function<JobResult(std::int64_t, int)>& job) {
  if (count <= 0) return 0;
  const int threads = threadsOrCores(options.threads);
  const int workers =
      static_cast<int>(std::clamp<std::int64_t>(options.workers > 0 ? options.workers : threads, 1, count));
  Schedule schedule(count, workers, options.stopAtFailure);
  std::mutex failedMutex;
  std::int64_t failed = 0;

  auto work = [&](int worker) {
    const int share = std::max(1, threads / workers + (worker < threads % workers ? 1 : 0));
    for (std::int64_t i = schedule.take(worker); i >= 0; i = schedule.take(worker)) {
      JobResult result = job(i, share);
      while (result == JobResult::noMemory && schedule.refused(worker)) result = job(i, share);
      if (result == JobResult::noMemory) {
        std::lock_guard lock(failedMutex);
        ++failed;
        schedule.end(worker, true);
        continue;
      }
      if (result == JobResult::failed) {
        std::lock_guard lock(failedMutex);
        ++failed;
      }
      schedule.end(worker, result == JobResult::failed);
    }
  };

  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // fewer workers; the jobs are the same
    }
  }
  work(0);
  for (std::thread& t : pool) t.join();
  return failed + (count - schedule.started());
}

}  // namespace keltrix::cli
