// Many jobs (the maps of a stack, the files of a folder) on a few threads,
// each job's own work on its share of the threads, for front ends.
//
// The rule for memory: a job refused for memory while other jobs ran beside
// it is run again once fewer run at once (it has kept nothing, so it gives
// the same result); one refused while it ran alone has failed, as it would
// have in a loop of one job after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace keltrix {

enum class JobResult {
  done,
  failed,
  noMemory,  // refused for memory, having kept nothing; may be run again
};

struct BatchOptions {
  int jobsAtOnce = 0;  // 0: as many as threads
  int threads = 0;     // for all jobs together; 0: all cores
  // After a failed job no further job starts (the jobs still running end).
  bool stopAtFailure = false;
  // Once set (from any thread), no further job starts; the jobs running end
  // as they do.
  const std::atomic<bool>* cancel = nullptr;
};

struct BatchOutcome {
  std::int64_t failed = 0;        // a job refused for memory on its own among them
  std::int64_t notStarted = 0;    // after a stop or a cancel
  std::int64_t firstFailure = -1;  // the job whose failure came first; -1: none failed
};

// Runs job(i, threads) for every i in [0, count), in order of i, at most
// jobsAtOnce at once, each with its share of the threads (they differ by at
// most one). Every thread it starts has ended when it returns. A job that
// throws stops the batch as a failure would, and its exception is rethrown
// once the running jobs have ended. `job` must be safe to call from several
// threads at once; the calling thread runs jobs too.
BatchOutcome runBatch(std::int64_t count, const BatchOptions& options,
                      const std::function<JobResult(std::int64_t index, int threads)>& job);

// `threads` when it is above 0, else the cores this process may run on (its
// affinity, on Linux), at most 4096: what "all cores" means for every call.
int threadsOrCores(int threads) noexcept;

}  // namespace keltrix
