// The pivot and the partitions of the pair ordering.
//
// The rules' partition scans from both ends and exchanges the k-th element
// at or above the pivot met from the left with the k-th element below it met
// from the right. Every element left of the split S (S - first being the
// count of keys below the pivot) is below it afterwards, so exactly the
// elements at or above the pivot in [first, S) trade places with exactly the
// elements below it in [S, last], the k-th from the left with the k-th from
// the right. So the scans can be made a block at a time without a branch
// per element, or, once the keys below the pivot are counted, by many workers
// at once, with the same exchanges.
#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/pair_partition.h"
#include "internal/thread_pool.h"

namespace keltrix {

namespace {

using Index = std::ptrdiff_t;

// Below this length the rules' own scans are the fastest form; up to
// kMarkLength elements the marks of partitionByMarks fit in a byte.
constexpr Index kScanLength = 8;
constexpr Index kMarkLength = 256;
// Elements a block scan looks at before it exchanges.
constexpr int kMarkBlock = 128;
static_assert(kMarkBlock % 4 == 0);
// Elements per count when all workers partition one range.
constexpr Index kCountBlock = 512;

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

#if defined(__SSE2__)
// Four words at once. A word is below the threshold exactly when its upper
// half is below the threshold's (whose lower half is 0), so four upper halves
// are compared in one register; SSE2 compares signed, hence the bias.
struct FourWords {
  __m128i bias = _mm_set1_epi32(INT32_MIN);
  __m128i threshold;
  explicit FourWords(std::uint64_t p) noexcept
      : threshold(_mm_set1_epi32(static_cast<std::int32_t>((p >> 32) ^ 0x80000000u))) {}

  // Bit k set when word k of w[0 ... 3] is below the threshold.
  int belowAscending(const PixelPair* w) const noexcept {
    const __m128 lo = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
    const __m128 hi = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2)));
    return below(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // Bit k set when word -k of w[-3 ... 0] is below the threshold.
  int belowDescending(const PixelPair* w) const noexcept {
    const __m128 lo = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w - 3)));
    const __m128 hi = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w - 1)));
    return below(_mm_shuffle_ps(hi, lo, _MM_SHUFFLE(1, 3, 1, 3)));
  }

 private:
  int below(__m128 upper) const noexcept {
    const __m128i biased = _mm_xor_si128(_mm_castps_si128(upper), bias);
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(biased, threshold)));
  }
};

// For a 4-bit mask, the positions of its set bits packed from the lowest
// byte up, and how many there are.
constexpr std::array<std::uint32_t, 16> kSetBitPositions = [] {
  std::array<std::uint32_t, 16> table{};
  for (unsigned m = 0; m < 16; ++m) {
    int n = 0;
    for (unsigned k = 0; k < 4; ++k) {
      if (m & (1u << k)) table[m] |= k << (8 * n++);
    }
  }
  return table;
}();
constexpr std::array<std::uint8_t, 16> kSetBits = {0, 1, 1, 2, 1, 2, 2, 3,
                                                   1, 2, 2, 3, 2, 3, 3, 4};

// Appends offset + k for every set bit k of the 4-bit mask to marks[count ...],
// lowest first; writes four bytes whatever the count.
inline int appendMarks(std::uint8_t* marks, int count, int offset, int mask) noexcept {
  const std::uint32_t packed =
      kSetBitPositions[mask] + static_cast<std::uint32_t>(offset) * 0x01010101u;
  std::memcpy(marks + count, &packed, sizeof packed);
  return count + kSetBits[mask];
}
#endif

Index countBelow(const PixelPair* a, Index first, Index last, std::uint64_t p) noexcept {
  Index below = 0;
  Index i = first;
#if defined(__SSE2__)
  const FourWords four(p);
  for (; i + 3 <= last; i += 4) below += kSetBits[four.belowAscending(a + i)];
#endif
  for (; i <= last; ++i) below += a[i].bits < p;
  return below;
}

