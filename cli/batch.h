// Many jobs (the maps of a stack, the files of a folder) on a few worker
// threads, each job's own work on its share of the threads.
#pragma once

#include <cstdint>
#include <functional>

namespace keltrix::cli {

enum class JobResult {
  done,
  failed,
  noMemory,  // refused for memory, having kept nothing; may be run again
};

struct BatchOptions {
  int workers = 0;  // jobs at once; 0: as many as threads
  int threads = 0;  // for all jobs together; 0: all cores
  // After a failed job no further job starts (the jobs still running end).
  bool stopAtFailure = false;
};

// Runs job(i, threads) for every i in [0, count), in order of i, and returns
// how many failed (a job not started after a stop counts as failed). A job
// refused for memory while other jobs ran alongside it is run again once
// fewer run at once; one refused while it ran alone has failed. `job` must be
// safe to call from several threads at once.
std::int64_t runBatch(std::int64_t count, const BatchOptions& options,
                      const std::function<JobResult(std::int64_t index, int threads)>& job);

// Threads for all jobs together when `threads` is 0: the cores.
int threadsOrCores(int threads);

}  // namespace keltrix::cli
