// The pair ordering: a quicksort with rules of its own, and how its ranges
// are shared out. Its exact arrangement (the order of equal keys and the
// ranges left as they are included) decides the unwrapped result, so no
// library sort can stand in for it. The two parts of a split are
// independent, so they are ordered in any order, on any thread; the
// partitions themselves are in pair_partition.cpp.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/pair_partition.h"
#include "internal/sorted_prefix.h"
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include "internal/stop_request.h"

namespace keltrix {

namespace {

using Index = std::ptrdiff_t;

// Ranges at least this long look at the stop request before they are split.
constexpr Index kStopCheckLength = Index{1} << 15;

// Nested call on the shorter part, loop on the longer: the nesting depth
// stays below log2 of the length.
void sortSequential(PixelPair* a, Index first, Index last,
                    const StopRequest* stop = nullptr) noexcept {
  std::uint32_t pivot;
  while (!choosePivot(a, first, last, pivot)) {
    if (last - first >= kStopCheckLength && stopNow(stop)) return;
    const Index split = partitionPairs(a, first, last, pivot);
    if (split - first <= last - split + 1) {
      sortSequential(a, first, split - 1, stop);
      first = split;
    } else {
      sortSequential(a, split, last, stop);
      last = split - 1;
    }
  }
}

struct Range {
  Index first;
  Index last;
  Index length() const noexcept { return last - first + 1; }
};

// Splits the range at the start of the array with all workers together until
// it is no longer than `share`, so that the start is soon final for the
// joining pass; the right parts are left to the workers one by one. Ranges
// found finished on the way are published at once.
void splitTogether(PixelPair* a, Range r, std::vector<Range>& pending, Index share,
                   ThreadPool& pool, SortedPrefix* prefix) {
  std::vector<Index> counts;
  while (r.length() > share) {
    if (prefix && stopNow(prefix->stop())) return;
    std::uint32_t pivot;
    if (choosePivot(a, r.first, r.last, pivot)) {  // finished as it is
      if (prefix) prefix->finish(r.first, r.last);
      return;
    }
    const Index split = partitionParallel(a, r.first, r.last, pivot, pool, counts);
    pending.push_back({split, r.last});
    r.last = split - 1;
  }
  pending.push_back(r);
}

// Workers take ranges from a shared list, lowest position first so that the
// array becomes final from its start; a range longer than `cutoff` is split,
// its right part handed back to the list when it is long too.
class RangeQueue {
 public:
  // Ranges handed back are longer than `cutoff` and disjoint, so the list
  // never needs more room than it gets here, before any worker starts.
  RangeQueue(PixelPair* a, std::vector<Range> pending, Index length, Index cutoff,
             SortedPrefix* prefix)
      : a_(a), pending_(std::move(pending)), cutoff_(cutoff), prefix_(prefix),
        stop_(prefix ? prefix->stop() : nullptr) {
    pending_.reserve(pending_.size() + static_cast<std::size_t>(length / cutoff) + 1);
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !pending_.empty() || active_ == 0; });
      if (stopNow(stop_)) pending_.clear();  // the others find nothing left
      if (pending_.empty()) {
        if (active_ == 0) changed_.notify_all();
        return;
      }
      auto lowest = std::min_element(pending_.begin(), pending_.end(),
                                     [](Range x, Range y) { return x.first < y.first; });
      Range r = *lowest;
      pending_.erase(lowest);
      ++active_;
      lock.unlock();
      sortRange(r);
      lock.lock();
      if (--active_ == 0 && pending_.empty()) changed_.notify_all();
    }
  }

 private:
  void done(Range r) {
    if (prefix_ && r.length() > 0) prefix_->finish(r.first, r.last);
  }

  void sortRange(Range r) {
    std::uint32_t pivot;
    while (r.length() > cutoff_) {
      if (stopNow(stop_)) return;
      if (choosePivot(a_, r.first, r.last, pivot)) {
        done(r);
        return;
      }
      const Index split = partitionPairs(a_, r.first, r.last, pivot);
      const Range right{split, r.last};
      if (right.length() > cutoff_) {
        {
          std::lock_guard guard(mutex_);
          pending_.push_back(right);
        }
        changed_.notify_one();
      } else {
        sortSequential(a_, right.first, right.last, stop_);
        done(right);
      }
      r.last = split - 1;
    }
    sortSequential(a_, r.first, r.last, stop_);
    done(r);
  }

  PixelPair* a_;
  std::vector<Range> pending_;
  Index cutoff_;
  SortedPrefix* prefix_;
  const StopRequest* stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
};

}  // namespace

void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last,
               ThreadPool* pool) {
  sortPairs(pairs, first, last, pool, nullptr, {});
}

void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last,
               ThreadPool* pool, SortedPrefix* prefix,
               const std::function<void()>& consumer) {
  const Range whole{first, last};
  const bool parallel = pool != nullptr && pool->size() > 1 &&
                        whole.length() >= (Index{1} << 16);
  const StopRequest* stop = prefix ? prefix->stop() : nullptr;
  if (!parallel) {
    sortSequential(pairs, first, last, stop);
    if (stopNow(stop)) return;
    if (prefix && whole.length() > 0) prefix->finish(first, last);
    if (consumer) consumer();
    return;
  }
  const Index cutoff = std::max<Index>(whole.length() / (8 * pool->size()), Index{1} << 14);
  std::vector<Range> pending;
  splitTogether(pairs, whole, pending, std::max<Index>(whole.length() / (4 * pool->size()), cutoff),
                *pool, prefix);
  RangeQueue queue(pairs, std::move(pending), whole.length(), cutoff, prefix);
  // With a consumer, worker 0 consumes the final prefix while the others sort.
  pool->run([&](int worker) {
    if (consumer && worker == 0) {
      consumer();
    } else {
      queue.work();
    }
  });
}

}  // namespace keltrix
