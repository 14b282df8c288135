// The pair ordering: a quicksort with rules of its own. Its exact arrangement
// (the order of equal keys and the ranges left as they are included) decides
// the unwrapped result, so no library sort can stand in for it.
//
// The rules' partition scans from both ends and exchanges the k-th element
// at or above the pivot met from the left with the k-th element below it met
// from the right. Every element left of the split S (S - first being the
// count of keys below the pivot) is below it afterwards, so exactly the
// elements at or above the pivot in [first, S) trade places with exactly the
// elements below it in [S, last], the k-th from the left with the k-th from
// the right. Counting first and then exchanging in blocks gives the same
// exchanges without a branch per element. The two parts of a split are
// independent, so they are ordered in any order, on any thread.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

#include "phase_unwrap.h"
#include "thread_pool.h"

namespace keltrix {

namespace {

using Index = std::ptrdiff_t;

// Below this length the rules' own scans are the fastest form.
constexpr Index kScanLength = 48;
constexpr int kBlock = 128;

// A key is below the pivot exactly when the whole word is below the pivot
// shifted into the key's place.
inline std::uint64_t thresholdOf(std::uint32_t pivot) noexcept {
  return std::uint64_t{pivot} << PixelPair::kKeyShift;
}

// The rules' scans, for a pivot from choosePivot (which guarantees a key equal
// to it and a key below it inside the range, so neither scan leaves it).
Index partitionByScans(PixelPair* a, Index first, Index last,
                       std::uint32_t pivot) noexcept {
  const std::uint64_t p = thresholdOf(pivot);
  Index i = first;
  Index j = last;
  for (;;) {
    while (a[i].bits < p) ++i;
    while (a[j].bits >= p) --j;
    if (i >= j) return i;
    std::swap(a[i], a[j]);
    ++i;
    --j;
    if (i > j) return i;
  }
}

Index countBelow(const PixelPair* a, Index first, Index last,
                 std::uint32_t pivot) noexcept {
  const std::uint64_t p = thresholdOf(pivot);
  Index below = 0;
  for (Index i = first; i <= last; ++i) below += a[i].bits < p;
  return below;
}

// Exchanges the elements at or above the pivot in [first, split) with those
// below it in [split, last], the k-th from the left with the k-th from the
// right. Both sets are equally large for any pivot when split - first is the
// count of keys below it.
void exchangeAroundSplit(PixelPair* a, Index first, Index split, Index last,
                         std::uint32_t pivot) noexcept {
  const std::uint64_t p = thresholdOf(pivot);
  std::uint8_t fromLeft[kBlock];
  std::uint8_t fromRight[kBlock];
  Index leftNext = first, rightNext = last;  // next unscanned positions
  Index leftBase = 0, rightBase = 0;
  int leftCount = 0, leftTaken = 0, rightCount = 0, rightTaken = 0;
  for (;;) {
    while (leftCount == leftTaken && leftNext < split) {
      const int n = static_cast<int>(std::min<Index>(kBlock, split - leftNext));
      leftBase = leftNext;
      leftCount = leftTaken = 0;
      for (int t = 0; t < n; ++t) {
        fromLeft[leftCount] = static_cast<std::uint8_t>(t);
        leftCount += a[leftBase + t].bits >= p;
      }
      leftNext += n;
    }
    while (rightCount == rightTaken && rightNext >= split) {
      const int n = static_cast<int>(std::min<Index>(kBlock, rightNext - split + 1));
      rightBase = rightNext;
      rightCount = rightTaken = 0;
      for (int t = 0; t < n; ++t) {
        fromRight[rightCount] = static_cast<std::uint8_t>(t);
        rightCount += a[rightBase - t].bits < p;
      }
      rightNext -= n;
    }
    const int m = std::min(leftCount - leftTaken, rightCount - rightTaken);
    if (m == 0) return;
    for (int q = 0; q < m; ++q) {
      std::swap(a[leftBase + fromLeft[leftTaken + q]],
                a[rightBase - fromRight[rightTaken + q]]);
    }
    leftTaken += m;
    rightTaken += m;
  }
}

Index partitionLarge(PixelPair* a, Index first, Index last,
                     std::uint32_t pivot) noexcept {
  const Index split = first + countBelow(a, first, last, pivot);
  exchangeAroundSplit(a, first, split, last, pivot);
  return split;
}

Index partitionFast(PixelPair* a, Index first, Index last,
                    std::uint32_t pivot) noexcept {
  return last - first < kScanLength ? partitionByScans(a, first, last, pivot)
                                    : partitionLarge(a, first, last, pivot);
}

// Nested call on the shorter part, loop on the longer: the nesting depth
// stays below log2 of the length.
void sortSequential(PixelPair* a, Index first, Index last) noexcept {
  std::uint32_t pivot;
  while (!choosePivot(a, first, last, pivot)) {
    const Index split = partitionFast(a, first, last, pivot);
    if (split - first <= last - split + 1) {
      sortSequential(a, first, split - 1);
      first = split;
    } else {
      sortSequential(a, split, last);
      last = split - 1;
    }
  }
}

struct Range {
  Index first;
  Index last;
  Index length() const noexcept { return last - first + 1; }
};

// Counts the elements of the left part of `region` for which `offends` holds,
// chunk by chunk; the chunks of a region running from the right are counted
// from the right.
struct Chunks {
  Index first = 0;   // region start
  Index length = 0;  // region length
  int parts = 1;
  Index begin(int t) const noexcept { return first + length * t / parts; }
  Index end(int t) const noexcept { return first + length * (t + 1) / parts; }
};

// The partition of one long range by all workers together, with the same
// exchanges as the sequential one: the k-th element at or above the pivot in
// [first, split) trades places with the k-th element below it in
// [split, last] counted from the right. Counts per chunk tell every worker
// which ranks of both sets are its own.
Index partitionParallel(PixelPair* a, Range r, std::uint32_t pivot, ThreadPool& pool) {
  const std::uint64_t p = thresholdOf(pivot);
  const int parts = pool.size();
  std::vector<Index> below(static_cast<std::size_t>(parts));
  const Chunks whole{r.first, r.length(), parts};
  pool.run([&](int t) {
    below[t] = whole.begin(t) < whole.end(t) ? countBelow(a, whole.begin(t), whole.end(t) - 1, pivot) : 0;
  });
  Index split = r.first;
  for (Index b : below) split += b;

  // Offenders: at or above the pivot left of the split, below it right of it
  // (right chunks numbered from the right end).
  const Chunks left{r.first, split - r.first, parts};
  const Chunks right{split, r.last - split + 1, parts};
  std::vector<Index> leftRank(static_cast<std::size_t>(parts) + 1), rightRank(static_cast<std::size_t>(parts) + 1);
  pool.run([&](int t) {
    Index n = 0;
    for (Index i = left.begin(t); i < left.end(t); ++i) n += a[i].bits >= p;
    leftRank[t + 1] = n;
    n = 0;
    // Right chunk t covers [last - end(t) + split + 1 ... ] mirrored.
    const Index hi = r.last - (right.begin(t) - split);
    const Index lo = r.last - (right.end(t) - split) + 1;
    for (Index i = lo; i <= hi; ++i) n += a[i].bits < p;
    rightRank[t + 1] = n;
  });
  for (int t = 0; t < parts; ++t) {
    leftRank[t + 1] += leftRank[t];
    rightRank[t + 1] += rightRank[t];
  }

  // Where each worker's first right offender stands, found before anything
  // moves (the scan passes other workers' offenders).
  std::vector<Index> start(static_cast<std::size_t>(parts));
  pool.run([&](int t) {
    const Index rank = leftRank[t];
    if (rank == leftRank[t + 1]) return;
    int u = 0;
    while (rightRank[u + 1] <= rank) ++u;
    Index j = r.last - (right.begin(u) - split);
    for (Index skip = rank - rightRank[u];; --j) {
      if (a[j].bits < p) {
        if (skip == 0) break;
        --skip;
      }
    }
    start[t] = j;
  });
  pool.run([&](int t) {
    if (leftRank[t] == leftRank[t + 1]) return;
    Index j = start[t];
    for (Index i = left.begin(t); i < left.end(t); ++i) {
      if (a[i].bits < p) continue;
      while (a[j].bits >= p) --j;
      std::swap(a[i], a[j]);
      --j;
    }
  });
  return split;
}

// Splits the longest ranges with all workers together until none is longer
// than `share`; ranges found finished on the way are published at once.
void splitTogether(PixelPair* a, std::vector<Range>& pending, Index share,
                   ThreadPool& pool, SortedPrefix* prefix) {
  for (;;) {
    auto longest = std::max_element(pending.begin(), pending.end(),
                                    [](Range x, Range y) { return x.length() < y.length(); });
    if (longest == pending.end() || longest->length() <= share) return;
    const Range r = *longest;
    pending.erase(longest);
    std::uint32_t pivot;
    if (choosePivot(a, r.first, r.last, pivot)) {  // finished as it is
      if (prefix) prefix->finish(r.first, r.last);
      continue;
    }
    const Index split = partitionParallel(a, r, pivot, pool);
    pending.push_back({r.first, split - 1});
    pending.push_back({split, r.last});
  }
}

// Workers take ranges from a shared list, lowest position first so that the
// array becomes final from its start; a range longer than `cutoff` is split,
// its right part handed back to the list when it is long too.
class RangeQueue {
 public:
  RangeQueue(PixelPair* a, std::vector<Range> pending, Index cutoff, SortedPrefix* prefix)
      : a_(a), pending_(std::move(pending)), cutoff_(cutoff), prefix_(prefix) {}

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !pending_.empty() || active_ == 0; });
      if (pending_.empty()) return;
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
      if (choosePivot(a_, r.first, r.last, pivot)) {
        done(r);
        return;
      }
      const Index split = partitionLarge(a_, r.first, r.last, pivot);
      const Range right{split, r.last};
      if (right.length() > cutoff_) {
        {
          std::lock_guard guard(mutex_);
          pending_.push_back(right);
        }
        changed_.notify_one();
      } else {
        sortSequential(a_, right.first, right.last);
        done(right);
      }
      r.last = split - 1;
    }
    sortSequential(a_, r.first, r.last);
    done(r);
  }

  PixelPair* a_;
  std::vector<Range> pending_;
  Index cutoff_;
  SortedPrefix* prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
};

}  // namespace

