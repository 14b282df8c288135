// The pair ordering of one call, shared out over the workers that the
// driver gives it, with the prefix that is already final for the joining
// pass.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/pair_partition.h"
#include "internal/sorted_prefix.h"
#include "internal/records.h"
#include "keltrix/phase_unwrap.h"

namespace keltrix {

class StopRequest;
class ThreadPool;

class PairOrdering {
 public:
  // Room to order up to `count` pairs on up to `workers` workers, all of it
  // obtained here (throws std::bad_alloc). Arrays shorter than 2 * grain
  // are ordered by one worker, and no range is split among the workers
  // below grain / 2.
  // Stops early, the order unfinished, once `stop` is seen.
  PairOrdering(std::ptrdiff_t count, int workers, std::ptrdiff_t grain = kDefaultGrain,
               const StopRequest* stop = nullptr);
  ~PairOrdering();
  PairOrdering(const PairOrdering&) = delete;
  PairOrdering& operator=(const PairOrdering&) = delete;

  static constexpr std::ptrdiff_t kDefaultGrain = std::ptrdiff_t{1} << 15;

  // Starts on pairs[0 ... count - 1] (count at most the one of the
  // constructor): splits the start of the array with all of `pool`'s
  // workers, and leaves the rest as ranges for work().
  void start(PixelPair* pairs, std::ptrdiff_t count, ThreadPool* pool) noexcept;

  // Orders ranges until none is left to take and no other worker holds a
  // range longer than a worker's share, whose parts it would wait for. The
  // array is in its final arrangement once every worker that calls it after
  // start has returned.
  void work() noexcept;

  // Which leading positions are final: work() publishes them as it goes.
  SortedPrefix& prefix() noexcept { return prefix_; }

 private:
  class Queue;
  std::ptrdiff_t cutoffFor(std::ptrdiff_t count, int workers) const noexcept;

  std::ptrdiff_t count_;
  int workers_;
  std::ptrdiff_t grain_;
  SortedPrefix prefix_;
  PartitionScratch scratch_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace keltrix
