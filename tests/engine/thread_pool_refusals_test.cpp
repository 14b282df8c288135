// A pool whose threads' memory is refused part way through its start works
// with the threads it has: a process of its own, since it replaces the
// global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "internal/thread_pool.h"

namespace {

// Allocations still allowed before the refusals start; negative: no refusal.
std::atomic<long> allowed{-1};
// Refuse every allocation from then on, or only the first one.
std::atomic<bool> refuseAll{false};

void* obtain(std::size_t bytes) {
  const long left = allowed.load(std::memory_order_relaxed);
  if (left == 0) {
    if (!refuseAll.load(std::memory_order_relaxed)) allowed.store(-1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (left > 0) allowed.store(left - 1, std::memory_order_relaxed);
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t bytes) { return obtain(bytes); }
void* operator new[](std::size_t bytes) { return obtain(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace keltrix {
namespace {

TEST(ThreadPoolRefusals, APoolRefusedMemoryForAThreadWorksWithTheOnesItHas) {
  constexpr int kThreads = 8;
  for (const bool all : {false, true}) {
    // The first allocation is the workers' vector; the ones after it are
    // the threads'.
    for (long granted = 0; granted <= kThreads; ++granted) {
      SCOPED_TRACE(testing::Message() << granted << " granted, then " << (all ? "all" : "one")
                                      << " refused");
      bool threw = false;
      int size = 0;
      std::vector<int> ran(kThreads, 0);
      refuseAll.store(all);
      try {
        allowed.store(granted);
        ThreadPool pool(kThreads);
        allowed.store(-1);
        size = pool.size();
        pool.run([&](int w) { ++ran[static_cast<std::size_t>(w)]; });
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      allowed.store(-1);
      // Only the room for the workers' list may be refused to the caller.
      if (granted == 0 && threw) continue;
      ASSERT_FALSE(threw);
      EXPECT_GE(size, 1);
      EXPECT_LE(size, kThreads);
      for (int w = 0; w < kThreads; ++w) {
        EXPECT_EQ(ran[static_cast<std::size_t>(w)], w < size ? 1 : 0) << w;
      }
    }
  }
}

}  // namespace
}  // namespace keltrix
