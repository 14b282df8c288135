// The joining pass by several workers at once, leaving the pixels exactly as
// the sequential pass (S below) leaves them.
//
// The rule. The pass works in rounds over a window: the earliest unfinished
// pairs in rank order, those kept from the last round first. A slot's index
// is its rank within the window. Each round has three phases, with a barrier
// after each:
//  1. Find and reserve. A pair finds both leaders; equal leaders finish it.
//     Otherwise S's cases, decided with the group sizes at the round's start,
//     name the leader a that would be absorbed and the leader b that absorbs.
//     The pair reserves both: a leader's count field (0 at a leader) holds
//     the earliest slot touching it, flagged when that slot takes it as a.
//     That slot is the leader's holder.
//  2. Trees. A pair is first on its absorbed side when it holds a. (Two
//     singletons where an earlier slot holds s and this one holds f: f is
//     taken as the absorbed side instead.) The link from a to b of every
//     such pair is the parent link of a: the holder of a leader is the only
//     pair that can link it. A pair not first on a whose two leaders lie in
//     different trees bridges them, and writes its slot as the block of both
//     roots (the earliest such slot wins); one whose leaders lie in one tree
//     is closed. Every pair first on a finds its root and the count of a
//     relative to the root along the tree.
//  3. Commit. A pair first on a whose slot is below its root's block links a
//     straight under the root with that count and adds a's size to the root.
//     A closed pair below its root's block is finished. Holders clear the
//     reservations they hold; every other pair waits for the next round.
//
// Why it is exact. Write C_p(x) for S's group of pixel x just before S
// visits pair p. A pair joins in S when its pixels are in different groups,
// so the groups at any time are the components under all earlier pairs: they
// depend on the order only, and S's decision at p on |C_p(f)| and |C_p(s)|.
//  Invariant, at every round's start: (i) every finished pair is finished as
//  in S: a committed pair joins in S with S's decision and counts, a pair
//  finished without a join is a no-op in S; (ii) every pair inside a group
//  that an unfinished pair u touches ranks below u.
//  Trees are trees. The parent link of a leads to b, whose own parent link
//  (if any) is b's holder, a slot at most p that is not p: ranks fall towards
//  the root, so there is no cycle.
//  The absorbed side is exact. If p is first on a, every earlier pair that
//  touches a's group is finished (an earlier unfinished one would be in the
//  window and hold a), and so, with (ii), C_p(a) is a's group as it stands.
//  The absorbing side only grows: C_p(b) holds b's group at the round's
//  start. The five decisions are monotone in it: s alone absorbed (s stays
//  alone: it is exact); f alone absorbed with |S| > 1 (s can only grow);
//  |F| > |S| > 1 with s absorbed (f can only grow); 1 < |F| <= |S| with f
//  absorbed (s can only grow). Two singletons with s held earlier by q: q
//  is s's first toucher and joins it in S, so by p's turn s is not alone and
//  f is, and S absorbs f.
//  The root is S's leader. Every pair below p that touches p's tree is a
//  tree link (ranked below p, so below the block: it commits too), a closed
//  pair, or a bridging pair, which p < block rules out. So up to p's turn S
//  joins p's tree only along tree links, each absorbing the child's group
//  into the parent's; the root keeps its lead, and the counts along the tree
//  add up as S's do. A closed pair's leaders are joined in its tree by links
//  ranked below it (going up from either leader, ranks fall, and the first
//  link out of the leader it is not first on was held before it), all of
//  which commit with it below the block: S finds it a no-op. Equal leaders
//  in phase 1 are a no-op in S by (ii). So (i) holds after the round.
//  For (ii): an unfinished pair touching a tree of the round is a kept tree
//  link, a bridging pair or a kept closed pair, all at or above the block;
//  every link committed in that tree is below it.
//  Progress: slot 0 is not finished in phase 1 only if it holds its a, and
//  it bridges nothing, so it is below every block and commits.
// A stretch visited alone in rank order is exact too: by (ii) every group a
// kept pair touches holds only pairs ranked below it, the window's other
// pairs are visited in order, and the pairs beyond it rank above them all.
//
// Concurrency. Within a phase, a pixel's word is only ever read and written
// whole and atomically. Phase 1 writes only path halvings (every value read
// is a true ancestor with the true count, since ancestry only grows, so
// every value written is one too) and reservations on leaders, whose size
// half stays as it is. Phase 2 writes no pixel. In phase 3 only a's holder
// writes a's word; roots get additions and clears by compare-and-swap.
// The barriers order everything else. A pair whose step field holds the
// fourth value never joins anything and is finished at once.
//
// Who works. The driver gives the pass its workers as they come free from
// the ordering: worker 0 visits alone until enough have come, then they are
// taken in at round starts. A member runs its own run of chunks of slots in
// every phase (their pixels stay in its cache) and then helps the others,
// taking chunks from the ends of their runs. Member 0 measures both ways
// and, whenever rounds finish fewer pairs per second than it visits alone,
// visits the next stretch alone (a busy machine, or pairs that wait on each
// other, as in large constant areas).
#include "internal/parallel_joining.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "internal/prefetch.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"


