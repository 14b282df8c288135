#include "internal/thread_pool.h"

#include <new>
#include <system_error>

namespace keltrix {

ThreadPool::ThreadPool(int threads) {
  const int wanted = threads < 1 ? 0 : threads - 1;
  workers_.reserve(static_cast<std::size_t>(wanted));
  for (int i = 0; i < wanted; ++i) {
    try {
      workers_.emplace_back([this, i] { work(i + 1); });
    } catch (const std::system_error&) {
      break;  // fewer threads: slower, never a different result
    } catch (const std::bad_alloc&) {
      // No room for the thread's state: likewise, and the ones started
      // must not be left joinable in an unwinding vector (terminate).
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  stopping_.store(true, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  published_.wakeAll();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::run(WorkerJob job) {
  if (workers_.empty()) {
    job(0);
    return;
  }
  // Every worker has left the last run (running_ came to 0), so none reads
  // job_ while it changes.
  job_ = &job;
  running_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  published_.wakeAll();
  job(0);
  spinThenSleep(finished_, [this] { return running_.load(std::memory_order_acquire) == 0; });
  job_ = nullptr;
}

void ThreadPool::work(int worker) {
  std::uint64_t seen = 0;
  for (;;) {
    spinThenSleep(published_,
                  [&] { return generation_.load(std::memory_order_acquire) != seen; });
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    (*job_)(worker);
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) finished_.wakeAll();
  }
}

}  // namespace keltrix
