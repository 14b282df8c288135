// The engine's working blocks: uninitialised (every stage writes what it
// reads), on large pages where the system offers them, which saves page
// faults and TLB misses on maps of many megabytes.
#pragma once

#include <cstddef>
#include <memory>

namespace keltrix {

struct BlockRelease {
  void operator()(void* block) const noexcept;
};

template <typename T>
using WorkingBlock = std::unique_ptr<T[], BlockRelease>;

// Room for `bytes`, or null when it cannot be had.
void* obtainBlock(std::size_t bytes) noexcept;

// Room for `count` records, or null when it cannot be had (count 0 gives
// null too, which is never touched).

template <typename T>
WorkingBlock<T> obtainRecords(std::size_t count) noexcept {
  if (count == 0) return WorkingBlock<T>();
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) return WorkingBlock<T>();
  return WorkingBlock<T>(static_cast<T*>(obtainBlock(count * sizeof(T))));
}

}  // namespace keltrix
