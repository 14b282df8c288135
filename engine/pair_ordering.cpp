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

// Workers take ranges from a shared stack; a range longer than `cutoff` is
// split, its shorter part handed back to the stack when it is long too.
void sortParallel(PixelPair* a, Range whole, ThreadPool& pool) {
  const Index cutoff = std::max<Index>(whole.length() / (8 * pool.size()), Index{1} << 14);
  std::vector<Range> pending;
  pending.reserve(static_cast<std::size_t>(whole.length() / cutoff + 2));
  pending.push_back(whole);
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;

  pool.run([&](int) {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !pending.empty() || active == 0; });
      if (pending.empty()) return;
      Range r = pending.back();
      pending.pop_back();
      ++active;
      lock.unlock();

      std::uint32_t pivot;
      bool finished = false;
      while (r.length() > cutoff) {
        if (choosePivot(a, r.first, r.last, pivot)) {
          finished = true;
          break;
        }
        const Index split = partitionLarge(a, r.first, r.last, pivot);
        Range left{r.first, split - 1}, right{split, r.last};
        if (left.length() > right.length()) std::swap(left, right);
        if (left.length() > cutoff) {
          {
            std::lock_guard guard(mutex);
            pending.push_back(left);
          }
          changed.notify_one();
        } else {
          sortSequential(a, left.first, left.last);
        }
        r = right;
      }
      if (!finished) sortSequential(a, r.first, r.last);

      lock.lock();
      if (--active == 0 && pending.empty()) changed.notify_all();
    }
  });
}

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

void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last,
               ThreadPool* pool) {
  if (last - first + 1 < (Index{1} << 16) || pool == nullptr || pool->size() == 1) {
    sortSequential(pairs, first, last);
  } else {
    sortParallel(pairs, Range{first, last}, *pool);
  }
}

}  // namespace keltrix
