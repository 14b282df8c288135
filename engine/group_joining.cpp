// Visits the ordered pairs, joins groups and fixes the counts between them.
//
// A group is a tree over the pixel array with its leader at the root; each
// pixel holds its count relative to its parent, and a leader's count is 0.
// Absorbing a group therefore re-bases all its members at once, by giving
// its old leader the delta relative to the new one, where a chain of members
// would have to be walked. Which group absorbs which, and so every count,
// follows from the group sizes and the singleton tests exactly as for chains.
#include <algorithm>

#include "internal/prefetch.h"
#include "internal/sorted_prefix.h"
#include "internal/stop_request.h"
#include "internal/stages.h"

namespace keltrix {

namespace {

// The leader of k's group; `cycles` receives k's count relative to it.
// Halves the path on the way (each pixel passed is linked to its
// grandparent, its count adjusted), which keeps every later search short.
inline std::int32_t findLeader(Pixel* px, std::int32_t k,
                               std::uint32_t& cycles) noexcept {
  std::uint32_t sum = 0;
  while (px[k].link >= 0) {
    Pixel& here = px[k];
    const Pixel& parent = px[here.link];
    if (parent.link >= 0) {
      here.cycles += parent.cycles;
      here.link = parent.link;
    }
    sum += here.cycles;
    k = here.link;
  }
  cycles = sum;
  return k;
}

// One visit: joins the groups of the pair's two pixels, f and s, or finds
// them joined already.
inline void visit(Pixel* pixels, PixelPair pair, std::int32_t f,
                  std::int32_t s) noexcept {
  std::uint32_t cf, cs;
  const std::int32_t lf = findLeader(pixels, f, cf);
  const std::int32_t ls = findLeader(pixels, s, cs);
  if (lf == ls) return;
  const auto t = static_cast<std::uint32_t>(pair.cycleStep());
  // The second pixel is tested first: two singletons join the first's group.
  if (pixels[s].link == -1) {
    pixels[s] = Pixel{lf, cf - t};
    pixels[lf].link -= 1;
  } else if (pixels[f].link == -1) {
    pixels[f] = Pixel{ls, t + cs};
    pixels[ls].link -= 1;
  } else if (pixels[lf].link < pixels[ls].link) {  // F's group is larger
    pixels[lf].link += pixels[ls].link;
    pixels[ls] = Pixel{lf, cf - t - cs};
  } else {
    pixels[ls].link += pixels[lf].link;
    pixels[lf] = Pixel{ls, t - cf + cs};
  }
}

// Visits scattered over the map are bound by memory latency, not by work,
// and the order of the pairs is known: pixels are fetched kFetchPixels
// visits ahead, and their parents, which by then are at hand, kFetchParents
// visits ahead. The pixels of the pairs in between wait in a ring.
constexpr std::int64_t kFetchPixels = 48;
constexpr std::int64_t kFetchParents = 8;
constexpr std::int64_t kRing = 64;
static_assert(kFetchPixels < kRing && kFetchParents < kFetchPixels);

void visitScattered(Pixel* pixels, const PixelPair* pairs, std::int64_t count,
                    const PairLayout& layout) noexcept {
  PairPixels ring[kRing];
  for (std::int64_t i = 0; i < std::min<std::int64_t>(kFetchPixels, count); ++i) {
    ring[i] = layout(pairs[i].position());
  }
  for (std::int64_t i = 0; i < count; ++i) {
    if (i + kFetchPixels < count) {
      const PairPixels ahead = layout(pairs[i + kFetchPixels].position());
      ring[(i + kFetchPixels) % kRing] = ahead;
      prefetchForWrite(&pixels[ahead.first]);
      prefetchForWrite(&pixels[ahead.second]);
    }
    if (i + kFetchParents < count) {
      const PairPixels ahead = ring[(i + kFetchParents) % kRing];
      const std::int32_t f = pixels[ahead.first].link;
      const std::int32_t s = pixels[ahead.second].link;
      if (f >= 0) prefetchForWrite(&pixels[f]);
      if (s >= 0) prefetchForWrite(&pixels[s]);
    }
    const PairPixels ends = ring[i % kRing];
    visit(pixels, pairs[i], ends.first, ends.second);
  }
}

// Where the ordering left pairs in storage order (large areas of equal
// keys), the pixels come in sequence: the hardware fetches them sooner than
// hints can, and the hints only cost.
void visitInSequence(Pixel* pixels, const PixelPair* pairs, std::int64_t count,
                     const PairLayout& layout) noexcept {
  for (std::int64_t i = 0; i < count; ++i) {
    const PairPixels ends = layout(pairs[i].position());
    visit(pixels, pairs[i], ends.first, ends.second);
  }
}

// Pairs are classed in blocks of kSequenceBlock: a block whose first and last
// positions lie kSequenceBlock - 1 apart is taken to be in sequence. The
// class only chooses the loop; both visit the same pairs in the same order.
constexpr std::int64_t kSequenceBlock = 64;
inline bool inSequence(const PixelPair* block) noexcept {
  return block[kSequenceBlock - 1].position() - block[0].position() == kSequenceBlock - 1;
}

// Visits between looks at the stop request.
constexpr std::int64_t kStopCheckVisits = 4096;

}  // namespace

void joinPairs(Pixel* pixels, const PixelPair* pairs, std::int64_t count,
               const PairLayout& layout) noexcept {
  std::int64_t i = 0;
  while (i < count) {
    // The longest stretch of whole blocks of one class from i.
    const bool sequence = count - i >= kSequenceBlock && inSequence(pairs + i);
    std::int64_t end = i + kSequenceBlock;
    while (end + kSequenceBlock <= count && inSequence(pairs + end) == sequence) {
      end += kSequenceBlock;
    }
    if (end > count || count - end < kSequenceBlock) end = count;
    if (sequence) {
      visitInSequence(pixels, pairs + i, end - i, layout);
    } else {
      visitScattered(pixels, pairs + i, end - i, layout);
    }
    i = end;
  }
}

void joinGroups(Pixel* pixels, const PixelPair* pairs, std::int32_t count,
                const GridShape& shape, SortedPrefix* prefix) {
  if (count <= 0) return;
  const StopRequest* stop = prefix ? prefix->stop() : nullptr;
  const PairLayout layout(shape);
  // Stretches of what is final, each of at most kStopCheckVisits pairs.
  std::int64_t ready = prefix ? 0 : count;
  for (std::int64_t done = 0; done < count;) {
    if (stopNow(stop)) return;
    if (done >= ready) {
      ready = prefix->waitBeyond(done);
      if (ready < 0) return;  // the ordering stopped
    }
    const std::int64_t end = std::min(ready, done + kStopCheckVisits);
    joinPairs(pixels, pairs + done, end - done, layout);
    done = end;
    reportJoined(stop, done);
  }
}

}  // namespace keltrix