bool choosePivot(const PixelPair* pairs, std::ptrdiff_t first,
                 std::ptrdiff_t last, std::uint32_t& pivot) noexcept {
  if (last < first) return true;
  const Index mid = first + (last - first) / 2;
  std::uint32_t a = pairs[first].key();
  std::uint32_t b = pairs[mid].key();
  std::uint32_t c = pairs[last].key();
  if (a > b) std::swap(a, b);
  if (a > c) std::swap(a, c);
  if (b > c) std::swap(b, c);
  if (b > a) {
    pivot = b;
    return false;
  }
  if (c > b) {
    pivot = c;
    return false;
  }
  // All three samples equal: one look at the second key decides.
  if (first + 1 > last) return true;
  const std::uint32_t k0 = pairs[first].key();
  const std::uint32_t k1 = pairs[first + 1].key();
  if (k1 == k0) return true;
  pivot = k0 > k1 ? k0 : k1;
  return false;
}

std::ptrdiff_t partitionPairs(PixelPair* pairs, std::ptrdiff_t first,
                              std::ptrdiff_t last,
                              std::uint32_t pivot) noexcept {
  if (last < first) return first;
  return partitionLarge(pairs, first, last, pivot);
}

SortedPrefix::SortedPrefix(std::ptrdiff_t count)
    : count_(count),
      finished_(new std::atomic<std::uint32_t>[static_cast<std::size_t>(count / kBlock + 1)]) {
  for (std::ptrdiff_t b = 0; b <= count / kBlock; ++b) finished_[b].store(0, std::memory_order_relaxed);
}

