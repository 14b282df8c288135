// Pseudo-random draws for the border roughness.
//
// The engine carries its own generator so that every platform gives the same
// results: the one of the Windows C runtime's rand(), with draws from 0 to
// 32767. One process-wide sequence starts at state 1 when the process starts;
// every call that uses it takes the next contiguous block of M*N draws, so
// successive calls continue the sequence and concurrent calls never share or
// tear a draw. A caller that wants a call independent of the process's
// history passes a source of its own (UnwrapOptions::draws).
#pragma once

#include <cstdint>

namespace keltrix {

// Anything that hands out draws in 0 ... 32767, one at a time, in order.
class DrawSource {
 public:
  virtual ~DrawSource() = default;
  virtual std::int32_t next() = 0;
  // Passes over `count` draws whose values are not needed. A source that can
  // jump ahead overrides it; this one takes them one by one.
  virtual void skip(std::uint64_t count) {
    for (; count != 0; --count) next();
  }
};

// state <- state * 214013 + 2531011 (mod 2^32); draw = (state >> 16) & 0x7FFF.
class RandSequence final : public DrawSource {
 public:
  static constexpr std::uint32_t kMultiplier = 214013u;
  static constexpr std::uint32_t kIncrement = 2531011u;

  explicit RandSequence(std::uint32_t state = 1) noexcept : state_(state) {}

  std::int32_t next() noexcept override {
    state_ = state_ * kMultiplier + kIncrement;
    return static_cast<std::int32_t>((state_ >> 16) & 0x7FFFu);
  }

  // In O(log count) steps.
  void skip(std::uint64_t count) noexcept override;

  std::uint32_t state() const noexcept { return state_; }

 private:
  std::uint32_t state_;
};

}  // namespace keltrix
