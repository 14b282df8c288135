// Pseudo-random draws for the border roughness.
//
// The engine carries its own generator so that every platform gives the same
// results: the one of the Windows C runtime's rand(), with draws from 0 to
// 32767. One process-wide sequence starts at state 1 when the process starts;
// every call that uses it takes the next contiguous block of M*N draws, so
// successive calls continue the sequence and concurrent calls never share or
// tear a draw.
#pragma once

#include <cstdint>

namespace keltrix {

// Anything that hands out draws in 0 ... 32767, one at a time.
class DrawSource {
 public:
  virtual ~DrawSource() = default;
  virtual std::int32_t next() = 0;
};

// A number of steps of the generator as one affine map mod 2^32, so a
// thread can jump to any place of the sequence in O(log count) steps.
struct RandJump {
  std::uint32_t multiplier = 1;
  std::uint32_t increment = 0;

  static RandJump over(std::uint64_t count) noexcept;
  std::uint32_t apply(std::uint32_t state) const noexcept {
    return state * multiplier + increment;
  }
};

// The draw that a state yields.
inline std::int32_t drawOf(std::uint32_t state) noexcept {
  return static_cast<std::int32_t>((state >> 16) & 0x7FFFu);
}

// state <- state * 214013 + 2531011 (mod 2^32); draw = (state >> 16) & 0x7FFF.
class RandSequence final : public DrawSource {
 public:
  static constexpr std::uint32_t kMultiplier = 214013u;
  static constexpr std::uint32_t kIncrement = 2531011u;

  explicit RandSequence(std::uint32_t state = 1) noexcept : state_(state) {}

  std::int32_t next() noexcept override {
    state_ = state_ * kMultiplier + kIncrement;
    return drawOf(state_);
  }

  std::uint32_t state() const noexcept { return state_; }

  // Skips `count` draws in O(log count) steps.
  void discard(std::uint64_t count) noexcept;

 private:
  std::uint32_t state_;
};

// The state reached from `state` after `count` draws, in O(log count) steps.
std::uint32_t advanceRandState(std::uint32_t state,
                               std::uint64_t count) noexcept;

// Atomically takes the next `count` draws of the process-wide sequence and
// returns the state they start from (a RandSequence at that state yields
// them).
std::uint32_t reserveProcessDraws(std::uint64_t count) noexcept;

// The process-wide sequence's current state, and a way to set it (a fresh
// process starts at 1).
std::uint32_t processDrawState() noexcept;
void setProcessDrawState(std::uint32_t state) noexcept;

}  // namespace keltrix
