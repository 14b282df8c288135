// The records of the engine's two working blocks: one Pixel per element and
// one PixelPair per pair of neighbours.
#pragma once

#include <cstdint>

namespace keltrix {

// Per-element group state. Each group of pixels already unwrapped together is
// a tree over the pixel array whose root is the group's leader.
struct alignas(8) Pixel {
  // The parent in the group's tree; at the leader, minus the group's size.
  std::int32_t link;
  // Multiples of kTwoPi relative to the parent (wrapping 32-bit arithmetic);
  // 0 at the leader. A pixel's count is the sum along its path to the leader.
  std::uint32_t cycles;
};

// One pair of neighbours as the ordering moves it, packed into one 64-bit
// word: the key in the top 31 bits (so words compare as their keys do), the
// pair's storage position in the next 31, its 2*pi step in the lowest 2.
// In a map, position p < N*(M-1) is the down pair of column p / (M-1), row
// p % (M-1); position N*(M-1) + q is the across pair (q, q + M). A volume
// stores the slice pairs (k, k + M*N) behind its down and across pairs; the
// pairs across the seams of periodic axes come last (internal/grid_shape.h).
struct PixelPair {
  std::uint64_t bits;

  static constexpr int kKeyShift = 33;
  static constexpr int kPositionShift = 2;

  // The key (roughness of first + roughness of second) as the bits of a
  // non-negative single, whose unsigned order is the key's order; a NaN key
  // is held as +infinity.
  std::uint32_t key() const noexcept {
    return static_cast<std::uint32_t>(bits >> kKeyShift);
  }
  std::int32_t position() const noexcept {
    return static_cast<std::int32_t>((bits >> kPositionShift) & 0x7FFFFFFFu);
  }
  // -1, 0 or +1: the wanted count of the first pixel minus the second's.
  std::int32_t cycleStep() const noexcept {
    return static_cast<std::int32_t>(bits & 3u) - 1;
  }
  static PixelPair make(std::uint32_t key, std::int32_t position,
                        std::int32_t cycleStep) noexcept {
    return PixelPair{(std::uint64_t{key} << kKeyShift) |
                     (static_cast<std::uint64_t>(position) << kPositionShift) |
                     static_cast<std::uint64_t>(cycleStep + 1)};
  }
};

}  // namespace keltrix