// The offsets t < length of the elements of one side that must change sides,
// ascending, written to marks: on the left side those at or above the
// threshold from `from` upwards (a[from + t]), on the right those below it
// from `from` downwards (a[from - t]). Returns how many there are.
template <bool kLeftSide>
int markSide(const PixelPair* a, Index from, int length, std::uint64_t p,
             std::uint8_t* marks) noexcept {
  int count = 0;
  int t = 0;
#if defined(__SSE2__)
  const FourWords four(p);
  for (; t + 4 <= length; t += 4) {
    const int mask = kLeftSide ? ~four.belowAscending(a + from + t) & 15
                               : four.belowDescending(a + from - t);
    count = appendMarks(marks, count, t, mask);
  }
#endif
  for (; t < length; ++t) {
    marks[count] = static_cast<std::uint8_t>(t);
    count += kLeftSide ? a[from + t].bits >= p : a[from - t].bits < p;
  }
  return count;
}

// One side's scan a block at a time: which elements of its current block
// must change sides (from `base` upwards those at or above the pivot's
// threshold on the left side, from `base` downwards those below it on the
// right), found without a branch per element, and how many are taken.
template <bool kLeftSide>
struct BlockCursor {
  Index base = 0;
  int count = 0;
  int taken = 0;
  std::uint8_t marks[kMarkBlock];

  int waiting() const noexcept { return count - taken; }
  Index at(int q) const noexcept { return kLeftSide ? base + marks[q] : base - marks[q]; }

