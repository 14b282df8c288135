// Where the members of the joining rounds wait for one another: a barrier of
// one count, and the room where a waiting thread sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace keltrix {

// One pause of a spinning thread.
inline void cpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Where waiting threads sleep: a mutex and a condition variable, not
// std::atomic::wait, whose fallback on systems without futexes has lost
// wake-ups in the standard libraries at hand. A sleeper counts itself in and
// then tests its condition; a waker makes its change and then looks at the
// count: a full fence between the two steps on each side, so that one of the
// two sees the other. (Sequentially consistent stores and loads alone say the
// same in the language, but qemu-user runs an aarch64 release store and a
// later acquire load on x86-64 out of order, and the wake-up was lost.)
class Bedroom {
 public:
  // Whether it slept: one that finds `done` at once must wake the others.
  template <typename Done>
  bool sleepUntil(Done&& done) {
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool slept = false;
    while (!done()) {
      slept = true;
      wake_.wait(lock);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return slept;
  }
  void wakeAll() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) == 0) return;
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<int> sleepers_{0};
};

// A barrier of one count: each member adds itself, and the last one to come
// resets the count and publishes the epoch, the one word the others watch.
// Waiting members spin first (a round's barriers are microseconds apart),
// then give their core to whoever is ready to run for a while (on a busy
// machine the late member may be waiting for a core), and only then sleep:
// on a virtual machine waking a sleeper costs tens of microseconds. The
// last one to come always wakes the sleepers after it publishes, so no
// sleeper is left behind whatever order the others see things in.
class CountBarrier {
 public:
  void reset() noexcept {
    arrived_.store(0, std::memory_order_relaxed);
    released_.store(0, std::memory_order_relaxed);
  }

  // Every one of the first `members` members calls it with the same
  // sequence of epochs. A member that knows the wait is long (another
  // member visits a stretch alone) sleeps at once, leaving its core to it.
  void arriveAndWait(std::uint64_t epoch, int members, bool longWait = false) {
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members) {
      arrived_.store(0, std::memory_order_relaxed);
      released_.store(epoch, std::memory_order_seq_cst);
      bedroom_.wakeAll();
      return;
    }
    if (!longWait) {
      for (int spin = 0; spin < kSpins; ++spin) {
        if (released(epoch)) return;
        cpuPause();
      }
      for (int spin = 0; spin < kYields; ++spin) {
        if (released(epoch)) return;
        std::this_thread::yield();
      }
    }
    bedroom_.sleepUntil([&] { return released(epoch); });
  }

 private:
  // About 50 microseconds of pauses, then about half a millisecond of
  // yields on an idle machine.
  static constexpr int kSpins = 2000;
  static constexpr int kYields = 4000;
  bool released(std::uint64_t epoch) const noexcept {
    return released_.load(std::memory_order_seq_cst) >= epoch;
  }

  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<std::uint64_t> released_{0};
  Bedroom bedroom_;
};

}  // namespace keltrix
