// Where the members of the joining rounds wait for one another: a barrier of
// one count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/waiting.h"

namespace keltrix {

// A barrier of one count: each member adds itself, and the last one to come
// resets the count and publishes the epoch, the one word the others watch.
// Waiting members spin first (a round's barriers are microseconds apart),
// then sleep. They do not yield in between: on a busy machine a yield hands
// the core to another process for its whole time slice, so the yielding
// member comes back late to the next phase, and a core that stays busy with
// a yielding thread is one the system cannot move a late member to. The
// last one to come always wakes the sleepers after it publishes, so no
// sleeper is left behind whatever order the others see things in.
//
// A timed barrier also counts the members that came late: more than
// kLateAfter after the first one, which on an idle machine means a member
// that did not run (another process had its core) rather than one with more
// work.
// How a member's wait at a barrier went: it came last, or the release came
// while it spun, or after it went to sleep.
enum class BarrierWait : std::uint8_t { last, spun, slept };

class CountBarrier {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kLateAfter{250};

  void reset() noexcept {
    arrived_.store(0, std::memory_order_relaxed);
    released_.store(0, std::memory_order_relaxed);
    first_.store(0, std::memory_order_relaxed);
    late_.store(0, std::memory_order_relaxed);
  }

  // Every one of the first `members` members calls it with the same
  // sequence of epochs (from 1 on), timed or not alike. A member that knows
  // the wait is long (another member visits a stretch alone) sleeps at once,
  // leaving its core to it.
  BarrierWait arriveAndWait(std::uint64_t epoch, int members, bool longWait = false,
                            bool timed = false) {
    if (timed) noteArrival(epoch);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members) {
      arrived_.store(0, std::memory_order_relaxed);
      released_.store(epoch, std::memory_order_seq_cst);
      bedroom_.wakeAll();
      return BarrierWait::last;
    }
    const auto done = [&] { return released(epoch); };
    if (longWait) {
      bedroom_.sleepUntil(done);
      return BarrierWait::slept;
    }
    return spinThenSleep(bedroom_, done) ? BarrierWait::slept : BarrierWait::spun;
  }

  // After a timed barrier of `epoch`, until the next timed one: how many
  // members came late to it.
  int lateAt(std::uint64_t epoch) const noexcept {
    const std::uint64_t word = late_.load(std::memory_order_relaxed);
    return (word >> 16) == (epoch & 0xFFFFFFFFFFFFu) ? static_cast<int>(word & 0xFFFFu) : 0;
  }

 private:
  bool released(std::uint64_t epoch) const noexcept {
    return released_.load(std::memory_order_seq_cst) >= epoch;
  }
  // The first member to come writes its moment, tagged with the epoch; the
  // others compare theirs with it. One that finds no moment of this epoch
  // yet is at most a few instructions behind the first.
  void noteArrival(std::uint64_t epoch) noexcept {
    const std::uint64_t tag = epoch & 0xFFFFu;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
    std::uint64_t first = first_.load(std::memory_order_relaxed);
    if ((first & 0xFFFFu) != tag) {
      const std::uint64_t mine = (now << 16) | tag;
      if (first_.compare_exchange_strong(first, mine, std::memory_order_relaxed)) return;
      if ((first & 0xFFFFu) != tag) return;
    }
    if (now > (first >> 16) + static_cast<std::uint64_t>(kLateAfter.count())) {
      const std::uint64_t key = (epoch & 0xFFFFFFFFFFFFu) << 16;
      std::uint64_t seen = late_.load(std::memory_order_relaxed);
      while (!late_.compare_exchange_weak(seen, (seen & ~std::uint64_t{0xFFFF}) == key ? seen + 1 : key + 1,
                                          std::memory_order_relaxed)) {
      }
    }
  }

  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<std::uint64_t> released_{0};
  // The first arrival's moment in microseconds above its epoch's low 16
  // bits; the late members' count below its epoch's low 48 bits.
  alignas(64) std::atomic<std::uint64_t> first_{0};
  std::atomic<std::uint64_t> late_{0};
  Bedroom bedroom_;
};

}  // namespace keltrix
