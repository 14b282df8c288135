// A call of unwrapPhaseVolume (of unwrapPhaseMap, for one slice) that the
// calling thread can cancel while it waits, for hosts that tell only that thread of Ctrl-C (Python, MATLAB,
// Octave). Built into the front ends; not installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "phase_unwrap.h"

namespace keltrix {

// Runs the call for the M x N x K grid on a thread of its own while the
// calling thread asks `interrupted()` every 20 ms; once it says yes, the call is cancelled
// (options.cancel is the watcher's own) and waited for, and `interrupted` is
// not asked again. A small map, over before anyone could press Ctrl-C, and
// any map when no thread can be started, runs on the calling thread without
// asking. Throws what the call throws.
template <typename Interrupted>
void unwrapWatched(const float* input, float* output, std::int32_t M, std::int32_t N,
                   std::int32_t K, UnwrapOptions options, Interrupted&& interrupted) {
  constexpr std::int64_t kElementsOnOwnThread = std::int64_t{1} << 18;
  constexpr auto kLook = std::chrono::milliseconds(20);
  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  auto call = [&] {
    try {
      unwrapPhaseVolume(input, output, M, N, K, options);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  };
  std::thread worker;
  if (std::int64_t{M} * N * K >= kElementsOnOwnThread) {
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
    while (!changed.wait_for(lock, kLook, [&] { return done; })) {
      if (asked) continue;
      lock.unlock();
      asked = interrupted();
      if (asked) cancel.store(true);
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace keltrix
