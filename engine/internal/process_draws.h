// The generator's jumps and the process-wide sequence behind the draws.
#pragma once

#include <cstdint>

namespace keltrix {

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

// The state reached from `state` after `count` draws, in O(log count) steps.
std::uint32_t advanceRandState(std::uint32_t state,
                               std::uint64_t count) noexcept;

// Atomically takes the next `count` draws of the process-wide sequence and
// returns the state they start from (a RandSequence at that state yields
// them).
std::uint32_t reserveProcessDraws(std::uint64_t count) noexcept;

// Gives back the block of `count` draws that reserveProcessDraws returned
// `start` for, when no other block has been taken since; true when it did.
bool returnProcessDraws(std::uint32_t start, std::uint64_t count) noexcept;

// The process-wide sequence's current state (a fresh process starts at 1).
std::uint32_t processDrawState() noexcept;

}  // namespace keltrix
