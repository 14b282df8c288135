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
//
// Where the parts are: the phases in join_phases.cpp, the barrier in
// internal/round_barrier.h, the chunks' sharing out in
// internal/chunk_claimer.h, the choice of stretches alone in
// internal/join_pacer.h; below, the pass's set-up and the loop of rounds.
#include "internal/parallel_joining.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

#include "internal/join_member.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"

namespace keltrix {

namespace {

using Index = std::int64_t;
constexpr Index kChunk = ChunkClaimer::kChunk;

// Rounds start once this many members are at hand (or every worker).
constexpr int kFirstTeam = 4;

}  // namespace

std::int32_t windowFor(std::int64_t elements) noexcept {
  const double side = std::sqrt(static_cast<double>(std::max<std::int64_t>(elements, 0)));
  return static_cast<std::int32_t>(std::min(4.0 * side, 1e9));
}

ParallelJoin::ParallelJoin(const GridShape& shape, int workers, JoinRounds rounds)
    : shape_(shape), workers_(std::max(1, workers)), rounds_(rounds) {
  maxCount_ = shape.withinLimits() ? shape.pairCount() : 0;
  // A run's word counts chunks in 16 bits.
  const Index longest = std::min<Index>(std::max<Index>(maxCount_, 1), 0xFFFF * kChunk);
  adaptWindow_ = rounds.window <= 0;
  const Index most = std::clamp<Index>(adaptWindow_ ? rounds.mostWindow : rounds.window, 1, longest);
  window_ = static_cast<std::int32_t>(most);
  // A least window set by the caller holds the first one too, so that
  // halving never makes a window longer.
  const Index least = rounds.leastWindow > 0 ? std::min<Index>(rounds.leastWindow, most) : 1;
  firstWindow_ = adaptWindow_ ? static_cast<std::int32_t>(std::clamp<Index>(
                                    windowFor(shape.elementCount()), least, most))
                              : window_;
  leastWindow_ = rounds.leastWindow > 0 ? static_cast<std::int32_t>(least) : firstWindow_;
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
      r[static_cast<std::size_t>(m) * ChunkClaimer::kRunStride].store(0, std::memory_order_relaxed);
    }
  }
  team.alone.store(0, std::memory_order_relaxed);
  team.registered.store(0, std::memory_order_relaxed);
  team.admitted.store(1, std::memory_order_relaxed);
  team.nextMembers = 1;
  team.halt.store(false, std::memory_order_relaxed);
  team.haltAfterStretch.store(false, std::memory_order_relaxed);
  for (int m = 0; m < workers_; ++m) team.leaveAfter[m].store(0, std::memory_order_relaxed);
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
  Member::traceTakenIn(trace_, worker);
  Member(*this, member).work();
}

void ParallelJoin::Member::traceTakenIn(CallTrace* trace, int worker) noexcept {
  if (trace != nullptr && worker < CallTrace::kMaxWorkers) trace->takenIn[worker] = trace->now();
}

ParallelJoin::Member::Member(ParallelJoin& pass, int member) noexcept
    : pass_(pass),
      team_(*pass.team_),
      px_(pass.pixels_),
      slots_(pass.slots_.get()),
      layout_(pass.shape_),
      member_(member),
      offsets_(team_.offsets.data() + static_cast<std::size_t>(member) * team_.keptCount.size() +
               member),
      members_(member == 0 ? 1 : team_.nextMembers),
      epoch_(member == 0 ? 0 : team_.entry.epoch),
      window_(pass.firstWindow_),
      ready_(pass.prefix_ ? 0 : pass.count_),
      stop_(pass.prefix_ ? pass.prefix_->stop() : nullptr),
      pacer_(pass.rounds_.adaptive, pass.window_, pass.rounds_.stretch),
      teamSize_(pass.workers_, pass.rounds_.teamChurn),
      trace_(pass.trace_) {
  if (member != 0) startFromEntry();
}

// A member taken in late starts from member 0's figures.
void ParallelJoin::Member::startFromEntry() {
  members_ = team_.nextMembers;
  epoch_ = team_.entry.epoch;
  round_ = team_.entry.round;
  next_ = team_.entry.next;
  lastLength_ = team_.entry.lastLength;
  lastChunks_ = team_.entry.chunks;
  window_ = team_.entry.window;
}