namespace keltrix {

namespace {

using Index = std::int64_t;

inline Pixel loadPixel(Pixel* px, std::int32_t k) noexcept {
  return std::atomic_ref<Pixel>(px[k]).load(std::memory_order_relaxed);
}
inline void storePixel(Pixel* px, std::int32_t k, Pixel value) noexcept {
  std::atomic_ref<Pixel>(px[k]).store(value, std::memory_order_relaxed);
}
static_assert(std::atomic_ref<Pixel>::required_alignment <= alignof(Pixel));

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The leader of k's group and k's count relative to it, halving the path
// (every pixel passed is linked to its grandparent). Other workers halve
// paths at the same time: every value read is a true ancestor with the true
// count, so every value written is one too.
inline std::int32_t findRoot(Pixel* px, std::int32_t k, std::uint32_t& cycles,
                             Pixel& root) noexcept {
  std::uint32_t sum = 0;
  Pixel here = loadPixel(px, k);
  while (here.link >= 0) {
    const Pixel parent = loadPixel(px, here.link);
    if (parent.link >= 0) {
      const Pixel shortcut{parent.link, here.cycles + parent.cycles};
      storePixel(px, k, shortcut);
      sum += shortcut.cycles;
      k = parent.link;
      here = loadPixel(px, k);
    } else {
      sum += here.cycles;
      k = here.link;
      here = parent;
    }
  }
  cycles = sum;
  root = here;
  return k;
}

// A leader's count field is 0 between rounds; during a round it holds the
// reservation of the earliest pair touching it: ~(2 * slot + 1) when that
// pair takes it as the absorbing side, ~(2 * slot) as the absorbed side, so
// the largest value is the earliest pair.
constexpr std::uint32_t kNoReservation = 0;
inline std::uint32_t reservationOf(Index slot, bool absorbed) noexcept {
  return ~static_cast<std::uint32_t>(2 * slot + (absorbed ? 0 : 1));
}
inline Index holderOf(std::uint32_t reservation) noexcept {
  return static_cast<Index>((~reservation) >> 1);
}
inline bool heldAsAbsorbed(std::uint32_t reservation) noexcept {
  return ((~reservation) & 1u) == 0;
}

constexpr std::int32_t kFinished = -1;
constexpr std::uint32_t kNoBlock = 0xFFFFFFFFu;

// Phase 2's verdicts.
enum : std::uint8_t {
  kFirst = 1,         // first on its absorbed side
  kSwapped = 2,       // ... with the roles of two singletons exchanged
  kClosed = 4,        // both leaders in one tree
  kHoldsA = 16,       // holds the reservation of `a`
  kHoldsB = 32,       // ... of `b`
};

// Where waiting threads sleep: a mutex and a condition variable, not
// std::atomic::wait, whose fallback on systems without futexes has lost
// wake-ups in the standard libraries at hand. A sleeper counts itself in and
// then tests its condition; a waker makes its change and then looks at the
// count: a full fence between the two steps on each side, so that one of the
// two sees the other. (Sequentially consistent stores and loads alone say the
// same in the language, but qemu-user runs an aarch64 release store and a
// later acquire load on x86-64 out of order, and the wake-up was lost.)
class Bedroom {
 public:
  // Whether it slept: one that finds `done` at once must wake the others.
  template <typename Done>
  bool sleepUntil(Done&& done) {
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool slept = false;
    while (!done()) {
      slept = true;
      wake_.wait(lock);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return slept;
  }
  void wakeAll() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) == 0) return;
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<int> sleepers_{0};
};

// A barrier of one count: each member adds itself, and the last one to come
// resets the count and publishes the epoch, the one word the others watch.
// Waiting members spin first (a round's barriers are microseconds apart),
// then give their core to whoever is ready to run for a while (on a busy
// machine the late member may be waiting for a core), and only then sleep:
// on a virtual machine waking a sleeper costs tens of microseconds. The
// last one to come always wakes the sleepers after it publishes, so no
// sleeper is left behind whatever order the others see things in.
class CountBarrier {
 public:
  void reset() noexcept {
    arrived_.store(0, std::memory_order_relaxed);
    released_.store(0, std::memory_order_relaxed);
  }

  // Every one of the first `members` members calls it with the same
  // sequence of epochs. A member that knows the wait is long (another
  // member visits a stretch alone) sleeps at once, leaving its core to it.
  void arriveAndWait(std::uint64_t epoch, int members, bool longWait = false) {
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members) {
      arrived_.store(0, std::memory_order_relaxed);
      released_.store(epoch, std::memory_order_seq_cst);
      bedroom_.wakeAll();
      return;
    }
    if (!longWait) {
      for (int spin = 0; spin < kSpins; ++spin) {
        if (released(epoch)) return;
        pause();
      }
      for (int spin = 0; spin < kYields; ++spin) {
        if (released(epoch)) return;
        std::this_thread::yield();
      }
    }
    bedroom_.sleepUntil([&] { return released(epoch); });
  }