void SortedPrefix::finish(std::ptrdiff_t first, std::ptrdiff_t last) noexcept {
  while (first <= last) {
    const std::ptrdiff_t block = first / kBlock;
    const std::ptrdiff_t end = std::min(last + 1, (block + 1) * kBlock);
    finished_[block].fetch_add(static_cast<std::uint32_t>(end - first), std::memory_order_release);
    first = end;
  }
}

std::ptrdiff_t SortedPrefix::waitBeyond(std::ptrdiff_t position) noexcept {
  while (ready_ <= position) {
    const std::ptrdiff_t block = ready_ / kBlock;
    const std::ptrdiff_t size = std::min(kBlock, count_ - block * kBlock);
    if (finished_[block].load(std::memory_order_acquire) == static_cast<std::uint32_t>(size)) {
      ready_ = block * kBlock + size;
    } else {
      std::this_thread::yield();
    }
  }
  return ready_;
}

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
  if (!parallel) {
    sortSequential(pairs, first, last);
    if (prefix && whole.length() > 0) prefix->finish(first, last);
    if (consumer) consumer();
    return;
  }
  const Index cutoff = std::max<Index>(whole.length() / (8 * pool->size()), Index{1} << 14);
  std::vector<Range> pending;
  pending.reserve(static_cast<std::size_t>(whole.length() / cutoff + 2 * pool->size() + 2));
  pending.push_back(whole);
  splitTogether(pairs, pending, std::max<Index>(whole.length() / (2 * pool->size()), cutoff),
                *pool, prefix);
  RangeQueue queue(pairs, std::move(pending), cutoff, prefix);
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
