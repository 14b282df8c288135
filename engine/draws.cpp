#include "keltrix/draws.h"

#include "internal/process_draws.h"

#include <atomic>

namespace keltrix {

namespace {

std::atomic<std::uint32_t> processState{1};

}  // namespace

RandJump RandJump::over(std::uint64_t count) noexcept {
  // Compose the one-step map x -> a*x + c with itself by squaring (all mod
  // 2^32); the powers of one map commute, so their order does not matter.
  RandJump total;
  std::uint32_t a = RandSequence::kMultiplier;
  std::uint32_t c = RandSequence::kIncrement;
  while (count != 0) {
    if (count & 1u) {
      total.multiplier *= a;
      total.increment = total.increment * a + c;
    }
    c = c * a + c;
    a = a * a;
    count >>= 1;
  }
  return total;
}

std::uint32_t advanceRandState(std::uint32_t state,
                               std::uint64_t count) noexcept {
  return RandJump::over(count).apply(state);
}

void RandSequence::skip(std::uint64_t count) noexcept {
  state_ = advanceRandState(state_, count);
}

std::uint32_t reserveProcessDraws(std::uint64_t count) noexcept {
  std::uint32_t start = processState.load(std::memory_order_relaxed);
  while (!processState.compare_exchange_weak(
      start, advanceRandState(start, count), std::memory_order_relaxed)) {
  }
  return start;
}

bool returnProcessDraws(std::uint32_t start, std::uint64_t count) noexcept {
  std::uint32_t end = advanceRandState(start, count);
  return processState.compare_exchange_strong(end, start, std::memory_order_relaxed);
}

std::uint32_t processDrawState() noexcept {
  return processState.load(std::memory_order_relaxed);
}

}  // namespace keltrix