 private:
  // About 50 microseconds of pauses, then about half a millisecond of
  // yields on an idle machine.
  static constexpr int kSpins = 2000;
  static constexpr int kYields = 4000;
  bool released(std::uint64_t epoch) const noexcept {
    return released_.load(std::memory_order_seq_cst) >= epoch;
  }

  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<std::uint64_t> released_{0};
  Bedroom bedroom_;
};

// Pauses before a waiting member gives up its core.
constexpr int kSpinsBeforeYield = 1000;

// Slots are claimed by the members in chunks of kChunk, lowest first; the
// words that share them out lie kRunStride words apart.
constexpr Index kChunk = 64;
constexpr std::size_t kRunStride = 8;

// Rounds before the first stretch alone, which measures its pace; the
// longest stretch, in windows.
constexpr int kCalibrate = 16;
// Rounds over which member 0 counts the rounds' pace before it starts anew,
// and rounds since a start before it judges them: the first ones after a
// stretch alone find cold caches and members still waking up, and a verdict
// on two or three of them sent whole passes alone on a busy machine.
// Only rounds far behind (a quarter of the pace alone) are judged sooner.
constexpr int kPaceRounds = 64;
constexpr int kJudgeAfter = 10;
constexpr int kJudgeEarly = 4;
constexpr double kFarBehind = 4;

// Rounds start once this many members are at hand (or every worker).
constexpr int kFirstTeam = 4;
constexpr int kLongestStretch = 512;

inline std::int32_t nodeOf(std::uint64_t tree) noexcept {
  return static_cast<std::int32_t>(tree & 0xFFFFFFFFu);
}
inline std::uint32_t countOf(std::uint64_t tree) noexcept {
  return static_cast<std::uint32_t>(tree >> 32);
}
inline std::uint64_t treeOf(std::int32_t node, std::uint32_t count) noexcept {
  return static_cast<std::uint32_t>(node) | (std::uint64_t{count} << 32);
}

}  // namespace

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
  Team(int maxMembers, Index chunks)
      : keptCount(static_cast<std::size_t>(chunks)),
        passA(new std::atomic<std::int64_t>[static_cast<std::size_t>(chunks)]),
        offsets(static_cast<std::size_t>(maxMembers) * static_cast<std::size_t>(chunks + 1)) {
    for (auto& r : runs) {
      r.reset(new std::atomic<std::uint64_t>[static_cast<std::size_t>(maxMembers) * kRunStride]);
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
  } entry{};
  // Per phase (the two passes of phase 2 apart) and member: its run's free
  // chunks (see Claimer), one cache line apart.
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
};

ParallelJoin::ParallelJoin(const GridShape& shape, int workers, JoinRounds rounds)
    : shape_(shape), workers_(std::max(1, workers)), rounds_(rounds) {
  maxCount_ = shape.withinLimits() ? shape.pairCount() : 0;
  // A run's word counts chunks in 16 bits.
  const Index longest = std::min<Index>(std::max<Index>(maxCount_, 1), 0xFFFF * kChunk);
  window_ = static_cast<std::int32_t>(std::clamp<Index>(rounds.window, 1, longest));
  const Index chunks = (window_ + kChunk - 1) / kChunk;
  slots_.reset(new Slot[static_cast<std::size_t>(window_)]);
  kept_.reset(new PixelPair[static_cast<std::size_t>(window_)]);
  team_.reset(new Team(workers_, chunks));
}

ParallelJoin::~ParallelJoin() = default;

void ParallelJoin::begin(Pixel* pixels, const PixelPair* pairs, std::int32_t count,
                         SortedPrefix* prefix) noexcept {
  figures_ = {};
  count_ = std::max<Index>(0, std::min<Index>(count, maxCount_));
  pixels_ = pixels;
  pairs_ = pairs;
  prefix_ = prefix;
  Team& team = *team_;
  team.barrier.reset();
  for (std::size_t c = 0; c < team.keptCount.size(); ++c) {
    team.keptCount[c] = 0;
    team.passA[c].store(-1, std::memory_order_relaxed);
  }
  for (auto& r : team.runs) {
    for (int m = 0; m < workers_; ++m) {
      r[static_cast<std::size_t>(m) * kRunStride].store(0, std::memory_order_relaxed);
    }
  }
  team.alone.store(0, std::memory_order_relaxed);
  team.registered.store(0, std::memory_order_relaxed);
  team.admitted.store(1, std::memory_order_relaxed);
  team.nextMembers = 1;
  team.halt.store(false, std::memory_order_relaxed);
  team.haltAfterStretch.store(false, std::memory_order_relaxed);
}

void ParallelJoin::run(Pixel* pixels, const PixelPair* pairs, std::int32_t count,
                       ThreadPool* pool, SortedPrefix* prefix) {
  begin(pixels, pairs, count, prefix);
  if (pool == nullptr) {
    work(0);
  } else {
    pool->run([&](int worker) {
      if (worker < workers_) work(worker);
    });
  }
}

