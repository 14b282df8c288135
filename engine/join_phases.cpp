// The three phases of a joining round as one member works them, over the
// chunks of slots it claims: find and reserve, trees, commit. The rule and
// why it leaves the sequential pass's pixels are in parallel_joining.cpp.
#include <algorithm>
#include <thread>

#include "internal/join_member.h"
#include "internal/prefetch.h"

namespace keltrix {

namespace {

using Index = std::int64_t;
using Slot = ParallelJoin::Slot;
constexpr Index kChunk = ChunkClaimer::kChunk;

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
inline std::uint32_t reservationAt(Pixel* px, std::int32_t leader) noexcept {
  return loadPixel(px, leader).cycles;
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

// Pauses before a waiting member gives up its core.
constexpr int kSpinsBeforeYield = 1000;

inline std::int32_t nodeOf(std::uint64_t tree) noexcept {
  return static_cast<std::int32_t>(tree & 0xFFFFFFFFu);
}
inline std::uint32_t countOf(std::uint64_t tree) noexcept {
  return static_cast<std::uint32_t>(tree >> 32);
}
inline std::uint64_t treeOf(std::int32_t node, std::uint32_t count) noexcept {
  return static_cast<std::uint32_t>(node) | (std::uint64_t{count} << 32);
}

// Phase 1 on one slot: find both leaders, name the absorbed (a) and the
// absorbing (b) one by the sequential pass's cases with the sizes at the
// round's start, and reserve both.
inline void reserve(Pixel* px, std::int32_t leader, Pixel seen, std::uint32_t mine) noexcept {
  std::atomic_ref<Pixel> word(px[leader]);
  while (seen.cycles < mine) {
    if (word.compare_exchange_weak(seen, Pixel{seen.link, mine}, std::memory_order_relaxed)) {
      return;
    }
  }
}
inline void findAndReserve(Pixel* px, Slot& slot, Index i, PixelPair pair,
                           PairPixels ends) noexcept {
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
    reserve(px, ls, rootS, reservationOf(i, true));
    reserve(px, lf, rootF, reservationOf(i, false));
  } else {
    slot.a = lf;
    slot.b = ls;
    slot.delta = t - cf + cs;
    slot.sizeA = sizeF;
    reserve(px, lf, rootF, reservationOf(i, true));
    reserve(px, ls, rootS, reservationOf(i, false));
  }
}

// The pair whose link leaves `leader` this round, or -1: the holder of its
// reservation, when that pair is first on it as the absorbed side. Only a
// singleton held as the absorbing side can be the absorbed one of two
// singletons instead, and sizes stay as they are until phase 3.
inline Index parentEdge(Pixel* px, const Slot* slots, std::int32_t leader) noexcept {
  const Pixel word = loadPixel(px, leader);
  const Index h = holderOf(word.cycles);
  if (heldAsAbsorbed(word.cycles)) return h;
  if (word.link != -1) return -1;
  const Slot& holder = slots[h];
  if (holder.both && holder.b == leader && holderOf(reservationAt(px, holder.a)) < h) return h;
  return -1;
}
// Where the block of the tree with this root is kept (holder slot * 2, plus
// 1 when the holder took it as b): the reservation's complement.
inline std::uint32_t blockOf(Pixel* px, std::int32_t root) noexcept {
  return ~reservationAt(px, root);
}

// Runs `body(chunk, c0, c1)` over chunks claimed one by one.
template <typename Body>
void claimChunks(ChunkClaimer claim, Index length, Body&& body) {
  for (Index c; (c = claim.next()) >= 0;) {
    body(c, c * kChunk, std::min((c + 1) * kChunk, length));
  }
}

}  // namespace

ChunkClaimer ParallelJoin::Member::claimer(int phase) const noexcept {
  const Index n = (length_ + kChunk - 1) / kChunk;
  return ChunkClaimer(team_.runs[phase].get(), static_cast<std::uint32_t>(round_), n, member_,
                      members_);
}

// The pair that slot i holds: kept ones first, in order, then new ones.
PixelPair ParallelJoin::Member::pairAt(Index i) const noexcept {
  if (i >= windowKept_) return pass_.pairs_[next_ + (i - windowKept_)];
  const Index c = std::upper_bound(offsets_ + 1, offsets_ + lastChunks_ + 1, i) - (offsets_ + 1);
  return pass_.kept_[c * kChunk + (i - offsets_[c])];
}

// Phase 1 over chunks claimed one by one; the pixels of the pairs ahead are
// fetched early, their parents a little later.
void ParallelJoin::Member::phase1() noexcept {
  constexpr int kRing = 64, kAhead = 32, kParents = 8;
  Pixel* const px = px_;
  Slot* const slots = slots_;
  const PairLayout layout = layout_;
  const Index length = length_;
  ChunkClaimer claim = claimer(0);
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
    findAndReserve(px, slots[item.slot], item.slot, item.pair, item.ends);
    ++head;
  }
}

// Phase 2 in two passes over the chunks, without a barrier between them:
// first the trees of the pairs first on their absorbed side as far as they
// are known (this chunk, and chunks whose first pass is done), then, chunk by
// chunk and once the chunks they reach are through the first pass, up to
// their roots, and the blocks of the bridging pairs. Every member's first
// passes come before its second ones: a second pass waits only on first
// passes, which wait on nothing.
void ParallelJoin::Member::phase2() noexcept {
  claimChunks(claimer(1), length_,
              [&](Index chunk, Index c0, Index c1) { firstPassOfTrees(chunk, c0, c1); });
  claimChunks(claimer(3), length_,
              [&](Index chunk, Index c0, Index c1) { treesToRoots(chunk, c0, c1); });
}

