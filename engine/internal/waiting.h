// How the engine's threads wait for one another: spinning with pauses for
// waits of microseconds, then sleeping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace keltrix {

// One pause of a spinning thread (on aarch64 an instruction barrier, whose
// wait is of the same order; its own pause hint is a no-op on most cores).
inline void cpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
  __asm__ __volatile__("isb" ::: "memory");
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

// Pauses a waiting thread spins before it sleeps: about 50 microseconds on an
// idle x86-64 machine, longer than the gaps between the phases that follow one
// another, far shorter than a time slice.
constexpr int kSpinPauses = 2000;

// Spins until `done`, then sleeps in `room` until it holds; whoever makes it
// hold calls room.wakeAll() after. Whether it went to the room.
template <typename Done>
bool spinThenSleep(Bedroom& room, Done&& done) {
  for (int spin = 0; spin < kSpinPauses; ++spin) {
    if (done()) return false;
    cpuPause();
  }
  room.sleepUntil(done);
  return true;
}

}  // namespace keltrix