void ParallelJoin::work(int worker) noexcept {
  Team& team = *team_;
  // Worker 0 leads from the start; the others come as they are free, and are
  // taken in at the next round's start.
  int member = 0;
  if (worker != 0) {
    member = 1 + team.registered.fetch_add(1, std::memory_order_acq_rel);
    if (member >= workers_) return;
    team.door.sleepUntil([&] {
      const int seen = team.admitted.load(std::memory_order_acquire);
      return seen < 0 || seen > member;
    });
    if (team.admitted.load(std::memory_order_acquire) < 0) return;  // the pass is over
  }
  Pixel* const px = pixels_;
  Slot* const slots = slots_.get();
  const PairLayout layout(shape_);
  Index* const offsets = team.offsets.data() + static_cast<std::size_t>(member) * team.keptCount.size() + member;
  int members = member == 0 ? 1 : team.nextMembers;
  std::uint64_t epoch = member == 0 ? 0 : team.entry.epoch;
  auto barrier = [&](bool longWait = false) {
    team.barrier.arriveAndWait(++epoch, members, longWait);
  };

  // The round, as every member works it out from the same shared figures;
  // a member taken in late starts from member 0's figures.
  std::int64_t round = 0;
  Index next = 0;     // array position of the next new pair
  Index length = 0;   // pairs in the round
  Index kept = 0;     // of which kept from the round before
  Index chunks = 0;   // chunks of the round before
  Index lastLength = 0;
  if (member != 0) {
    round = team.entry.round;
    next = team.entry.next;
    lastLength = team.entry.lastLength;
    chunks = team.entry.chunks;
  }

  // Member 0 waits until positions below `end` are final, before the
  // barrier after which the others need them (they sleep there meanwhile,
  // rather than spin beside the workers still ordering).
  // A stopped call: the ordering gives up, and so does the pass, member 0
  // telling the others at the next barrier.
  Index ready = prefix_ ? 0 : count_;
  const StopRequest* stop = prefix_ ? prefix_->stop() : nullptr;
  bool halted = false;
  auto waitFor = [&](Index end) {
    if (ready >= end || halted) return;
    const Index now = prefix_->waitBeyond(end - 1);
    if (now < 0) {
      halted = true;
    } else {
      ready = now;
    }
  };
  auto haltNow = [&] { return halted || (halted = stopNow(stop)); };

  // Phase 1 on one slot: find both leaders, name the absorbed (a) and the
  // absorbing (b) one by the sequential pass's cases with the sizes at the
  // round's start, and reserve both.
  auto reserve = [&](std::int32_t leader, Pixel seen, std::uint32_t mine) {
    std::atomic_ref<Pixel> word(px[leader]);
    while (seen.cycles < mine) {
      if (word.compare_exchange_weak(seen, Pixel{seen.link, mine}, std::memory_order_relaxed)) {
        return;
      }
    }
  };
  auto findAndReserve = [&](Index i, PixelPair pair, PairPixels ends) {
    Slot& slot = slots[i];
    slot.pair = pair;
    slot.block[0].store(kNoBlock, std::memory_order_relaxed);
    slot.block[1].store(kNoBlock, std::memory_order_relaxed);
    if ((pair.bits & 3u) == 3u) {  // never joins anything
      slot.a = kFinished;
      return;
    }
    std::uint32_t cf, cs;
    Pixel rootF, rootS;
    const std::int32_t lf = findRoot(px, ends.first, cf, rootF);
    const std::int32_t ls = findRoot(px, ends.second, cs, rootS);
    if (lf == ls) {
      slot.a = kFinished;
      return;
    }
    const auto t = static_cast<std::uint32_t>(pair.cycleStep());
    const std::int32_t sizeF = -rootF.link, sizeS = -rootS.link;
    const bool absorbS = sizeS == 1 || (sizeF != 1 && sizeF > sizeS);
    slot.both = sizeF == 1 && sizeS == 1;
    if (absorbS) {
      slot.a = ls;
      slot.b = lf;
      slot.delta = cf - t - cs;
      slot.sizeA = sizeS;
      reserve(ls, rootS, reservationOf(i, true));
      reserve(lf, rootF, reservationOf(i, false));
    } else {
      slot.a = lf;
      slot.b = ls;
      slot.delta = t - cf + cs;
      slot.sizeA = sizeF;
      reserve(lf, rootF, reservationOf(i, true));
      reserve(ls, rootS, reservationOf(i, false));
    }
  };
  // The pair that slot i holds: kept ones first, in order, then new ones.
  auto pairAt = [&](Index i) -> PixelPair {
    if (i >= kept) return pairs_[next + (i - kept)];
    const Index c = std::upper_bound(offsets + 1, offsets + chunks + 1, i) - (offsets + 1);
    return kept_[c * kChunk + (i - offsets[c])];
  };
  // Each member takes its own run of chunks in order, the same run in every
  // phase (so that a slot's pixels stay in its cache), then helps the others
  // from the end of their runs. A run's word holds the round it was last
  // written in and the chunks of it still free, [lo, hi): a run written in
  // an earlier round is still whole. A helper passes a run that is used up
  // with one load.
  struct Claimer {
    std::atomic<std::uint64_t>* runs;
    std::uint32_t round;
    Index chunks;
    int member, members, other = 0;
    static std::uint64_t pack(std::uint32_t round, Index lo, Index hi) noexcept {
      return (std::uint64_t{round} << 32) | (static_cast<std::uint64_t>(lo) << 16) |
             static_cast<std::uint64_t>(hi);
    }
    // The free chunks of run m as they stand.
    void freeOf(int m, std::uint64_t word, Index& lo, Index& hi) const noexcept {
      if (static_cast<std::uint32_t>(word >> 32) != round) {
        lo = chunks * m / members;
        hi = chunks * (m + 1) / members;
      } else {
        lo = static_cast<Index>((word >> 16) & 0xFFFFu);
        hi = static_cast<Index>(word & 0xFFFFu);
      }
    }
    // A chunk of run m, from its start or its end, or -1.
    Index take(int m, bool fromEnd) noexcept {
      std::atomic<std::uint64_t>& run = runs[static_cast<std::size_t>(m) * kRunStride];
      std::uint64_t word = run.load(std::memory_order_relaxed);
      for (;;) {
        Index lo, hi;
        freeOf(m, word, lo, hi);
        if (lo >= hi) return -1;
        const Index c = fromEnd ? hi - 1 : lo;
        const std::uint64_t after = fromEnd ? pack(round, lo, hi - 1) : pack(round, lo + 1, hi);
        if (run.compare_exchange_weak(word, after, std::memory_order_relaxed)) return c;
      }
    }
    Index next() noexcept {
      const Index c = take(member, false);
      if (c >= 0) return c;
      for (; other < members; ++other) {
        if (other == member) continue;
        const Index h = take(other, true);
        if (h >= 0) return h;
      }
      return -1;
    }
  };
  auto claimer = [&](int phase) {
    const Index n = (length + kChunk - 1) / kChunk;
    return Claimer{team.runs[phase].get(), static_cast<std::uint32_t>(round), n, member, members};
  };

  // Phase 1 over chunks claimed one by one; the pixels of the pairs ahead
  // are fetched early, their parents a little later.
  constexpr int kRing = 64, kAhead = 32, kParents = 8;
  auto phase1 = [&](Claimer claim) {
    struct Item {
      Index slot;
      PixelPair pair;
      PairPixels ends;
    };
    Item ring[kRing];
    Index head = 0, tail = 0;
    Index ci = 0, ce = 0;  // the claimed chunk's slots not yet in the ring
    bool more = true;
    for (;;) {
      while (more && tail - head < kAhead) {
        if (ci == ce) {
          const Index c = claim.next();
          if (c < 0) {
            more = false;
            break;
          }
          ci = c * kChunk;
          ce = std::min(ci + kChunk, length);
        }
        Item& item = ring[tail % kRing];
        item.slot = ci++;
        item.pair = pairAt(item.slot);
        item.ends = layout(item.pair.position());
        prefetchForWrite(&px[item.ends.first]);
        prefetchForWrite(&px[item.ends.second]);
        ++tail;
      }
      if (head == tail) return;
      if (head + kParents < tail) {
        const PairPixels ahead = ring[(head + kParents) % kRing].ends;
        const std::int32_t f = loadPixel(px, ahead.first).link;
        const std::int32_t s = loadPixel(px, ahead.second).link;
        if (f >= 0) prefetchForWrite(&px[f]);
        if (s >= 0) prefetchForWrite(&px[s]);
      }
      const Item& item = ring[head % kRing];
      findAndReserve(item.slot, item.pair, item.ends);
      ++head;
    }
  };

  auto reservation = [&](std::int32_t leader) { return loadPixel(px, leader).cycles; };
  // The pair whose link leaves `leader` this round, or -1: the holder of its
  // reservation, when that pair is first on it as the absorbed side. Only a
  // singleton held as the absorbing side can be the absorbed one of two
  // singletons instead, and sizes stay as they are until phase 3.
  auto parentEdge = [&](std::int32_t leader) -> Index {
    const Pixel word = loadPixel(px, leader);
    const Index h = holderOf(word.cycles);
    if (heldAsAbsorbed(word.cycles)) return h;
    if (word.link != -1) return -1;
    const Slot& holder = slots[h];
    if (holder.both && holder.b == leader && holderOf(reservation(holder.a)) < h) return h;
    return -1;
  };
  // Where the block of the tree with this root is kept (holder slot * 2, plus
  // 1 when the holder took it as b): the reservation's complement.
  auto blockOf = [&](std::int32_t root) -> std::uint32_t { return ~reservation(root); };

  // Phase 2 in two passes over the chunks, without a barrier between them:
  // first the trees of the pairs first on their absorbed side as far as
  // they are known (this chunk, and chunks whose first pass is done), then,
  // chunk by chunk and once the chunks they reach are through the first
  // pass, up to their roots, and the blocks of the bridging pairs. Every
  // member's first passes come before its second ones: a second pass waits
  // only on first passes, which wait on nothing.
  auto phase2a = [&](Index chunk, Index c0, Index c1) {
    for (Index i = c0; i < c1; ++i) {
      Slot& slot = slots[i];
      if (slot.a == kFinished) continue;
      const std::uint32_t ra = reservation(slot.a), rb = reservation(slot.b);
      std::uint8_t verdict = 0;
      if (holderOf(ra) == i) verdict |= kHoldsA | kFirst;
      if (holderOf(rb) == i) {
        verdict |= kHoldsB;
        if (!(verdict & kFirst) && slot.both && holderOf(ra) < i) verdict |= kFirst | kSwapped;
      }
      slot.verdict = verdict;
      if (!(verdict & kFirst)) continue;
      const std::int32_t above = (verdict & kSwapped) ? slot.a : slot.b;
      std::uint32_t rel = (verdict & kSwapped) ? 0u - slot.delta : slot.delta;
      std::int32_t node = above;
      // Up the link above, when its slot's tree is known: in this chunk, or
      // in one whose first pass is done (often this member's chunk before,
      // so that a chain of links across a run is one step in the second
      // pass, not one per chunk).
      const Index edge = parentEdge(above);
      if (edge >= c0) {
        const std::uint64_t up = slots[edge].tree.load(std::memory_order_relaxed);
        node = nodeOf(up);
        rel += countOf(up);
      } else if (edge >= 0 &&
                 team.passA[edge / kChunk].load(std::memory_order_acquire) == round) {
        const std::uint64_t up = slots[edge].tree.load(std::memory_order_acquire);
        node = nodeOf(up);
        rel += countOf(up);
      }
      slot.tree.store(treeOf(node, rel), std::memory_order_relaxed);
    }
    team.passA[chunk].store(round, std::memory_order_release);
  };
  // Until the first pass of phase 2 is through chunk c, whoever made it.
  auto awaitFirstPass = [&](Index c) {
    std::atomic<std::int64_t>& done = team.passA[c];
    for (int spin = 0; done.load(std::memory_order_acquire) < round; ++spin) {
      if (spin < kSpinsBeforeYield) {
        pause();
      } else {
        std::this_thread::yield();
      }
    }
  };
  auto phase2b = [&](Index chunk, Index c0, Index c1) {
    awaitFirstPass(chunk);
    // The root above `node`, adding the counts on the way.
    // The last walk from each side (a pair's a and b mostly lead to the
    // same two roots as its neighbours').
    struct Walk {
      std::int32_t from = -1, root = -1;
      std::uint32_t rel = 0;
    } last[2];
    auto resolve = [&](std::int32_t node, std::uint32_t& rel, int side) {
      for (const Walk& w : last) {
        if (w.from == node) {
          rel += w.rel;
          return w.root;
        }
      }
      const std::int32_t from = node;
      std::uint32_t sum = 0;
      for (;;) {
        const Index edge = parentEdge(node);
        if (edge < 0) break;
        if (edge < c0) awaitFirstPass(edge / kChunk);
        const std::uint64_t up = slots[edge].tree.load(std::memory_order_acquire);
        node = nodeOf(up);
        sum += countOf(up);
      }
      last[side] = Walk{from, node, sum};
      rel += sum;
      return node;
    };
    // Last slot first: the walks of the next chunk's slots start from it
    // (a chain of links crosses the chunks in order, as along a constant
    // column), and find it at its root sooner.
    for (Index i = c1 - 1; i >= c0; --i) {
      Slot& slot = slots[i];
      if (slot.a == kFinished) continue;
      if (slot.verdict & kFirst) {
        const std::uint64_t local = slot.tree.load(std::memory_order_relaxed);
        std::uint32_t rel = countOf(local);
        const std::int32_t root = resolve(nodeOf(local), rel, 0);
        slot.tree.store(treeOf(root, rel), std::memory_order_release);
        slot.blockAt = blockOf(root);
      } else {
        std::uint32_t unused = 0;
        const std::int32_t ra = resolve(slot.a, unused, 0);
        const std::int32_t rb = resolve(slot.b, unused, 1);
        if (ra == rb) {
          slot.verdict |= kClosed;
          slot.blockAt = blockOf(ra);
        } else {
          for (std::int32_t root : {ra, rb}) {
            const std::uint32_t at = blockOf(root);
            std::atomic<std::uint32_t>& block = slots[at >> 1].block[at & 1];
            std::uint32_t seen = block.load(std::memory_order_relaxed);
            while (seen > i &&
                   !block.compare_exchange_weak(seen, static_cast<std::uint32_t>(i),
                                                std::memory_order_relaxed)) {
            }
          }
        }
      }
    }
  };

  // Phase 3: commit the pairs below their tree's block, clear the
  // reservations held, keep the rest. Sizes added to a root are summed in
  // a small table first (a root per entry, by a multiplicative hash): the
  // large roots take many additions from every member, each a contended
  // compare-and-swap.
  struct RootSum {
    std::int32_t root = -1;
    std::int32_t sum = 0;
  };
  constexpr int kRootSumBits = 4;
  RootSum rootSums[1 << kRootSumBits];
  auto flushOne = [&](RootSum& entry) {
    std::atomic_ref<Pixel> word(px[entry.root]);
    Pixel seen = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(seen, Pixel{seen.link - entry.sum, seen.cycles},
                                       std::memory_order_relaxed)) {
    }
    entry = RootSum{};
  };
  auto addSize = [&](std::int32_t root, std::int32_t size) {
    const std::uint32_t at = static_cast<std::uint32_t>(root) * 0x9E3779B1u >> (32 - kRootSumBits);
    RootSum& entry = rootSums[at];
    if (entry.root != root) {
      if (entry.root >= 0) flushOne(entry);
      entry.root = root;
    }
    entry.sum += size;
  };
  auto flushSize = [&] {
    for (RootSum& entry : rootSums) {
      if (entry.root >= 0) flushOne(entry);
    }
  };
  auto clear = [&](std::int32_t leader) {
    std::atomic_ref<Pixel> word(px[leader]);
    Pixel seen = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(seen, Pixel{seen.link, kNoReservation},
                                       std::memory_order_relaxed)) {
    }
  };
  auto phase3 = [&](Index chunk, Index c0, Index c1) {
    Index keptHere = 0;
    for (Index i = c0; i < c1; ++i) {
      Slot& slot = slots[i];
      if (slot.a == kFinished) continue;
      const std::uint8_t verdict = slot.verdict;
      bool done = false;
      std::int32_t linked = -1;
      if (verdict & (kFirst | kClosed)) {
        const std::uint32_t at = slot.blockAt;
        done = i < slots[at >> 1].block[at & 1].load(std::memory_order_relaxed);
      }
      if (done && (verdict & kFirst)) {
        linked = (verdict & kSwapped) ? slot.b : slot.a;
        const std::uint64_t tree = slot.tree.load(std::memory_order_relaxed);
        storePixel(px, linked, Pixel{nodeOf(tree), countOf(tree)});
        addSize(nodeOf(tree), (verdict & kSwapped) ? 1 : slot.sizeA);
      }
      if ((verdict & kHoldsA) && linked != slot.a) clear(slot.a);
      if ((verdict & kHoldsB) && linked != slot.b) clear(slot.b);
      if (!done) kept_[chunk * kChunk + keptHere++] = slot.pair;
    }
    team.keptCount[chunk] = keptHere;
  };

  // Runs `body(chunk, c0, c1)` over chunks claimed one by one.
  auto claimChunks = [&](Claimer claim, auto&& body) {
    for (Index c; (c = claim.next()) >= 0;) {
      body(c, c * kChunk, std::min((c + 1) * kChunk, length));
    }
  };

  // Member 0 compares the pairs finished per second in rounds with the
  // pairs visited per second alone, and has the next stretch visited alone
  // when rounds are slower (a busy machine, or pairs that wait on each
  // other); each stretch that wins doubles the next one.
  using Clock = std::chrono::steady_clock;
  Clock::time_point measureStart = Clock::now(), roundTop = measureStart;
  Index measured = 0;  // pairs finished by the rounds since measureStart
  double aloneRate = 0;
  int roundsSinceAlone = 0;
  Index stretch = Index{rounds_.stretch} * window_;
  // At the top of every round but the first: the round before finished
  // `finished` pairs. The first round after a start (members waking up) is
  // not counted, and the count starts anew every kPaceRounds rounds.
  auto pace = [&](Index finished) {
    roundTop = Clock::now();
    ++roundsSinceAlone;
    if (roundsSinceAlone % kPaceRounds == 1) {
      measureStart = roundTop;
      measured = 0;
    } else {
      measured += finished;
    }
  };
  auto verdict = [&]() -> Index {
    const int since = roundsSinceAlone % kPaceRounds;
    if (!rounds_.adaptive || since < kJudgeEarly) return 0;
    if (aloneRate == 0) return roundsSinceAlone == kCalibrate ? window_ : 0;
    const double roundsRate =
        static_cast<double>(measured) /
        std::max(1e-9, std::chrono::duration<double>(roundTop - measureStart).count());
    if (since < kJudgeAfter && roundsRate * kFarBehind >= aloneRate) return 0;
    if (roundsRate >= aloneRate) {
      stretch = Index{rounds_.stretch} * window_;
      return 0;
    }
    const Index now = stretch;
    stretch = std::min<Index>(2 * stretch, Index{kLongestStretch} * window_);
    return now;
  };

  // Member 0 takes in the members that have come: before the barrier that
  // ends a round, for the next one (their flags already at that barrier).
  auto takeIn = [&](Index nextNext, Index roundLength) {
    const int wanted = std::min(workers_, 1 + team.registered.load(std::memory_order_acquire));
    if (wanted <= members) return false;
    team.entry = {round, nextNext, roundLength, (roundLength + kChunk - 1) / kChunk, epoch + 1};
    team.nextMembers = wanted;
    return true;
  };
  auto admit = [&] {
    team.admitted.store(team.nextMembers, std::memory_order_seq_cst);
    team.door.wakeAll();
  };
  auto finish = [&] {
    if (member != 0) return;
    team.admitted.store(-1, std::memory_order_seq_cst);
    team.door.wakeAll();
  };

  for (;;) {
    // Alone (member 0 before anyone has come): visit what is final, a stretch
    // at a time, until enough members have come for rounds.
    while (members == 1) {
      const int waiting = team.registered.load(std::memory_order_acquire);
      if (waiting >= kFirstTeam - 1 || waiting >= workers_ - 1) {
        waitFor(std::min<Index>(count_, next + window_));
        if (haltNow()) {
          finish();
          return;
        }
        if (takeIn(next, 0)) {
          team.entry.epoch = epoch;
          members = team.nextMembers;
          admit();
          break;
        }
      }
      // Tests can have the first round wait for the team, so that rounds
      // start at the first pair however the workers are scheduled.
      if (rounds_.waitForTeam && next == 0 && workers_ > 1) {
        std::this_thread::yield();
        continue;
      }
      Index end = std::min<Index>(count_, next + window_);
      waitFor(end);
      if (next == count_ || haltNow()) {
        finish();
        return;
      }
      end = std::min<Index>(std::max(end, ready),
                            std::min<Index>(count_, next + Index{rounds_.stretch} * window_));
      const Clock::time_point start = Clock::now();
      joinPairs(px, pairs_ + next, end - next, layout);
      aloneRate = static_cast<double>(end - next) /
                  std::max(1e-9, std::chrono::duration<double>(Clock::now() - start).count());
      figures_.alone += end - next;
      next = end;
      reportJoined(stop, next);
    }
    // The next window: the kept pairs in order, then new ones. After a round
    // that finished little, member 0 first visits them and a stretch of new
    // pairs alone.
    kept = 0;
    offsets[0] = 0;
    for (Index c = 0; c < chunks; ++c) {
      kept += team.keptCount[c];
      offsets[c + 1] = kept;
    }
    if (member == 0 && lastLength > 0) pace(lastLength - kept);
    Index alone = team.alone.load(std::memory_order_relaxed);
    if (rounds_.lowProgress > 0 && lastLength > 0 &&
        (lastLength - kept) * rounds_.lowProgress < lastLength) {
      alone = std::max<Index>(alone, Index{rounds_.stretch} * window_);
    }
    if (alone > 0) {
      const Index end = std::min(count_, next + alone);
      if (member == 0) {
        const Clock::time_point start = Clock::now();
        for (Index c = 0; c < chunks; ++c) {
          joinPairs(px, kept_.get() + c * kChunk, team.keptCount[c], layout);
        }
        waitFor(end);
        if (!haltNow()) joinPairs(px, pairs_ + next, end - next, layout);
        figures_.alone += end - next + kept;
        waitFor(std::min<Index>(count_, end + window_));
        team.haltAfterStretch.store(haltNow(), std::memory_order_relaxed);
        aloneRate = static_cast<double>(end - next + kept) /
                    std::max(1e-9, std::chrono::duration<double>(Clock::now() - start).count());
        roundsSinceAlone = 0;
      }
      next = end;
      kept = 0;
      chunks = 0;
      barrier(member != 0);
      if (team.haltAfterStretch.load(std::memory_order_relaxed)) {
        finish();
        return;
      }
    }
    const Index fresh = std::min<Index>(window_ - kept, count_ - next);
    length = kept + fresh;
    if (length == 0) {
      finish();
      return;
    }
    ++round;
    if (member == 0) {
      figures_.rounds += 1;
      figures_.visits += length;
    }
    phase1(claimer(0));
    barrier();
    claimChunks(claimer(1), phase2a);
    claimChunks(claimer(3), phase2b);
    barrier();
    claimChunks(claimer(2), phase3);
    flushSize();
    bool took = false;
    if (member == 0) {
      const Index alone = verdict();
      team.alone.store(alone, std::memory_order_relaxed);
      took = takeIn(next + fresh, length);
      if (alone == 0) waitFor(std::min<Index>(count_, next + fresh + window_));
      team.halt.store(haltNow(), std::memory_order_relaxed);
      reportJoined(stop, next + fresh);  // all but at most a window's kept pairs
    }
    next += fresh;
    lastLength = length;
    chunks = (length + kChunk - 1) / kChunk;
    barrier();
    members = team.nextMembers;
    if (took) admit();
    if (team.halt.load(std::memory_order_relaxed)) {
      finish();
      return;
    }
  }
}

}  // namespace keltrix
