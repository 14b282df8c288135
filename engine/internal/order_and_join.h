// The ordering and the joining pass as a call runs them together: the pass
// follows the ordering on its ordered prefix, worker 0 from the start and
// every other worker once the ordering has no range left for it (and no long
// one whose parts it waits for).
#pragma once

#include "internal/pair_ordering.h"
#include "internal/parallel_joining.h"
#include "internal/thread_pool.h"

namespace keltrix {

// The moments of a worker that `seen(worker, moment)` is told of.
enum class JoinMoment { started, leftOrdering, leftPass };

// After ordering.start() and joining.begin(); on the pool's workers, or on
// the calling thread alone.
template <typename Seen>
void orderAndJoin(PairOrdering& ordering, ParallelJoin& joining, ThreadPool* pool, Seen&& seen) {
  const auto work = [&](int worker) {
    seen(worker, JoinMoment::started);
    if (worker != 0 || pool == nullptr) ordering.work();
    seen(worker, JoinMoment::leftOrdering);
    joining.work(worker);
    seen(worker, JoinMoment::leftPass);
  };
  if (pool != nullptr) {
    pool->run(work);
  } else {
    work(0);
  }
}

inline void orderAndJoin(PairOrdering& ordering, ParallelJoin& joining, ThreadPool* pool) {
  orderAndJoin(ordering, joining, pool, [](int, JoinMoment) {});
}

}  // namespace keltrix
