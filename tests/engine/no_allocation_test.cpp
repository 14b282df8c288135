// Runs in a process of its own, whose every allocation fails once a call has
// taken its first draw: the call must still finish, with the oracle's result,
// so nothing it obtains comes after the draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "internal/unwrap_knobs.h"
#include "test_maps.h"
#include "test_support.h"

namespace {

std::atomic<bool> refuse{false};
std::atomic<long> refused{0};

// malloc for every kind of new; over-aligned blocks keep malloc's own
// address just before them, so that one free path serves all (and no
// platform's aligned allocator is needed).
void* obtain(std::size_t bytes, std::size_t alignment) {
  if (refuse.load(std::memory_order_relaxed)) {
    refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  alignment = std::max(alignment, alignof(std::max_align_t));
  void* raw = std::malloc(bytes + alignment + sizeof(void*));
  if (raw == nullptr) throw std::bad_alloc();
  auto place = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  place = (place + alignment - 1) / alignment * alignment;
  void* block = reinterpret_cast<void*>(place);
  static_cast<void**>(block)[-1] = raw;
  return block;
}

void release(void* block) noexcept {
  if (block != nullptr) std::free(static_cast<void**>(block)[-1]);
}

}  // namespace

void* operator new(std::size_t bytes) { return obtain(bytes, 0); }
void* operator new[](std::size_t bytes) { return obtain(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t a) {
  return obtain(bytes, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t bytes, std::align_val_t a) {
  return obtain(bytes, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace keltrix {
namespace {

// The sequence's draws one by one; from the first on, nothing can be had.
class RefusingAfterFirstDraw final : public DrawSource {
 public:
  explicit RefusingAfterFirstDraw(std::uint32_t state) : sequence_(state) {}
  std::int32_t next() override {
    refuse.store(true, std::memory_order_relaxed);
    return sequence_.next();
  }

 private:
  RandSequence sequence_;
};

TEST(NoAllocation, NothingIsObtainedOnceTheDrawsAreTaken) {
  std::mt19937 rng(12);
  const struct {
    std::int32_t M, N;
    int threads;
    std::int32_t grain;
  } calls[] = {{1, 1, 1, 0},   {7, 9, 1, 0},     {40, 30, 4, 1},  {90, 70, 7, 3},
               {300, 300, 4, 0}, {300, 300, 15, 64}, {2, 5000, 5, 1}, {5000, 3, 3, 16}};
  for (test::MapKind kind : test::allMapKinds()) {
    for (const auto& c : calls) {
      const std::vector<float> map = test::makeMap(kind, c.M, c.N, rng);
      std::vector<float> expected(map.size()), actual(map.size());
      RandSequence oracleDraws(77);
      oracle::unwrapPhaseMap(map.data(), expected.data(), c.M, c.N, oracleDraws);
      RefusingAfterFirstDraw draws(77);
      bool threw = false;
      refused.store(0);
      try {
        unwrapPhaseWith(map.data(), actual.data(), {c.M, c.N}, {.draws = &draws, .threads = c.threads},
                        {.grain = c.grain});
      } catch (...) {
        threw = true;
      }
      refuse.store(false);
      ASSERT_FALSE(threw) << test::describe(kind, c.M, c.N) << ", " << c.threads << " threads";
      ASSERT_EQ(refused.load(), 0) << test::describe(kind, c.M, c.N);
      ASSERT_EQ(test::bitsOf(actual), test::bitsOf(expected)) << test::describe(kind, c.M, c.N);
    }
  }
}

// The refusal itself works: an allocation after a draw fails.
// The block goes to a volatile place, or a compiler may leave the allocation
// out altogether (clang does).
int* volatile kept = nullptr;

TEST(NoAllocation, AllocationsAfterADrawFail) {
  RefusingAfterFirstDraw draws(1);
  draws.next();
  EXPECT_THROW(kept = new int(1), std::bad_alloc);
  refuse.store(false);
  delete kept;
}

}  // namespace
}  // namespace keltrix
