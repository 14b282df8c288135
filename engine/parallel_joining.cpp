// The joining pass by several workers at once, leaving the pixels exactly as
// the sequential pass does. (The proof is written out once the rule is fixed.)
#include "internal/parallel_joining.h"

#include <algorithm>
#include <new>
#include <thread>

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

inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1, 1);
#else
  (void)address;
#endif
}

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

// Wait on a spinning, then sleeping, barrier.
class SpinBarrier {
 public:
  explicit SpinBarrier(int members) : members_(static_cast<std::uint32_t>(members)) {}
  void setMembers(int members) noexcept { members_ = static_cast<std::uint32_t>(members); }

  // The last member to arrive runs `last` before any member goes on.
  template <typename Last>
  void arriveAndWait(Last&& last) {
    const std::uint32_t generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members_) {
      arrived_.store(0, std::memory_order_relaxed);
      last();
      generation_.store(generation + 1, std::memory_order_seq_cst);
      if (sleepers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();
      return;
    }
    for (int spin = 0; spin < kSpins; ++spin) {
      if (generation_.load(std::memory_order_acquire) != generation) return;
      pause();
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (generation_.load(std::memory_order_seq_cst) == generation) {
      generation_.wait(generation, std::memory_order_acquire);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  void arriveAndWait() {
    arriveAndWait([] {});
  }

 private:
  static constexpr int kSpins = 1 << 14;
  std::atomic<std::uint32_t> arrived_{0};
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::uint32_t members_;
};

}  // namespace

struct ParallelJoin::Slot {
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
  // absorbed leader's count relative to that node (node in the low half).
  std::atomic<std::uint64_t> tree;
  // The earliest bridging pair on the tree whose root is this pair's a
  // (block[0]) or b (block[1]).
  std::atomic<std::uint32_t> block[2];
};

struct ParallelJoin::Team {
  explicit Team(int members)
      : members(members), barrier(members), keptCount(members), keptStart(members),
        passA(new std::atomic<std::int64_t>[static_cast<std::size_t>(members)]) {}

  int members;
  SpinBarrier barrier;
  // The round: its number, length, how many kept pairs lead it, where its
  // new pairs start in the array.
  std::int64_t round = 0;
  Index length = 0;
  Index kept = 0;
  Index next = 0;
  Index lastLength = 0;
  bool over = false;
  // Per member: kept pairs in kept_[keptStart ...], and the last round whose
  // first pass of phase 2 it has finished.
  std::vector<Index> keptCount;
  std::vector<Index> keptStart;
  std::unique_ptr<std::atomic<std::int64_t>[]> passA;
};

ParallelJoin::ParallelJoin(std::int32_t M, std::int32_t N, int workers, JoinRounds rounds)
    : M_(M), N_(N), workers_(std::max(1, workers)), rounds_(rounds) {
  count_ = (M <= 0 || N <= 0) ? 0 : Index{M} * (N - 1) + Index{N} * (M - 1);
  window_ = static_cast<std::int32_t>(std::clamp<Index>(rounds.window, 1, std::max<Index>(count_, 1)));
  slots_.reset(new Slot[static_cast<std::size_t>(window_)]);
  kept_.reset(new PixelPair[static_cast<std::size_t>(window_)]);
  ends_.reset(new PairPixels[static_cast<std::size_t>(window_)]);
  team_.reset(new Team(workers_));
}

ParallelJoin::~ParallelJoin() = default;

void ParallelJoin::run(Pixel* pixels, const PixelPair* pairs, ThreadPool* pool,
                       SortedPrefix* prefix) {
  figures_ = {};
  if (count_ <= 0) return;
  pixels_ = pixels;
  pairs_ = pairs;
  prefix_ = prefix;
  const int members = pool ? std::min(pool->size(), workers_) : 1;
  if (members <= 1) {
    joinGroups(pixels, pairs, static_cast<std::int32_t>(count_), M_, N_, prefix);
    figures_.alone = count_;
    return;
  }
  Team& team = *team_;
  team.members = members;
  team.barrier.setMembers(members);
  team.lastLength = 0;
  for (int t = 0; t < members; ++t) {
    team.keptCount[t] = 0;
    team.keptStart[t] = 0;
  }
  team.next = 0;
  team.round = 0;
  team.over = false;
  for (int t = 0; t < members; ++t) team.passA[t].store(-1, std::memory_order_relaxed);
  pool->run([&](int worker) {
    if (worker < members) work(worker);
  });
}

void ParallelJoin::work(int member) {
  Team& team = *team_;
  const int T = team.members;
  Pixel* const px = pixels_;
  Slot* const slots = slots_.get();
  const PairLayout layout(M_, N_);

  // Between rounds, on one member: the kept pairs lead the next window, new
  // pairs fill it. After a round that finished little, one member visits a
  // stretch alone.
  auto nextWindow = [&] {
    Index kept = 0;
    for (int t = 0; t < T; ++t) kept += team.keptCount[t];
    const Index finished = team.lastLength - kept;
    if (rounds_.lowProgress > 0 && team.lastLength > 0 &&
        finished * rounds_.lowProgress < team.lastLength) {
      for (int t = 0; t < T; ++t) {
        joinPairs(px, kept_.get() + team.keptStart[t], team.keptCount[t], layout);
        team.keptCount[t] = 0;
      }
      const Index end = std::min(count_, team.next + Index{rounds_.stretch} * window_);
      if (end > team.next) {
        if (prefix_) prefix_->waitBeyond(end - 1);
        joinPairs(px, pairs_ + team.next, end - team.next, layout);
        figures_.alone += end - team.next + kept;
        team.next = end;
      }
      kept = 0;
    }
    const Index fresh = std::min<Index>(window_ - kept, count_ - team.next);
    if (fresh > 0 && prefix_) prefix_->waitBeyond(team.next + fresh - 1);
    team.kept = kept;
    team.length = kept + fresh;
    team.lastLength = team.length;
    team.over = team.length == 0;
    ++team.round;
    figures_.rounds += !team.over;
    figures_.visits += team.length;
  };

  // Phase 1 on slots [s0, s0 + n) holding src[0 ... n - 1].
  auto reserve = [&](std::int32_t leader, Pixel seen, std::uint32_t mine) {
    std::atomic_ref<Pixel> word(px[leader]);
    while (seen.cycles < mine) {
      if (word.compare_exchange_weak(seen, Pixel{seen.link, mine}, std::memory_order_relaxed)) {
        return;
      }
    }
  };
  constexpr Index kAhead = 16, kParents = 4;
  auto findAndReserve = [&](Index s0, const PixelPair* src, Index n) {
    PairPixels* ends = ends_.get() + s0;
    for (Index j = 0; j < n; ++j) {
      ends[j] = layout(src[j].position());
      if (j < kAhead) {
        prefetch(&px[ends[j].first]);
        prefetch(&px[ends[j].second]);
      }
    }
    for (Index j = 0; j < n; ++j) {
      if (j + kAhead < n) {
        prefetch(&px[ends[j + kAhead].first]);
        prefetch(&px[ends[j + kAhead].second]);
      }
      if (j + kParents < n) {
        const std::int32_t f = loadPixel(px, ends[j + kParents].first).link;
        const std::int32_t s = loadPixel(px, ends[j + kParents].second).link;
        if (f >= 0) prefetch(&px[f]);
        if (s >= 0) prefetch(&px[s]);
      }
      const Index i = s0 + j;
      Slot& slot = slots[i];
      const PixelPair pair = src[j];
      slot.pair = pair;
      slot.block[0].store(kNoBlock, std::memory_order_relaxed);
      slot.block[1].store(kNoBlock, std::memory_order_relaxed);
      if ((pair.bits & 3u) == 3u) {  // never joins anything
        slot.a = kFinished;
        continue;
      }
      std::uint32_t cf, cs;
      Pixel rootF, rootS;
      const std::int32_t lf = findRoot(px, ends[j].first, cf, rootF);
      const std::int32_t ls = findRoot(px, ends[j].second, cs, rootS);
      if (lf == ls) {
        slot.a = kFinished;
        continue;
      }
      const auto t = static_cast<std::uint32_t>(pair.cycleStep());
      const std::int32_t sizeF = -rootF.link, sizeS = -rootS.link;
      // The sequential pass's cases, with the sizes at the round's start.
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
    }
  };

  auto reservation = [&](std::int32_t leader) { return loadPixel(px, leader).cycles; };
  // The pair whose link leaves `leader` this round, or -1.
  auto parentEdge = [&](std::int32_t leader) -> Index {
    const std::uint32_t r = reservation(leader);
    const Index h = holderOf(r);
    if (heldAsAbsorbed(r)) return h;
    const Slot& holder = slots[h];
    if (holder.both && holder.b == leader && holderOf(reservation(holder.a)) < h) return h;
    return -1;
  };
  auto blockOf = [&](std::int32_t root) -> std::uint32_t {
    const Index h = holderOf(reservation(root));
    return static_cast<std::uint32_t>(2 * h + (slots[h].a == root ? 0 : 1));
  };

  for (;;) {
    team.barrier.arriveAndWait(nextWindow);
    if (team.over) return;
    const std::int64_t round = team.round;
    const Index length = team.length;

    // Phase 1: find both leaders; name the absorbed and the absorbing one;
    // reserve both.
    {
      Index offset = 0;
      for (int t = 0; t < member; ++t) offset += team.keptCount[t];
      findAndReserve(offset, kept_.get() + team.keptStart[member], team.keptCount[member]);
      const Index fresh = length - team.kept;
      const Index f0 = fresh * member / T, f1 = fresh * (member + 1) / T;
      findAndReserve(team.kept + f0, pairs_ + team.next + f0, f1 - f0);
    }
    team.barrier.arriveAndWait();

    // Phase 2: trees of the pairs first on their absorbed side, then the
    // bridging pairs' blocks.
    const Index c0 = length * member / T, c1 = length * (member + 1) / T;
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
      const std::uint32_t delta = (verdict & kSwapped) ? 0u - slot.delta : slot.delta;
      const Index edge = parentEdge(above);
      std::uint64_t node = static_cast<std::uint32_t>(above);
      std::uint32_t rel = delta;
      if (edge >= c0) {
        const std::uint64_t up = slots[edge].tree.load(std::memory_order_relaxed);
        node = up & 0xFFFFFFFFu;
        rel += static_cast<std::uint32_t>(up >> 32);
      }
      slot.tree.store(node | (std::uint64_t{rel} << 32), std::memory_order_relaxed);
    }
    team.passA[member].store(round, std::memory_order_release);

    // The root above `node` and the count relative to it.
    auto resolve = [&](std::int32_t node, std::uint32_t& rel) {
      for (;;) {
        const Index edge = parentEdge(node);
        if (edge < 0) return node;
        if (edge < c0) {
          const int owner = static_cast<int>(((edge + 1) * T - 1) / length);
          while (team.passA[owner].load(std::memory_order_acquire) < round) pause();
        }
        const std::uint64_t up = slots[edge].tree.load(std::memory_order_acquire);
        node = static_cast<std::int32_t>(up & 0xFFFFFFFFu);
        rel += static_cast<std::uint32_t>(up >> 32);
      }
    };
    for (Index i = c0; i < c1; ++i) {
      Slot& slot = slots[i];
      if (slot.a == kFinished) continue;
      if (slot.verdict & kFirst) {
        const std::uint64_t local = slot.tree.load(std::memory_order_relaxed);
        std::uint32_t rel = static_cast<std::uint32_t>(local >> 32);
        const std::int32_t root = resolve(static_cast<std::int32_t>(local & 0xFFFFFFFFu), rel);
        slot.tree.store(static_cast<std::uint32_t>(root) | (std::uint64_t{rel} << 32),
                        std::memory_order_release);
        slot.blockAt = blockOf(root);
      } else {
        std::uint32_t unused = 0;
        const std::int32_t ra = resolve(slot.a, unused);
        const std::int32_t rb = resolve(slot.b, unused);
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
    team.barrier.arriveAndWait();

    // Phase 3: commit the pairs below their tree's block; clear the
    // reservations held; keep the rest for the next round.
    std::int32_t sumRoot = -1;
    std::int32_t sum = 0;
    auto addSize = [&](std::int32_t root, std::int32_t size) {
      if (root != sumRoot) {
        if (sumRoot >= 0) {
          std::atomic_ref<Pixel> word(px[sumRoot]);
          Pixel seen = word.load(std::memory_order_relaxed);
          while (!word.compare_exchange_weak(seen, Pixel{seen.link - sum, seen.cycles},
                                             std::memory_order_relaxed)) {
          }
        }
        sumRoot = root;
        sum = 0;
      }
      sum += size;
    };
    auto clear = [&](std::int32_t leader) {
      std::atomic_ref<Pixel> word(px[leader]);
      Pixel seen = word.load(std::memory_order_relaxed);
      while (!word.compare_exchange_weak(seen, Pixel{seen.link, kNoReservation},
                                         std::memory_order_relaxed)) {
      }
    };
    Index kept = 0;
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
        const auto root = static_cast<std::int32_t>(tree & 0xFFFFFFFFu);
        storePixel(px, linked, Pixel{root, static_cast<std::uint32_t>(tree >> 32)});
        addSize(root, (verdict & kSwapped) ? 1 : slot.sizeA);
      }
      if ((verdict & kHoldsA) && linked != slot.a) clear(slot.a);
      if ((verdict & kHoldsB) && linked != slot.b) clear(slot.b);
      if (!done) kept_[c0 + kept++] = slot.pair;
    }
    addSize(-1, 0);
    team.keptCount[member] = kept;
    team.keptStart[member] = c0;
    if (member == 0) team.next += length - team.kept;
  }
}

}  // namespace keltrix