void ParallelJoin::Member::firstPassOfTrees(Index chunk, Index c0, Index c1) noexcept {
  Pixel* const px = px_;
  Slot* const slots = slots_;
  const std::int64_t round = round_;
  for (Index i = c0; i < c1; ++i) {
    Slot& slot = slots[i];
    if (slot.a == kFinished) continue;
    const std::uint32_t ra = reservationAt(px, slot.a), rb = reservationAt(px, slot.b);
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
    // Up the link above, when its slot's tree is known: in this chunk, or in
    // one whose first pass is done (often this member's chunk before, so
    // that a chain of links across a run is one step in the second pass, not
    // one per chunk).
    const Index edge = parentEdge(px, slots, above);
    if (edge >= c0) {
      const std::uint64_t up = slots[edge].tree.load(std::memory_order_relaxed);
      node = nodeOf(up);
      rel += countOf(up);
    } else if (edge >= 0 &&
               team_.passA[edge / kChunk].load(std::memory_order_acquire) == round) {
      const std::uint64_t up = slots[edge].tree.load(std::memory_order_acquire);
      node = nodeOf(up);
      rel += countOf(up);
    }
    slot.tree.store(treeOf(node, rel), std::memory_order_relaxed);
  }
  team_.passA[chunk].store(round, std::memory_order_release);
}

// Until the first pass of phase 2 is through chunk c, whoever made it.
void ParallelJoin::Member::awaitFirstPass(Index c) const noexcept {
  std::atomic<std::int64_t>& done = team_.passA[c];
  for (int spin = 0; done.load(std::memory_order_acquire) < round_; ++spin) {
    if (spin < kSpinsBeforeYield) {
      cpuPause();
    } else {
      std::this_thread::yield();
    }
  }
}

void ParallelJoin::Member::treesToRoots(Index chunk, Index c0, Index c1) noexcept {
  Pixel* const px = px_;
  Slot* const slots = slots_;
  awaitFirstPass(chunk);
  // The root above `node`, adding the counts on the way.
  // The last walk from each side (a pair's a and b mostly lead to the same
  // two roots as its neighbours').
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
      const Index edge = parentEdge(px, slots, node);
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
  // Last slot first: the walks of the next chunk's slots start from it (a
  // chain of links crosses the chunks in order, as along a constant column),
  // and find it at its root sooner.
  for (Index i = c1 - 1; i >= c0; --i) {
    Slot& slot = slots[i];
    if (slot.a == kFinished) continue;
    if (slot.verdict & kFirst) {
      const std::uint64_t local = slot.tree.load(std::memory_order_relaxed);
      std::uint32_t rel = countOf(local);
      const std::int32_t root = resolve(nodeOf(local), rel, 0);
      slot.tree.store(treeOf(root, rel), std::memory_order_release);
      slot.blockAt = blockOf(px, root);
    } else {
      std::uint32_t unused = 0;
      const std::int32_t ra = resolve(slot.a, unused, 0);
      const std::int32_t rb = resolve(slot.b, unused, 1);
      if (ra == rb) {
        slot.verdict |= kClosed;
        slot.blockAt = blockOf(px, ra);
      } else {
        for (std::int32_t root : {ra, rb}) {
          const std::uint32_t at = blockOf(px, root);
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
}

// Phase 3: commit the pairs below their tree's block, clear the reservations
// held, keep the rest.
void ParallelJoin::Member::phase3() noexcept {
  claimChunks(claimer(2), length_,
              [&](Index chunk, Index c0, Index c1) { commitChunk(chunk, c0, c1); });
  flushSizes();
}

namespace {

void addToRoot(Pixel* px, std::int32_t root, std::int32_t sum) noexcept {
  std::atomic_ref<Pixel> word(px[root]);
  Pixel seen = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(seen, Pixel{seen.link - sum, seen.cycles},
                                     std::memory_order_relaxed)) {
  }
}

void clearReservation(Pixel* px, std::int32_t leader) noexcept {
  std::atomic_ref<Pixel> word(px[leader]);
  Pixel seen = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(seen, Pixel{seen.link, kNoReservation},
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace

void ParallelJoin::Member::addSize(std::int32_t root, std::int32_t size) noexcept {
  const std::uint32_t at = static_cast<std::uint32_t>(root) * 0x9E3779B1u >> (32 - kRootSumBits);
  RootSum& entry = rootSums_[at];
  if (entry.root != root) {
    if (entry.root >= 0) addToRoot(px_, entry.root, entry.sum);
    entry = RootSum{root, 0};
  }
  entry.sum += size;
}

void ParallelJoin::Member::flushSizes() noexcept {
  for (RootSum& entry : rootSums_) {
    if (entry.root >= 0) addToRoot(px_, entry.root, entry.sum);
    entry = RootSum{};
  }
}

void ParallelJoin::Member::commitChunk(Index chunk, Index c0, Index c1) noexcept {
  Pixel* const px = px_;
  Slot* const slots = slots_;
  PixelPair* const kept = pass_.kept_.get();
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
    if ((verdict & kHoldsA) && linked != slot.a) clearReservation(px, slot.a);
    if ((verdict & kHoldsB) && linked != slot.b) clearReservation(px, slot.b);
    if (!done) kept[chunk * kChunk + keptHere++] = slot.pair;
  }
  team_.keptCount[chunk] = keptHere;
}

}  // namespace keltrix
