// The joining rounds' shared state (a slot per pair of the window, the team's
// words) and the context of one member: its view of the round, the phases it
// works (join_phases.cpp) and the loop of rounds (parallel_joining.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/call_trace.h"
#include "internal/chunk_claimer.h"
#include "internal/join_pacer.h"
#include "internal/parallel_joining.h"
#include "internal/round_barrier.h"
#include "internal/stages.h"
#include "internal/team_size.h"

namespace keltrix {

class StopRequest;

// A pixel's word is read and written whole and atomically during a round.
inline Pixel loadPixel(Pixel* px, std::int32_t k) noexcept {
  return std::atomic_ref<Pixel>(px[k]).load(std::memory_order_relaxed);
}
inline void storePixel(Pixel* px, std::int32_t k, Pixel value) noexcept {
  std::atomic_ref<Pixel>(px[k]).store(value, std::memory_order_relaxed);
}
static_assert(std::atomic_ref<Pixel>::required_alignment <= alignof(Pixel));

// One cache line per slot.
struct alignas(64) ParallelJoin::Slot {
  PixelPair pair;
  // Phase 1: the absorbed and the absorbing leader by the sizes at the
  // round's start (a == kFinished: nothing left to do), a's count relative to
  // b once joined, a's size, and whether both leaders are alone.
  std::int32_t a, b;
  std::uint32_t delta;
  std::int32_t sizeA;
  std::uint8_t both;
  // Phase 2: verdict, and where the block of this pair's tree is kept
  // (holder slot * 2 + end).
  std::uint8_t verdict;
  std::uint32_t blockAt;
  // The tree of a pair first on its absorbed side: a node above it and the
  // absorbed leader's count relative to that node.
  std::atomic<std::uint64_t> tree;
  // The earliest bridging pair on the tree whose root is this pair's a
  // (block[0]) or b (block[1]).
  std::atomic<std::uint32_t> block[2];
};

struct ParallelJoin::Team {
  using Index = std::int64_t;
  Team(int maxMembers, Index chunks)
      : keptCount(static_cast<std::size_t>(chunks)),
        passA(new std::atomic<std::int64_t>[static_cast<std::size_t>(chunks)]),
        offsets(static_cast<std::size_t>(maxMembers) * static_cast<std::size_t>(chunks + 1)),
        leaveAfter(new std::atomic<std::uint64_t>[static_cast<std::size_t>(maxMembers)]) {
    for (auto& r : runs) {
      r.reset(new std::atomic<std::uint64_t>[static_cast<std::size_t>(maxMembers) *
                                             ChunkClaimer::kRunStride]);
    }
  }

  CountBarrier barrier;
  // Workers that have come to work (beside member 0), and how many members
  // are taken in (-1 once the pass is over).
  alignas(64) std::atomic<int> registered{0};
  alignas(64) std::atomic<int> admitted{1};
  Bedroom door;  // where they wait to be taken in
  // Written by member 0 before the barrier that takes new members in.
  int nextMembers = 1;
  // Written by member 0 before a round's last barrier, and before the
  // barrier after a stretch alone: the call is stopped.
  std::atomic<bool> halt{false};
  std::atomic<bool> haltAfterStretch{false};
  struct Entry {
    std::int64_t round;
    Index next, lastLength, chunks;
    std::uint64_t epoch;
    Index window;
  } entry{};
  // Per phase (the two passes of phase 2 apart) and member: its run's free
  // chunks (see ChunkClaimer), one cache line apart.
  std::unique_ptr<std::atomic<std::uint64_t>[]> runs[4];
  // Per chunk of the last round: how many of its pairs wait in
  // kept_[chunk * kChunk ...]; the last round whose first pass of phase 2 is
  // done on it.
  std::vector<Index> keptCount;
  std::unique_ptr<std::atomic<std::int64_t>[]> passA;
  // Per member: where each chunk's kept pairs begin in the next window.
  std::vector<Index> offsets;
  // Member 0's verdict for the next round: pairs for member 0 to visit
  // alone first (0: none).
  std::atomic<Index> alone{0};
  // Per member: the barrier after which member 0 let it go (0: none yet).
  std::unique_ptr<std::atomic<std::uint64_t>[]> leaveAfter;
};

// One member's part in the pass: member 0 leads from the start, the others
// are taken in at round starts and start from member 0's figures.
class ParallelJoin::Member {
 public:
  using Index = std::int64_t;
  static constexpr Index kChunk = ChunkClaimer::kChunk;

