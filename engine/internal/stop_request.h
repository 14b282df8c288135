// A caller's request to stop a call early, as the stages see it. Stages look
// at it at coarse points (a column, a range of the ordering, some thousands
// of visits), so checking costs nothing measurable; once any thread has seen
// the request, the whole call counts as stopped, even if the caller clears
// its flag again.
#pragma once

#include <atomic>

namespace keltrix {

class StopRequest {
 public:
  explicit StopRequest(const std::atomic<bool>* flag = nullptr) noexcept : flag_(flag) {}
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // True when the call is to stop now.
  bool operator()() const noexcept {
    if (seen_.load(std::memory_order_relaxed)) return true;
    if (flag_ == nullptr || !flag_->load(std::memory_order_relaxed)) return false;
    seen_.store(true, std::memory_order_relaxed);
    return true;
  }
  // True once a check has found the request; the driver's word on whether a
  // stage may have left its work unfinished.
  bool seen() const noexcept { return seen_.load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>* flag_;
  mutable std::atomic<bool> seen_{false};
};

// A null request is never set.
inline bool stopNow(const StopRequest* stop) noexcept { return stop != nullptr && (*stop)(); }

}  // namespace keltrix
