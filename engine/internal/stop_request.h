// A caller's request to stop a call early, as the stages see it, and where
// they report how far the call has come. Stages look at it at coarse points
// (a column, a range of the ordering, some thousands of visits), so checking
// and reporting cost nothing measurable; once any thread has seen the
// request, the whole call counts as stopped, even if the caller clears its
// flag again.
#pragma once

#include <atomic>
#include <cstdint>

#include "keltrix/phase_unwrap.h"

namespace keltrix {

class StopRequest {
 public:
  // `alsoFlag`: a second flag that stops the call as well (a stack's own,
  // beside its caller's).
  explicit StopRequest(const std::atomic<bool>* flag = nullptr,
                       UnwrapProgress* progress = nullptr,
                       const std::atomic<bool>* alsoFlag = nullptr) noexcept
      : flag_(flag), alsoFlag_(alsoFlag), progress_(progress) {}
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // True when the call is to stop now.
  bool operator()() const noexcept {
    if (seen_.load(std::memory_order_relaxed)) return true;
    if (!isSet(flag_) && !isSet(alsoFlag_)) return false;
    seen_.store(true, std::memory_order_relaxed);
    return true;
  }
  // True once a check has found the request; the driver's word on whether a
  // stage may have left its work unfinished.
  bool seen() const noexcept { return seen_.load(std::memory_order_relaxed); }

  // The call has reached `stage`.
  void reached(UnwrapProgress::Stage stage) const noexcept {
    if (progress_ != nullptr) progress_->stage.store(stage, std::memory_order_relaxed);
  }
  // The joining pass has finished about `pairs` pairs (one writer: the
  // worker that leads the pass).
  void joined(std::int64_t pairs) const noexcept {
    if (progress_ != nullptr) progress_->pairsJoined.store(pairs, std::memory_order_relaxed);
  }
  void joining(std::int64_t pairCount) const noexcept {
    if (progress_ == nullptr) return;
    progress_->pairsJoined.store(0, std::memory_order_relaxed);
    progress_->pairCount.store(pairCount, std::memory_order_relaxed);
  }

 private:
  static bool isSet(const std::atomic<bool>* flag) noexcept {
    return flag != nullptr && flag->load(std::memory_order_relaxed);
  }

  const std::atomic<bool>* flag_;
  const std::atomic<bool>* alsoFlag_;
  UnwrapProgress* progress_;
  mutable std::atomic<bool> seen_{false};
};

// A null request is never set.
inline bool stopNow(const StopRequest* stop) noexcept { return stop != nullptr && (*stop)(); }

inline void reportJoined(const StopRequest* stop, std::int64_t pairs) noexcept {
  if (stop != nullptr) stop->joined(pairs);
}

}  // namespace keltrix
