// The pivot and the partitions of the pair ordering. All of them make exactly
// the exchanges of the rules' two scans (pair_partition.cpp says why), so
// the ordering may pick whichever suits a range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/records.h"
#include "keltrix/phase_unwrap.h"

namespace keltrix {

class ThreadPool;

// True when pairs[first ... last] is finished; otherwise writes the pivot.
bool choosePivot(const PixelPair* pairs, std::ptrdiff_t first,
                 std::ptrdiff_t last, std::uint32_t& pivot) noexcept;

// Each splits the range around `pivot` (keys below it to the left) and
// returns the position of the first element of the right part. The pivot
// must come from choosePivot on the same range.

// The rules' scans, one element at a time.
std::ptrdiff_t partitionByScans(PixelPair* pairs, std::ptrdiff_t first,
                                std::ptrdiff_t last, std::uint32_t pivot) noexcept;

// The same scans a block at a time, without a branch per element.
std::ptrdiff_t partitionByBlocks(PixelPair* pairs, std::ptrdiff_t first,
                                 std::ptrdiff_t last, std::uint32_t pivot) noexcept;

// For up to 256 elements: the split counted first, then the elements to
// exchange marked on each side, without a branch per element (a longer range
// is partitioned by blocks).
std::ptrdiff_t partitionByMarks(PixelPair* pairs, std::ptrdiff_t first,
                                std::ptrdiff_t last, std::uint32_t pivot) noexcept;

// The one of the three above that is faster for the range's length; an empty
// range is left as it is.
std::ptrdiff_t partitionPairs(PixelPair* pairs, std::ptrdiff_t first,
                              std::ptrdiff_t last, std::uint32_t pivot) noexcept;

// Room for partitionParallel, obtained before the partitions that use it.
struct PartitionScratch {
  struct Share {
    // Left blocks [blockFrom, blockTo); right elements rightStart down to
    // rightLow, where this worker's partners lie.
    std::ptrdiff_t blockFrom = 0, blockTo = 0, rightStart = 0, rightLow = 0;
    bool any = false;
  };
  std::vector<std::ptrdiff_t> below;  // per block of the range
  std::vector<Share> shares;          // per worker
  // For ranges of up to `length` pairs and `workers` workers.
  void reserve(std::ptrdiff_t length, int workers);
};

// All of the pool's workers on one long range, with room from `scratch`
// reserved for it.
std::ptrdiff_t partitionParallel(PixelPair* pairs, std::ptrdiff_t first,
                                 std::ptrdiff_t last, std::uint32_t pivot,
                                 ThreadPool& pool, PartitionScratch& scratch);

}  // namespace keltrix
