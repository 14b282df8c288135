// The pair ordering: a quicksort with rules of its own. Its exact arrangement
// (the order of equal keys and ranges left as they are included) decides the
// unwrapped result, so no library sort can stand in for it.
#include <limits>
#include <utility>

#include "phase_unwrap.h"

namespace keltrix {

namespace {

// NaN keys order as +infinity; the rules need ordered values to terminate.
inline float orderOf(float key) noexcept {
  return key != key ? std::numeric_limits<float>::infinity() : key;
}

}  // namespace

bool choosePivot(const PixelPair* pairs, std::ptrdiff_t first,
                 std::ptrdiff_t last, float& pivot) {
  if (last < first) return true;
  const std::ptrdiff_t mid = first + (last - first) / 2;
  float a = orderOf(pairs[first].key);
  float b = orderOf(pairs[mid].key);
  float c = orderOf(pairs[last].key);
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
  const float k0 = orderOf(pairs[first].key);
  const float k1 = orderOf(pairs[first + 1].key);
  if (k1 == k0) return true;
  pivot = k0 > k1 ? k0 : k1;
  return false;
}

std::ptrdiff_t partitionPairs(PixelPair* pairs, std::ptrdiff_t first,
                              std::ptrdiff_t last, float pivot) {
  if (last < first) return first;
  const float p = orderOf(pivot);
  std::ptrdiff_t i = first;
  std::ptrdiff_t j = last;
  for (;;) {
    // A pivot from choosePivot stops both scans inside the range; the bounds
    // only matter for a pivot from elsewhere.
    while (i <= last && orderOf(pairs[i].key) < p) ++i;
    while (j >= first && orderOf(pairs[j].key) >= p) --j;
    if (i >= j) return i;
    std::swap(pairs[i], pairs[j]);
    ++i;
    --j;
    if (i > j) return i;
  }
}

void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last) {
  // Nested call on the shorter part, loop on the longer: the arrangement does
  // not depend on which part goes first, and the nesting depth stays below
  // log2 of the range length.
  float pivot;
  while (!choosePivot(pairs, first, last, pivot)) {
    const std::ptrdiff_t split = partitionPairs(pairs, first, last, pivot);
    if (split - first <= last - split + 1) {
      sortPairs(pairs, first, split - 1);
      first = split;
    } else {
      sortPairs(pairs, split, last);
      last = split - 1;
    }
  }
}

}  // namespace keltrix