void ParallelJoin::Member::work() noexcept {
  for (;;) {
    if (members_ == 1 && !visitAloneUntilTeam()) break;
    windowFromKept();
    if (!visitStretchAlone()) break;
    if (!startRound()) break;
    phase1();
    phaseBarrier();
    phase2();
    phaseBarrier();
    phase3();
    if (!endRound()) break;
  }
  finish();
}

// Alone (member 0 before anyone has come): visit what is final, a stretch at
// a time, until enough members have come for rounds.
bool ParallelJoin::Member::visitAloneUntilTeam() {
  const ParallelJoin& pass = pass_;
  while (members_ == 1) {
    const int waiting = team_.registered.load(std::memory_order_acquire);
    if (waiting >= kFirstTeam - 1 || waiting >= pass.workers_ - 1) {
      waitFor(std::min<Index>(pass.count_, next_ + pass.window_));
      if (haltNow()) return false;
      if (takeIn(next_, 0)) {
        team_.entry.epoch = epoch_;
        members_ = team_.nextMembers;
        admit();
        traceTakenIn(trace_, 0);
        return true;
      }
    }
    // Tests can have the first round wait for the team, so that rounds
    // start at the first pair however the workers are scheduled.
    if (pass.rounds_.waitForTeam && next_ == 0 && pass.workers_ > 1) {
      std::this_thread::yield();
      continue;
    }
    Index end = std::min<Index>(pass.count_, next_ + pass.window_);
    waitFor(end);
    if (next_ == pass.count_ || haltNow()) return false;
    end = std::min<Index>(std::max(end, ready_),
                          std::min<Index>(pass.count_, next_ + Index{pass.rounds_.stretch} * pass.window_));
    const JoinPacer::Mark start = pacer_.mark();
    joinPairs(px_, pass.pairs_ + next_, end - next_, layout_);
    pacer_.visitedAlone(end - next_, start);
    pass_.figures_.alone += end - next_;
    if (trace_ != nullptr) {
      trace_->aloneBeforeTeam += end - next_;
      trace_->aloneSeconds += trace_->now() - trace_->since(start.at);
    }
    next_ = end;
    reportJoined(stop_, next_);
  }
  return true;
}

// The next window: the kept pairs in order, then new ones.
void ParallelJoin::Member::windowFromKept() {
  windowKept_ = 0;
  offsets_[0] = 0;
  for (Index c = 0; c < lastChunks_; ++c) {
    windowKept_ += team_.keptCount[c];
    offsets_[c + 1] = windowKept_;
  }
  if (member_ == 0 && lastLength_ > 0) pacer_.roundStarts(lastLength_ - windowKept_);
  // Every member works the next window out from the same figures.
  if (pass_.adaptWindow_ && lastLength_ > 0) {
    const Index was = window_;
    if (windowKept_ * 8 > lastLength_) {
      window_ = std::max<Index>(pass_.leastWindow_, window_ / 2);
    } else if (windowKept_ * 32 < lastLength_) {
      window_ = std::min<Index>(pass_.window_, window_ * 2);
    }
    if (member_ == 0) {
      pass_.figures_.halved += window_ < was;
      pass_.figures_.doubled += window_ > was;
    }
  }
}

