// Short ranges of the ordering by table. Every step of the rules compares
// two keys of the range (the pivot is one of them) and moves records by
// what it finds, so where each record of a range ends up depends only on
// how its keys compare with one another. For n records that is told by
// each one's count of smaller keys (x below y exactly when fewer keys are
// below x than below y), at most n^n patterns; the tables are made once, by
// running the rules themselves on a range of each pattern, and a range is
// then ordered by one look-up. These ranges are most of the ordering's:
// of its 45 million ranges on a 4096^2 map, 32 million are one to five
// records long.
#include "internal/short_ranges.h"

#include <cstdint>
#include <utility>

#include "internal/pair_partition.h"

namespace keltrix {

namespace {

using Index = std::ptrdiff_t;

constexpr int powerOf(int n, int e) noexcept { return e == 0 ? 1 : n * powerOf(n, e - 1); }

// The pattern of n keys: each one's count of smaller keys, a digit in base n.
template <int n>
inline int patternOf(const std::uint32_t* k) noexcept {
  int pattern = 0;
  for (int i = n - 1; i >= 0; --i) {
    int below = 0;
    for (int j = 0; j < n; ++j) below += static_cast<int>(k[j] < k[i]);
    pattern = pattern * n + below;
  }
  return pattern;
}

// The rules on their own, to the end: a pivot, the scans, the left part
// nested, the right part looped.
void byTheRules(PixelPair* a, Index first, Index last) noexcept {
  std::uint32_t pivot;
  while (!choosePivot(a, first, last, pivot)) {
    const Index split = partitionByScans(a, first, last, pivot);
    byTheRules(a, first, split - 1);
    first = split;
  }
}

// For each pattern of n keys, where each position's record comes from.
template <int n>
struct Table {
  std::uint8_t from[powerOf(n, n)][n] = {};

  Table() noexcept {
    // Keys 1 ... n at every position give every pattern.
    for (int assignment = 0; assignment < powerOf(n, n); ++assignment) {
      std::uint32_t keys[n];
      PixelPair range[n];
      for (int i = 0, rest = assignment; i < n; ++i, rest /= n) {
        keys[i] = static_cast<std::uint32_t>(1 + rest % n);
        range[i] = PixelPair::make(keys[i], i, 0);
      }
      byTheRules(range, 0, n - 1);
      for (int i = 0; i < n; ++i) {
        from[patternOf<n>(keys)][i] = static_cast<std::uint8_t>(range[i].position());
      }
    }
  }
};

template <int n>
inline void byTable(PixelPair* p) noexcept {
  static const Table<n> table;
  std::uint32_t keys[n];
  PixelPair was[n];
  for (int i = 0; i < n; ++i) {
    was[i] = p[i];
    keys[i] = p[i].key();
  }
  const std::uint8_t* from = table.from[patternOf<n>(keys)];
  for (int i = 0; i < n; ++i) p[i] = was[from[i]];
}

}  // namespace

static_assert(kShortRange == 5);

void orderShortRange(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last) noexcept {
  PixelPair* const p = pairs + first;
  switch (last - first + 1) {
    case 2:
      // The pivot is the larger key, and the scans exchange the two exactly
      // when the first is above the second.
      if (p[0].key() > p[1].key()) std::swap(p[0], p[1]);
      return;
    case 3:
      return byTable<3>(p);
    case 4:
      return byTable<4>(p);
    case 5:
      return byTable<5>(p);
    default:
      return;  // one record, or none
  }
}

}  // namespace keltrix
