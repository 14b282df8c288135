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
#include "internal/pair_ordering.h"
#include "internal/short_ranges.h"
#include "internal/sorted_prefix.h"
#include "internal/stages.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"

namespace keltrix {

namespace {

using Index = std::ptrdiff_t;

// Ranges at least this long look at the stop request before they are split.
constexpr Index kStopCheckLength = Index{1} << 15;

// Nested call on the shorter part, loop on the longer: the nesting depth
// stays below log2 of the length. Short ranges go by table.
void sortSequential(PixelPair* a, Index first, Index last,
                    const StopRequest* stop = nullptr) noexcept {
  std::uint32_t pivot;
  for (;;) {
    if (last - first < kShortRange) {
      orderShortRange(a, first, last);
      return;
    }
    if (choosePivot(a, first, last, pivot)) return;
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

// Splits the range at the start of the array with all workers together at
// most this many times.
constexpr std::size_t kTogether = 64;

}  // namespace

// Ranges the workers take, lowest position first so that the array becomes
// final from its start; a range longer than `cutoff` is split, and its right
// part handed back to the list when that is longer than `cutoff` too.
// A range is long when it is longer than a worker's share of the array. A
// worker that finds the list empty does not leave while another worker still
// holds a long range: it waits for the parts that range will hand back, and
// leaves once no long range is held. Had it left at once, the long ranges of
// the first splits would be ordered by the few workers that took them, the
// joining pass waiting on them with everyone else.
class PairOrdering::Queue {
 public:
  // Before work() starts, as push() and reserve() are.
  void reset(PixelPair* a, Index cutoff, Index share, SortedPrefix* prefix) noexcept {
    a_ = a;
    cutoff_ = cutoff;
    prefix_ = prefix;
    stop_ = prefix ? prefix->stop() : nullptr;
    pending_.clear();
    longHeld_ = 0;
    longLength_ = std::max(share, cutoff);
  }
  // Room was reserved for every range that can be pending at once.
  bool full() const noexcept { return pending_.size() == pending_.capacity(); }
  void push(Range r) noexcept { pending_.push_back(r); }
  void reserve(std::size_t ranges) { pending_.reserve(ranges); }

  void work() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopNow(stop_)) pending_.clear();  // the others find nothing left
      if (pending_.empty()) {
        if (longHeld_ == 0) return;
        listChanged_.wait(lock);
        continue;
      }
      auto lowest = std::min_element(pending_.begin(), pending_.end(),
                                     [](Range x, Range y) { return x.first < y.first; });
      Range r = *lowest;
      pending_.erase(lowest);
      bool held = r.length() > longLength_;
      longHeld_ += held;
      lock.unlock();
      sortRange(r, held);
      lock.lock();
      if (held && --longHeld_ == 0) listChanged_.notify_all();
    }
  }

 private:
  void done(Range r) noexcept {
    if (prefix_ && r.length() > 0) prefix_->finish(r.first, r.last);
  }

  // A held range no longer long: the workers waiting for its parts may leave.
  void release(bool& held) noexcept {
    if (!held) return;
    held = false;
    std::lock_guard guard(mutex_);
    if (--longHeld_ == 0) listChanged_.notify_all();
  }

  // `held`: r is a long range counted in longHeld_; released here once it
  // is no longer long, or by work() when this returns early.
  void sortRange(Range r, bool& held) noexcept {
    std::uint32_t pivot;
    while (r.length() > cutoff_) {
      if (stopNow(stop_)) return;
      if (choosePivot(a_, r.first, r.last, pivot)) {
        done(r);
        return;
      }
      const Index split = partitionPairs(a_, r.first, r.last, pivot);
      const Range right{split, r.last};
      bool handedBack = false;
      if (right.length() > cutoff_) {
        std::lock_guard guard(mutex_);
        if (!full()) {
          pending_.push_back(right);
          handedBack = true;
        }
      }
      if (handedBack) listChanged_.notify_one();
      if (!handedBack) {
        sortSequential(a_, right.first, right.last, stop_);
        done(right);
      }
      r.last = split - 1;
      if (r.length() <= longLength_) release(held);
    }
    sortSequential(a_, r.first, r.last, stop_);
    if (stopNow(stop_)) return;
    done(r);
  }

  PixelPair* a_ = nullptr;
  std::vector<Range> pending_;
  Index cutoff_ = 1;
  SortedPrefix* prefix_ = nullptr;
  const StopRequest* stop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable listChanged_;  // a part handed back, or no long range held
  Index longLength_ = 1;
  int longHeld_ = 0;  // long ranges that workers hold
};

PairOrdering::PairOrdering(std::ptrdiff_t count, int workers, std::ptrdiff_t grain,
                           const StopRequest* stop)
    : count_(count), workers_(std::max(1, workers)), grain_(std::max<std::ptrdiff_t>(1, grain)),
      prefix_(count, stop), queue_(new Queue) {
  const Index cutoff = cutoffFor(count, workers_);
  // Disjoint ranges longer than the cutoff, and the ranges split off together.
  queue_->reserve(static_cast<std::size_t>(count / cutoff) + kTogether + 2);
  scratch_.reserve(count, workers_);
}

PairOrdering::~PairOrdering() = default;

std::ptrdiff_t PairOrdering::cutoffFor(std::ptrdiff_t count, int workers) const noexcept {
  return std::max<Index>(count / (8 * Index{workers}), std::max<Index>(1, grain_ / 2));
}

void PairOrdering::start(PixelPair* pairs, std::ptrdiff_t count, ThreadPool* pool) noexcept {
  count = std::min(count, count_);
  prefix_.limitTo(count);
  const Index workers = workersOf(pool);
  const Index team = std::min<Index>(workers, workers_);
  const Index cutoff = cutoffFor(count, static_cast<int>(team));
  // One worker orders a short array: no range of it counts as long.
  const bool alone = pool == nullptr || workers == 1 || count < 2 * grain_;
  queue_->reset(pairs, cutoff, alone ? count : count / team, &prefix_);
  if (alone) {
    queue_->push({0, count - 1});
    return;
  }
  // The start of the array is split by all workers together until it is no
  // longer than `share`, so that it is soon final for the joining pass.
  const Index share = std::max<Index>(count / (4 * workers), cutoff);
  Range r{0, count - 1};
  for (std::size_t together = 0; r.length() > share && together < kTogether; ++together) {
    if (stopNow(prefix_.stop())) return;
    std::uint32_t pivot;
    if (choosePivot(pairs, r.first, r.last, pivot)) {  // finished as it is
      prefix_.finish(r.first, r.last);
      return;
    }
    const Index split = partitionParallel(pairs, r.first, r.last, pivot, *pool, scratch_);
    queue_->push({split, r.last});
    r.last = split - 1;
  }
  queue_->push(r);
}

void PairOrdering::work() noexcept { queue_->work(); }

void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last,
               ThreadPool* pool) {
  if (last < first) return;
  PairOrdering ordering(last - first + 1, workersOf(pool));
  ordering.start(pairs + first, last - first + 1, pool);
  if (pool == nullptr) {
    ordering.work();
  } else {
    pool->run([&](int) { ordering.work(); });
  }
}

}  // namespace keltrix