// After a round that finished little, member 0 first visits its kept pairs
// and a stretch of new pairs alone, the others asleep meanwhile.
bool ParallelJoin::Member::visitStretchAlone() {
  const JoinRounds& rounds = pass_.rounds_;
  Index alone = team_.alone.load(std::memory_order_relaxed);
  if (rounds.lowProgress > 0 && lastLength_ > 0 &&
      (lastLength_ - windowKept_) * rounds.lowProgress < lastLength_) {
    alone = std::max<Index>(alone, Index{rounds.stretch} * pass_.window_);
  }
  if (alone <= 0) return true;
  const Index end = std::min(pass_.count_, next_ + alone);
  if (member_ == 0) {
    const JoinPacer::Mark start = pacer_.mark();
    for (Index c = 0; c < lastChunks_; ++c) {
      joinPairs(px_, pass_.kept_.get() + c * kChunk, team_.keptCount[c], layout_);
    }
    waitFor(end);
    if (!haltNow()) joinPairs(px_, pass_.pairs_ + next_, end - next_, layout_);
    pass_.figures_.alone += end - next_ + windowKept_;
    waitFor(std::min<Index>(pass_.count_, end + pass_.window_));
    team_.haltAfterStretch.store(haltNow(), std::memory_order_relaxed);
    pacer_.visitedStretch(end - next_ + windowKept_, start);
    if (trace_ != nullptr) {
      trace_->stretches += 1;
      trace_->stretchPairs += end - next_ + windowKept_;
      trace_->longestStretch = std::max(trace_->longestStretch, end - next_ + windowKept_);
      trace_->aloneSeconds += trace_->now() - trace_->since(start.at);
    }
  }
  next_ = end;
  windowKept_ = 0;
  lastChunks_ = 0;
  justWoken_ = true;
  barrier(member_ != 0);
  return !team_.haltAfterStretch.load(std::memory_order_relaxed);
}

bool ParallelJoin::Member::startRound() {
  // The kept pairs are the earliest unfinished ones: all of them are in the
  // round, even when the window was halved below them.
  fresh_ = std::min<Index>(std::max<Index>(window_ - windowKept_, 0), pass_.count_ - next_);
  length_ = windowKept_ + fresh_;
  if (length_ == 0) return false;
  ++round_;
  if (member_ == 0) {
    pass_.figures_.rounds += 1;
    pass_.figures_.visits += length_;
    if (trace_ != nullptr) roundBegan_ = CallTrace::Clock::now();
  }
  return true;
}

// Member 0 judges the round and the team, takes in who has come or lets
// members go, and waits for the next window to be final before the last
// barrier.
bool ParallelJoin::Member::endRound() {
  took_ = false;
  if (member_ == 0) {
    const Index alone = pacer_.verdict();
    team_.alone.store(alone, std::memory_order_relaxed);
    teamSize_.roundEnds(members_, justWoken_);
    justWoken_ = false;
    took_ = takeIn(next_ + fresh_, length_);
    if (!took_ && teamSize_.cap() < members_) letGo(teamSize_.cap());
    if (alone == 0) waitFor(std::min<Index>(pass_.count_, next_ + fresh_ + pass_.window_));
    team_.halt.store(haltNow(), std::memory_order_relaxed);
    reportJoined(stop_, next_ + fresh_);  // all but at most a window's kept pairs
  }
  next_ += fresh_;
  lastLength_ = length_;
  lastChunks_ = (length_ + kChunk - 1) / kChunk;
  barrier();
  if (member_ == 0 && trace_ != nullptr) traceRound();
  // A member let go reads nothing else of the team's: member 0 may be
  // rounds ahead of it by now.
  if (team_.leaveAfter[member_].load(std::memory_order_relaxed) == epoch_) {
    return !team_.halt.load(std::memory_order_relaxed) && rejoin();
  }
  members_ = team_.nextMembers;
  const bool halt = team_.halt.load(std::memory_order_relaxed);
  // Those taken in at a round end where the pass stops stay outside: let in,
  // they would wait at the next round's barriers for members that have left.
  if (took_ && !halt) admit();
  return !halt;
}

// The members from `members` on leave after this round's last barrier; the
// door stays shut to them until they are taken in again.
void ParallelJoin::Member::letGo(int members) {
  for (int m = members; m < members_; ++m) {
    team_.leaveAfter[m].store(epoch_ + 1, std::memory_order_relaxed);
  }
  team_.nextMembers = members;
  team_.admitted.store(members, std::memory_order_seq_cst);
  if (trace_ != nullptr) trace_->teamShrinks += 1;
}

bool ParallelJoin::Member::rejoin() {
  team_.door.sleepUntil([&] {
    const int seen = team_.admitted.load(std::memory_order_acquire);
    return seen < 0 || seen > member_;
  });
  if (team_.admitted.load(std::memory_order_acquire) < 0) return false;  // the pass is over
  startFromEntry();
  return true;
}

