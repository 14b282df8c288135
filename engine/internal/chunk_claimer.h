// How the members of a joining round share its slots out: in chunks of
// kChunk slots, each member first through its own run of chunks in order,
// then helping the others from the ends of their runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace keltrix {

class ChunkClaimer {
 public:
  using Index = std::int64_t;
  static constexpr Index kChunk = 64;
  // The words of the runs lie kRunStride words apart, one cache line each.
  static constexpr std::size_t kRunStride = 8;

  // Over one phase's run words (kRunStride * members of them), for a round
  // of `chunks` chunks. Run m is chunks m * chunks / members up to
  // (m + 1) * chunks / members until a member takes from it.
  ChunkClaimer(std::atomic<std::uint64_t>* runs, std::uint32_t round, Index chunks, int member,
               int members) noexcept
      : runs_(runs), round_(round), chunks_(chunks), member_(member), members_(members) {}

  // The next chunk for this member, or -1 once none is left.
  Index next() noexcept {
    const Index c = take(member_, false);
    if (c >= 0) return c;
    for (; other_ < members_; ++other_) {
      if (other_ == member_) continue;
      const Index h = take(other_, true);
      if (h >= 0) return h;
    }
    return -1;
  }

 private:
  // A run's word holds the round it was last written in and the chunks of it
  // still free, [lo, hi): a run written in an earlier round is still whole.
  // A helper passes a run that is used up with one load.
  static std::uint64_t pack(std::uint32_t round, Index lo, Index hi) noexcept {
    return (std::uint64_t{round} << 32) | (static_cast<std::uint64_t>(lo) << 16) |
           static_cast<std::uint64_t>(hi);
  }
  // The free chunks of run m as they stand.
  void freeOf(int m, std::uint64_t word, Index& lo, Index& hi) const noexcept {
    if (static_cast<std::uint32_t>(word >> 32) != round_) {
      lo = chunks_ * m / members_;
      hi = chunks_ * (m + 1) / members_;
    } else {
      lo = static_cast<Index>((word >> 16) & 0xFFFFu);
      hi = static_cast<Index>(word & 0xFFFFu);
    }
  }
  // A chunk of run m, from its start or its end, or -1.
  Index take(int m, bool fromEnd) noexcept {
    std::atomic<std::uint64_t>& run = runs_[static_cast<std::size_t>(m) * kRunStride];
    std::uint64_t word = run.load(std::memory_order_relaxed);
    for (;;) {
      Index lo, hi;
      freeOf(m, word, lo, hi);
      if (lo >= hi) return -1;
      const Index c = fromEnd ? hi - 1 : lo;
      const std::uint64_t after = fromEnd ? pack(round_, lo, hi - 1) : pack(round_, lo + 1, hi);
      if (run.compare_exchange_weak(word, after, std::memory_order_relaxed)) return c;
    }
  }

  std::atomic<std::uint64_t>* runs_;
  std::uint32_t round_;
  Index chunks_;
  int member_, members_, other_ = 0;
};

}  // namespace keltrix
