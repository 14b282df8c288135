// The handoff of the ordered prefix to the joining pass.
#include <algorithm>
#include <thread>

#include "internal/sorted_prefix.h"
#include "internal/stop_request.h"

namespace keltrix {

SortedPrefix::SortedPrefix(std::ptrdiff_t count, const StopRequest* stop)
    : count_(count),
      stop_(stop),
      finished_(new std::atomic<std::uint32_t>[static_cast<std::size_t>(count / kFinishBlock + 1)]) {
  for (std::ptrdiff_t b = 0; b <= count / kFinishBlock; ++b) finished_[b].store(0, std::memory_order_relaxed);
}

// Takes an inclusive range and splits it at block borders: with blocks of 100, finish(90, 210)
// adds 10, 100 and 11. Each position must be reported just once, as only the sums are kept; an
// empty range adds nothing.
void SortedPrefix::finish(std::ptrdiff_t first, std::ptrdiff_t last) noexcept {
  while (first <= last) {
    const std::ptrdiff_t block = first / kFinishBlock;
    const std::ptrdiff_t end = std::min(last + 1, (block + 1) * kFinishBlock);
    finished_[block].fetch_add(static_cast<std::uint32_t>(end - first), std::memory_order_release);
    first = end;
  }
}

// Needs position < count_, since ready_ never goes beyond count_ and the loop would not end.
std::ptrdiff_t SortedPrefix::waitBeyond(std::ptrdiff_t position) noexcept {
  while (ready_ <= position) {
    const std::ptrdiff_t block = ready_ / kFinishBlock;
    const std::ptrdiff_t size = std::min(kFinishBlock, count_ - block * kFinishBlock);
    // The acquire load of the full sum pairs with every release add in finish, so what those
    // threads wrote beforehand is visible here.
    if (finished_[block].load(std::memory_order_acquire) == static_cast<std::uint32_t>(size)) {
      ready_ = block * kFinishBlock + size;
    } else {
      // A stopped ordering never finishes the block.
      if (stopNow(stop_)) return -1;
      std::this_thread::yield();
    }
  }
  return ready_;
}

}  // namespace keltrix