  // Marks the block of `length` elements (at most kMarkBlock) from `from`.
  void mark(const PixelPair* a, Index from, std::uint64_t p, int length = kMarkBlock) noexcept {
    base = from;
    taken = 0;
    count = markSide<kLeftSide>(a, from, length, p, marks);
  }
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

std::ptrdiff_t partitionByScans(PixelPair* pairs, std::ptrdiff_t first,
                                std::ptrdiff_t last, std::uint32_t pivot) noexcept {
  return continueScans(pairs, first, last, thresholdOf(pivot));
}

// The k-th marked element of the left side is exchanged with the k-th of the
// right, as the scans would. When fewer than two blocks remain unscanned, the
// scans go on one element at a time from where they stand: at the first
// element still waiting for an exchange on each side, or at the unscanned
// part.
std::ptrdiff_t partitionByBlocks(PixelPair* pairs, std::ptrdiff_t first,
                                 std::ptrdiff_t last, std::uint32_t pivot) noexcept {
  const std::uint64_t p = thresholdOf(pivot);
  BlockCursor<true> left;
  BlockCursor<false> right;
  Index i = first, j = last;  // the unscanned part is i ... j
  while (j - i + 1 >= 2 * kMarkBlock) {
    if (left.waiting() == 0) {
      left.mark(pairs, i, p);
      i += kMarkBlock;
    }
    if (right.waiting() == 0) {
      right.mark(pairs, j, p);
      j -= kMarkBlock;
    }
    const int m = std::min(left.waiting(), right.waiting());
    for (int q = 0; q < m; ++q) {
      std::swap(pairs[left.at(left.taken + q)], pairs[right.at(right.taken + q)]);
    }
    left.taken += m;
    right.taken += m;
  }
  const Index li = left.waiting() > 0 ? left.at(left.taken) : i;
  const Index rj = right.waiting() > 0 ? right.at(right.taken) : j;
  return continueScans(pairs, li, rj, p);
}

// A short range: the split from the count of keys below the pivot, then the
// elements to exchange on each side marked, all without a branch per element
// (the scans' branches follow the keys, which a short range deep in the
// ordering gives in no predictable order).
std::ptrdiff_t partitionByMarks(PixelPair* pairs, std::ptrdiff_t first,
                                std::ptrdiff_t last, std::uint32_t pivot) noexcept {
  // The marks are bytes: a longer range takes the block scans.
  if (last - first + 1 > kMarkLength) return partitionByBlocks(pairs, first, last, pivot);
  const std::uint64_t p = thresholdOf(pivot);
  const Index split = first + countBelow(pairs, first, last, p);
  std::uint8_t left[kMarkLength], right[kMarkLength];
  const int lefts = markSide<true>(pairs, first, static_cast<int>(split - first), p, left);
  markSide<false>(pairs, last, static_cast<int>(last - split + 1), p, right);
  for (int q = 0; q < lefts; ++q) std::swap(pairs[first + left[q]], pairs[last - right[q]]);
  return split;
}

std::ptrdiff_t partitionPairs(PixelPair* pairs, std::ptrdiff_t first,
                              std::ptrdiff_t last, std::uint32_t pivot) noexcept {
  if (last < first) return first;
  const Index length = last - first + 1;
  if (length < kScanLength) return partitionByScans(pairs, first, last, pivot);
  if (length <= kMarkLength) return partitionByMarks(pairs, first, last, pivot);
  return partitionByBlocks(pairs, first, last, pivot);
}

namespace {

// Exchanges every element at or above the threshold in [begin, end) with
// the elements below it met from `j` downwards, the k-th with the k-th, in
// blocks as partitionByBlocks does; the right side reads nothing below `low`,
// where there are no more than the left side needs.
void exchangeOffenders(PixelPair* a, Index begin, Index end, Index j, Index low,
                       std::uint64_t p) noexcept {
  BlockCursor<true> left;
  BlockCursor<false> right;
  Index i = begin;
  for (;;) {
    if (left.waiting() == 0) {
      if (i >= end) return;
      const int length = static_cast<int>(std::min<Index>(kMarkBlock, end - i));
      left.mark(a, i, p, length);
      i += length;
      continue;
    }
    if (right.waiting() == 0) {
      // Not reached: the offenders on both sides are as many.
      assert(j >= low);
      if (j < low) return;
      const int length = static_cast<int>(std::min<Index>(kMarkBlock, j - low + 1));
      right.mark(a, j, p, length);
      j -= length;
      continue;
    }
    const int m = std::min(left.waiting(), right.waiting());
    for (int q = 0; q < m; ++q) std::swap(a[left.at(left.taken + q)], a[right.at(right.taken + q)]);
    left.taken += m;
    right.taken += m;
  }
}

}  // namespace

// The k-th element at or above the pivot in [first, split) trades places with
// the k-th element below it in [split, last], counted from the right. Counts
// per block of kCountBlock elements tell each worker which of those elements
// are its own.
void PartitionScratch::reserve(std::ptrdiff_t length, int workers) {
  below.reserve(static_cast<std::size_t>(length / kCountBlock + 1));
  shares.reserve(static_cast<std::size_t>(workers));
}

std::ptrdiff_t partitionParallel(PixelPair* a, std::ptrdiff_t first, std::ptrdiff_t last,
                                 std::uint32_t pivot, ThreadPool& pool,
                                 PartitionScratch& scratch) {
  std::vector<std::ptrdiff_t>& below = scratch.below;
  const std::uint64_t p = thresholdOf(pivot);
  const Index blocks = (last - first + 1 + kCountBlock - 1) / kCountBlock;
  const auto blockStart = [&](Index b) { return first + b * kCountBlock; };
  const auto blockEnd = [&](Index b) { return std::min(last + 1, blockStart(b + 1)); };
  below.assign(static_cast<std::size_t>(blocks), 0);
  pool.forChunks(blocks, [&](std::int64_t b0, std::int64_t b1) {
    for (Index b = b0; b < b1; ++b) below[b] = countBelow(a, blockStart(b), blockEnd(b) - 1, p);
  });
  Index split = first;
  for (Index c : below) split += c;
  if (split == first || split > last) return split;  // nothing to exchange

  // Elements to exchange per block: at or above the pivot left of the split,
  // below it right of the split. The block holding the split has both.
  const Index splitBlock = (split - first) / kCountBlock;
  const Index leftOfSplitBelow = countBelow(a, blockStart(splitBlock), split - 1, p);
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
  using Share = PartitionScratch::Share;
  std::vector<Share>& shares = scratch.shares;
  shares.assign(static_cast<std::size_t>(workers), Share{});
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
      if (mine == 0) continue;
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
  // A worker's right offenders lie between its rightStart and the next
  // working share's: it reads nothing another worker writes.
  {
    Index low = split;
    for (int t = workers - 1; t >= 0; --t) {
      Share& sh = shares[t];
      if (!sh.any) continue;
      sh.rightLow = low;
      low = sh.rightStart + 1;
    }
  }
  pool.run([&](int t) {
    const Share& sh = shares[t];
    if (!sh.any) return;
    exchangeOffenders(a, blockStart(sh.blockFrom), std::min(blockEnd(sh.blockTo - 1), split),
                      sh.rightStart, sh.rightLow, p);
  });
  return split;
}

}  // namespace keltrix