  Member(ParallelJoin& pass, int member) noexcept;
  // The rounds, until the pass is over.
  void work() noexcept;
  // Worker `worker`, this member, was taken in (for the trace).
  static void traceTakenIn(CallTrace* trace, int worker) noexcept;

 private:
  // The loop's steps; each but windowFromKept says whether the pass goes on.
  bool visitAloneUntilTeam();
  void windowFromKept();
  bool visitStretchAlone();
  bool startRound();
  bool endRound();
  void finish();
  // A member let go by member 0 sleeps until it is taken in again.
  bool rejoin();
  void startFromEntry();

  // Member 0 takes in the members that have come, and lets them in.
  bool takeIn(Index nextNext, Index roundLength);
  void admit();
  void barrier(bool longWait = false);
  // A barrier after a phase, where member 0 counts the late members.
  void phaseBarrier();
  void wait(bool longWait, bool timed);
  void letGo(int members);
  // Member 0 waits until positions below `end` are final.
  void waitFor(Index end);
  bool haltNow();
  void traceRound() noexcept;

  // The phases (join_phases.cpp), each over the chunks it claims.
  ChunkClaimer claimer(int phase) const noexcept;
  void phase1() noexcept;
  void phase2() noexcept;
  void phase3() noexcept;
  PixelPair pairAt(Index slot) const noexcept;
  void firstPassOfTrees(Index chunk, Index c0, Index c1) noexcept;
  void awaitFirstPass(Index chunk) const noexcept;
  void treesToRoots(Index chunk, Index c0, Index c1) noexcept;
  void commitChunk(Index chunk, Index c0, Index c1) noexcept;
  void addSize(std::int32_t root, std::int32_t size) noexcept;
  void flushSizes() noexcept;

  ParallelJoin& pass_;
  Team& team_;
  Pixel* const px_;
  Slot* const slots_;
  const PairLayout layout_;
  const int member_;
  Index* const offsets_;  // this member's row of Team::offsets
  int members_;
  std::uint64_t epoch_;

  // The round, as every member works it out from the same shared figures.
  std::int64_t round_ = 0;
  Index next_ = 0;        // array position of the next new pair
  Index length_ = 0;      // pairs in the round
  Index windowKept_ = 0;  // of which kept from the round before
  Index lastChunks_ = 0;  // chunks of the round before
  Index lastLength_ = 0;
  Index fresh_ = 0;       // new pairs in the round
  Index window_;          // pairs in the round, unless more were kept

  // Member 0's view of the ordering: positions below ready_ are final.
  Index ready_;
  const StopRequest* stop_;
  bool halted_ = false;
  bool took_ = false;  // member 0 takes members in at this round's end

  // Sizes added to roots in phase 3, summed per root first (a root per
  // entry, by a multiplicative hash): the large roots take many additions
  // from every member, each a contended compare-and-swap.
  struct RootSum {
    std::int32_t root = -1;
    std::int32_t sum = 0;
  };
  static constexpr int kRootSumBits = 4;
  RootSum rootSums_[1 << kRootSumBits];

  JoinPacer pacer_;
  TeamSize teamSize_;
  bool justWoken_ = true;  // the round's members have just been woken
  CallTrace* const trace_;
  CallTrace::Clock::time_point roundBegan_{};
  double waitedInRound_ = 0;
  int lateInRound_ = 0;
};

}  // namespace keltrix
