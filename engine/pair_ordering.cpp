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
// the right. So the scans can be made a block at a time without a branch
// per element, or, once the keys below the pivot are counted, by many workers
// at once, with the same exchanges. The two parts of a split are independent,
// so they are ordered in any order, on any thread.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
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

// The rules' scans from positions i and j on, with p the pivot's threshold:
// for a pivot from choosePivot (which guarantees a key equal to it and a key
// below it inside the range), neither scan leaves the range.
Index continueScans(PixelPair* a, Index i, Index j, std::uint64_t p) noexcept {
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

Index partitionByScans(PixelPair* a, Index first, Index last,
                       std::uint32_t pivot) noexcept {
  return continueScans(a, first, last, thresholdOf(pivot));
}

Index countBelow(const PixelPair* a, Index first, Index last,
                 std::uint32_t pivot) noexcept {
  const std::uint64_t p = thresholdOf(pivot);
  Index below = 0;
  for (Index i = first; i <= last; ++i) below += a[i].bits < p;
  return below;
}

// Marks, in `marks`, the elements of a block of n that must change sides:
// from `base` upwards those at or above the pivot's threshold p (left side),
// or from `base` downwards those below it (right side). Returns how many, with
// no branch per element.
template <bool kLeftSide>
int markBlock(const PixelPair* a, Index base, int n, std::uint64_t p,
              std::uint8_t* marks) noexcept {
  int count = 0;
  for (int t = 0; t < n; ++t) {
    marks[count] = static_cast<std::uint8_t>(t);
    count += kLeftSide ? a[base + t].bits >= p : a[base - t].bits < p;
  }
  return count;
}

// Exchanges the next m marked elements of each side, the k-th with the k-th.
inline void exchangeMarked(PixelPair* a, Index leftBase, const std::uint8_t* fromLeft,
                           Index rightBase, const std::uint8_t* fromRight, int m) noexcept {
  for (int q = 0; q < m; ++q) std::swap(a[leftBase + fromLeft[q]], a[rightBase - fromRight[q]]);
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
      leftTaken = 0;
      leftCount = markBlock<true>(a, leftBase, n, p, fromLeft);
      leftNext += n;
    }
    while (rightCount == rightTaken && rightNext >= split) {
      const int n = static_cast<int>(std::min<Index>(kBlock, rightNext - split + 1));
      rightBase = rightNext;
      rightTaken = 0;
      rightCount = markBlock<false>(a, rightBase, n, p, fromRight);
      rightNext -= n;
    }
    const int m = std::min(leftCount - leftTaken, rightCount - rightTaken);
    if (m == 0) return;
    exchangeMarked(a, leftBase, fromLeft + leftTaken, rightBase, fromRight + rightTaken, m);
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

// The scans in one pass, in blocks: each side's block is scanned without a
// branch per element, remembering where it met elements to exchange, and the
// k-th such element of the left side is exchanged with the k-th of the right,
// as the scans would. When fewer than two blocks remain unscanned, the scans
// go on one element at a time from where they stand: at the first element
// still waiting for an exchange on each side, or at the unscanned part. For
// a pivot from choosePivot, like partitionByScans.
Index partitionByBlocks(PixelPair* a, Index first, Index last,
                        std::uint32_t pivot) noexcept {
  const std::uint64_t p = thresholdOf(pivot);
  std::uint8_t fromLeft[kBlock];
  std::uint8_t fromRight[kBlock];
  Index i = first, j = last;  // the unscanned part is i ... j
  Index leftBase = 0, rightBase = 0;
  int leftCount = 0, leftTaken = 0, rightCount = 0, rightTaken = 0;
  while (j - i + 1 >= 2 * kBlock) {
    if (leftTaken == leftCount) {
      leftBase = i;
      leftTaken = 0;
      leftCount = markBlock<true>(a, leftBase, kBlock, p, fromLeft);
      i += kBlock;
    }
    if (rightTaken == rightCount) {
      rightBase = j;
      rightTaken = 0;
      rightCount = markBlock<false>(a, rightBase, kBlock, p, fromRight);
      j -= kBlock;
    }
    const int m = std::min(leftCount - leftTaken, rightCount - rightTaken);
    exchangeMarked(a, leftBase, fromLeft + leftTaken, rightBase, fromRight + rightTaken, m);
    leftTaken += m;
    rightTaken += m;
  }
  const Index li = leftTaken < leftCount ? leftBase + fromLeft[leftTaken] : i;
  const Index rj = rightTaken < rightCount ? rightBase - fromRight[rightTaken] : j;
  return continueScans(a, li, rj, p);
}

Index partitionFast(PixelPair* a, Index first, Index last,
                    std::uint32_t pivot) noexcept {
  return last - first < kScanLength ? partitionByScans(a, first, last, pivot)
                                    : partitionByBlocks(a, first, last, pivot);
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

// The partition of one long range by all workers together, with the same
// exchanges as the scans: the k-th element at or above the pivot in
// [first, split) trades places with the k-th element below it in
// [split, last], counted from the right. Counts per block of kCountBlock
// elements tell each worker which of those elements are its own.
constexpr Index kCountBlock = 4096;

Index partitionParallel(PixelPair* a, Range r, std::uint32_t pivot, ThreadPool& pool,
                        std::vector<Index>& below) {
  const std::uint64_t p = thresholdOf(pivot);
  const Index blocks = (r.length() + kCountBlock - 1) / kCountBlock;
  const auto blockStart = [&](Index b) { return r.first + b * kCountBlock; };
  const auto blockEnd = [&](Index b) { return std::min(r.last + 1, blockStart(b + 1)); };
  below.assign(static_cast<std::size_t>(blocks), 0);
  pool.forChunks(blocks, [&](std::int64_t b0, std::int64_t b1) {
    for (Index b = b0; b < b1; ++b) below[b] = countBelow(a, blockStart(b), blockEnd(b) - 1, pivot);
  });
  Index split = r.first;
  for (Index c : below) split += c;
  if (split == r.first || split > r.last) return split;  // nothing to exchange

  // Elements to exchange per block: at or above the pivot left of the split,
  // below it right of the split. The block holding the split has both.
  const Index splitBlock = (split - r.first) / kCountBlock;
  Index leftOfSplitBelow = 0;
  for (Index i = blockStart(splitBlock); i < split; ++i) leftOfSplitBelow += a[i].bits < p;
  const auto leftOffenders = [&](Index b) {
    return b < splitBlock ? (blockEnd(b) - blockStart(b)) - below[b]
                          : (split - blockStart(b)) - leftOfSplitBelow;
  };
  const auto rightOffenders = [&](Index b) {
    return b > splitBlock ? below[b] : below[b] - leftOfSplitBelow;
  };

  // Each worker takes a run of the left blocks; its first element to exchange
  // on the right is found before anything moves.
  const int workers = pool.size();
  const Index leftBlocks = splitBlock + 1;
  struct Share {
    Index blockFrom = 0, blockTo = 0, rightStart = 0;
    bool any = false;
  };
  std::vector<Share> shares(static_cast<std::size_t>(workers));
  {
    Index rank = 0, b = 0;
    // Right ranks run from the last block down to the split's block.
    Index rightBlock = blocks - 1, rightRankBefore = 0;
    for (int t = 0; t < workers; ++t) {
      Share& sh = shares[t];
      sh.blockFrom = b;
      sh.blockTo = leftBlocks * (t + 1) / workers;
      Index mine = 0;
      for (Index x = sh.blockFrom; x < sh.blockTo; ++x) mine += leftOffenders(x);
      b = sh.blockTo;
      if (mine == 0) {
        rank += mine;
        continue;
      }
      sh.any = true;
      while (rightRankBefore + rightOffenders(rightBlock) <= rank) {
        rightRankBefore += rightOffenders(rightBlock);
        --rightBlock;
      }
      // Position of right offender `rank`: skip within rightBlock.
      Index j = blockEnd(rightBlock) - 1;
      for (Index skip = rank - rightRankBefore;; --j) {
        if (a[j].bits < p) {
          if (skip == 0) break;
          --skip;
        }
      }
      sh.rightStart = j;
      rank += mine;
    }
  }
  pool.run([&](int t) {
    const Share& sh = shares[t];
    if (!sh.any) return;
    Index j = sh.rightStart;
    const Index end = std::min(blockEnd(sh.blockTo - 1), split);
    for (Index i = blockStart(sh.blockFrom); i < end; ++i) {
      if (a[i].bits < p) continue;
      while (a[j].bits >= p) --j;
      std::swap(a[i], a[j]);
      --j;
    }
  });
  return split;
}

// Splits the range at the start of the array with all workers together until
// it is no longer than `share`, so that the start is soon final for the
// joining pass; the right parts are left to the workers one by one. Ranges
// found finished on the way are published at once.
void splitTogether(PixelPair* a, Range r, std::vector<Range>& pending, Index share,
                   ThreadPool& pool, SortedPrefix* prefix) {
  std::vector<Index> counts;
  counts.reserve(static_cast<std::size_t>(r.length() / kCountBlock + 1));
  while (r.length() > share) {
    std::uint32_t pivot;
    if (choosePivot(a, r.first, r.last, pivot)) {  // finished as it is
      if (prefix) prefix->finish(r.first, r.last);
      return;
    }
    const Index split = partitionParallel(a, r, pivot, pool, counts);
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
      : a_(a), pending_(std::move(pending)), cutoff_(cutoff), prefix_(prefix) {
    pending_.reserve(pending_.size() + static_cast<std::size_t>(length / cutoff) + 1);
  }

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
      const Index split = partitionFast(a_, r.first, r.last, pivot);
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
