// The handoff between the ordering and the joining pass: which prefix of the
// pair array is already in its final arrangement.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/records.h"
#include "keltrix/phase_unwrap.h"

namespace keltrix {

class StopRequest;

// For one consumer that starts on the pairs while the rest is still being
// ordered. Finished positions are counted per block of kFinishBlock.
class SortedPrefix {
 public:
  static constexpr std::ptrdiff_t kFinishBlock = 4096;

  // For positions 0 ... count - 1. The ordering and its consumer both give
  // up when `stop` is seen.
  explicit SortedPrefix(std::ptrdiff_t count, const StopRequest* stop = nullptr);
  // Fewer positions than it was made for, before any is finished: room is
  // obtained before a call's draws, the count may be known only after.
  void limitTo(std::ptrdiff_t count) noexcept { count_ = count; }
  // Positions first ... last are final.
  void finish(std::ptrdiff_t first, std::ptrdiff_t last) noexcept;
  // Waits until every position up to `position` is final; returns how many
  // leading positions are (at least position + 1), or -1 when the call is
  // stopped meanwhile. For the one consumer.
  std::ptrdiff_t waitBeyond(std::ptrdiff_t position) noexcept;
  const StopRequest* stop() const noexcept { return stop_; }

 private:
  std::ptrdiff_t count_;
  const StopRequest* stop_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> finished_;
  std::ptrdiff_t ready_ = 0;  // the consumer's view
};

}  // namespace keltrix
