// Calls that the host's own thread can cancel while it waits, for hosts that
// tell only that thread of Ctrl-C (Python, MATLAB, Octave): the work runs on
// a thread of its own while the calling thread looks every 20 ms whether the
// user has asked to stop (and may update a progress display meanwhile).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "keltrix/phase_unwrap.h"

namespace keltrix {

// Runs work() on a thread of its own while the calling thread asks
// `interrupted()` every 20 ms; once it says yes, `cancel` is set, the work
// is waited for, and `interrupted` is not asked again. With `ownThread`
// false, or when no thread can be started, the work runs on the calling
// thread without asking. Throws what the work throws; should `interrupted`
// throw, the work is cancelled and waited for first, and that is thrown.
template <typename Work, typename Interrupted>
void runWatched(Work&& work, std::atomic<bool>& cancel, bool ownThread, Interrupted&& interrupted) {
  constexpr auto kLook = std::chrono::milliseconds(20);
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  auto call = [&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  };
  std::thread worker;
  if (ownThread) {
    try {
      worker = std::thread(call);
    } catch (const std::system_error&) {
    }
  }
  if (!worker.joinable()) {
    call();
  } else {
    std::unique_lock lock(mutex);
    bool asked = false;
    std::exception_ptr asking;
    while (!changed.wait_for(lock, kLook, [&] { return done; })) {
      if (asked) continue;
      lock.unlock();
      try {
        asked = interrupted();
      } catch (...) {
        asking = std::current_exception();
        asked = true;
      }
      if (asked) cancel.store(true);
      lock.lock();
    }
    lock.unlock();
    worker.join();
    if (asking) std::rethrow_exception(asking);
  }
  if (failure) std::rethrow_exception(failure);
}

// unwrapPhase, watched: options.cancel becomes the watcher's own. A small
// grid, over before anyone could press Ctrl-C, runs on the calling thread
// without asking.
template <typename Interrupted>
void unwrapWatched(const float* input, float* output, const Grid& grid, UnwrapOptions options,
                   Interrupted&& interrupted) {
  constexpr std::int64_t kElementsOnOwnThread = std::int64_t{1} << 18;
  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  // Within the limits the product fits 32 bits; a grid beyond them is
  // refused at once.
  const bool large = withinLimits(grid) && grid.M > 0 && grid.N > 0 && grid.K > 0 &&
                     grid.M * grid.N * grid.K >= kElementsOnOwnThread;
  runWatched([&] { unwrapPhase(input, output, grid, options); }, cancel, large,
             static_cast<Interrupted&&>(interrupted));
}

}  // namespace keltrix