// Member 0 takes in the members that have come: before the barrier that
// ends a round, for the next one (their flags already at that barrier).
bool ParallelJoin::Member::takeIn(Index nextNext, Index roundLength) {
  const int wanted = std::min({pass_.workers_, teamSize_.cap(),
                               1 + team_.registered.load(std::memory_order_acquire)});
  if (wanted <= members_) return false;
  team_.entry = {round_, nextNext, roundLength, (roundLength + kChunk - 1) / kChunk, epoch_ + 1,
                 window_};
  team_.nextMembers = wanted;
  justWoken_ = true;
  if (trace_ != nullptr && members_ > 1 && wanted > members_) trace_->teamGrowths += 1;
  return true;
}

void ParallelJoin::Member::admit() {
  team_.admitted.store(team_.nextMembers, std::memory_order_seq_cst);
  team_.door.wakeAll();
}

void ParallelJoin::Member::finish() {
  if (member_ != 0) return;
  team_.admitted.store(-1, std::memory_order_seq_cst);
  team_.door.wakeAll();
}

void ParallelJoin::Member::barrier(bool longWait) { wait(longWait, false); }

// Only teams of three or more are timed: a team of two that keeps waiting
// is the pacer's to judge.
void ParallelJoin::Member::phaseBarrier() {
  const bool timed = members_ > TeamSize::kSmallest;
  wait(false, timed);
  if (member_ != 0 || !timed) return;
  const int late = team_.barrier.lateAt(epoch_);
  teamSize_.barrierPassed(late);
  lateInRound_ += late;
}

void ParallelJoin::Member::wait(bool longWait, bool timed) {
  if (trace_ == nullptr || member_ >= CallTrace::kMaxWorkers) {
    team_.barrier.arriveAndWait(++epoch_, members_, longWait, timed);
    return;
  }
  const CallTrace::Clock::time_point start = CallTrace::Clock::now();
  const BarrierWait how = team_.barrier.arriveAndWait(++epoch_, members_, longWait, timed);
  const double waited = trace_->now() - trace_->since(start);
  trace_->barrierWaits[member_] += 1;
  trace_->barrierSeconds[member_] += waited;
  waitedInRound_ += waited;
  trace_->sleptWaits[member_] += how == BarrierWait::slept;
}

void ParallelJoin::Member::traceRound() noexcept {
  trace_->rounds = pass_.figures_.rounds;
  trace_->visits = pass_.figures_.visits;
  const double waited = waitedInRound_;
  const int late = lateInRound_;
  waitedInRound_ = 0;
  lateInRound_ = 0;
  trace_->lateArrivals += late;
  trace_->smallestTeam = trace_->smallestTeam == 0 ? members_ : std::min(trace_->smallestTeam, members_);
  if (trace_->roundsLogged >= trace_->roundRoom) return;
  trace_->roundLog[trace_->roundsLogged++] = CallTrace::Round{
      static_cast<float>(trace_->since(roundBegan_)),
      static_cast<float>(trace_->now() - trace_->since(roundBegan_)),
      static_cast<float>(waited),
      static_cast<std::int32_t>(length_),
      static_cast<std::int32_t>(length_ - fresh_),
      members_,
      late,
      static_cast<std::int32_t>(team_.alone.load(std::memory_order_relaxed))};
}

// Before the barrier after which the others need them (they sleep there
// meanwhile, rather than spin beside the workers still ordering). A stopped
// call: the ordering gives up, and so does the pass, member 0 telling the
// others at the next barrier.
void ParallelJoin::Member::waitFor(Index end) {
  if (ready_ >= end || halted_) return;
  const JoinPacer::Clock::time_point start = JoinPacer::Clock::now();
  const Index now = pass_.prefix_->waitBeyond(end - 1);
  const double waited =
      std::chrono::duration<double>(JoinPacer::Clock::now() - start).count();
  pacer_.waitedOnOrdering(waited);
  if (trace_ != nullptr) trace_->prefixSeconds += waited;
  if (now < 0) {
    halted_ = true;
  } else {
    ready_ = now;
  }
}

bool ParallelJoin::Member::haltNow() { return halted_ || (halted_ = stopNow(stop_)); }

}  // namespace keltrix
