// A small fork-join pool on std::thread, alive for one call of the engine.
// The engine uses no OpenMP or TBB runtime: MATLAB and Octave load their
// own, and two in one process clash.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/waiting.h"

namespace keltrix {

// A job for every worker of a pool, by reference: the callable lives at the
// caller's while the pool runs it, so handing it over obtains nothing.
class WorkerJob {
 public:
  template <typename Job>
    requires(!std::is_same_v<std::remove_cvref_t<Job>, WorkerJob>)
  WorkerJob(Job&& job) noexcept  // NOLINT: converts from any callable
      : object_(static_cast<const void*>(&job)),
        call_([](const void* object, int worker) {
          (*static_cast<std::remove_reference_t<Job>*>(const_cast<void*>(object)))(worker);
        }) {}
  void operator()(int worker) const { call_(object_, worker); }

 private:
  const void* object_;
  void (*call_)(const void*, int);
};

class ThreadPool {
 public:
  // Starts threads - 1 workers beside the caller. If the system refuses a
  // thread, or the memory for one, the pool works with the ones it has.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Workers including the caller.
  int size() const noexcept { return static_cast<int>(workers_.size()) + 1; }

  // Runs job(worker) for worker = 0 ... size() - 1, the caller taking 0, and
  // returns when all have finished. The job must not throw. Nothing is
  // obtained on the way.
  void run(WorkerJob job);

  // Splits [0, count) into contiguous chunks, kChunksPerWorker per worker,
  // and runs body(begin, end) on each, the workers taking the chunks in
  // turn: one that the system runs less (another process shares its core)
  // does fewer, rather than hold up the others.
  static constexpr std::int64_t kChunksPerWorker = 8;
  template <typename Body>
  void forChunks(std::int64_t count, Body&& body) {
    const std::int64_t chunks = std::min<std::int64_t>(count, size() * kChunksPerWorker);
    std::atomic<std::int64_t> taken{0};
    run([&](int) {
      for (std::int64_t c; (c = taken.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
        body(count * c / chunks, count * (c + 1) / chunks);
      }
    });
  }

 private:
  void work(int worker);

  std::vector<std::thread> workers_;
  // A run is published by a new generation, after its job; the workers
  // spin on the word for a while and then sleep, so that runs in quick
  // succession (a partition's count and exchange, split after split) do not
  // wait for every worker to be woken and to take a lock in turn.
  const WorkerJob* job_ = nullptr;
  alignas(64) std::atomic<std::uint64_t> generation_{0};
  alignas(64) std::atomic<int> running_{0};  // workers still on the run
  std::atomic<bool> stopping_{false};
  Bedroom published_;  // where workers wait for a run
  Bedroom finished_;   // where the caller waits for its workers
};

// Runs body(begin, end) over chunks of [0, count) on the pool, or on the
// calling thread when there is none.
template <typename Body>
void forChunks(ThreadPool* pool, std::int64_t count, Body&& body) {
  if (pool == nullptr || pool->size() == 1) {
    if (count > 0) body(std::int64_t{0}, count);
  } else {
    pool->forChunks(count, body);
  }
}

// Workers of `pool`, or 1 when there is none.
inline int workersOf(const ThreadPool* pool) noexcept { return pool ? pool->size() : 1; }

// Splits [0, count) into workersOf(pool) contiguous chunks, one per worker
// in order, and runs body(worker, begin, end) on each, empty chunks too.
template <typename Body>
void forNumberedChunks(ThreadPool* pool, std::int64_t count, Body&& body) {
  const std::int64_t parts = workersOf(pool);
  const auto job = [&](int worker) {
    body(worker, count * worker / parts, count * (worker + 1) / parts);
  };
  if (pool == nullptr) {
    job(0);
  } else {
    pool->run(job);
  }
}

}  // namespace keltrix
