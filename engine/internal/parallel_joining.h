// The joining pass by several workers at once, with the sequential pass's
// result (see parallel_joining.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/grid_shape.h"
#include "internal/records.h"
#include "keltrix/phase_unwrap.h"
#include "internal/sorted_prefix.h"
#include "internal/stages.h"

namespace keltrix {

class ThreadPool;
struct CallTrace;

// How the rounds are sized, and when the pass goes on alone.
struct JoinRounds {
  // Pairs per round, the unfinished ones of the last round first. A longer
  // window has fewer rounds and barriers but more pairs that meet in it and
  // retry, and how many meet depends on the map and on how far the pass
  // has gone. 0: the engine's own, which starts from windowFor(elements)
  // (at most mostWindow), is doubled after a round that retried less than
  // a 32nd of its pairs and halved after one that retried more than an
  // eighth, down to leastWindow (0: the first window). Any other value
  // stays.
  std::int32_t window = 0;
  std::int32_t leastWindow = 0;
  std::int32_t mostWindow = 8192;
  // A stretch visited by one worker is `stretch` windows long (or longer,
  // when rounds keep losing to it).
  std::int32_t stretch = 8;
  // Stretches alone whenever rounds finish fewer pairs per second than one
  // worker visits.
  bool adaptive = true;
  // Also after each round that finishes fewer than window / lowProgress of
  // its pairs (0: never).
  std::int32_t lowProgress = 0;
  // Member 0 waits for a team before the first pair instead of visiting
  // alone meanwhile (tests; every worker of the pool must come).
  bool waitForTeam = false;
  // Tests: every this many rounds a member is let go, or taken back in
  // (0: only when members keep coming late).
  std::int32_t teamChurn = 0;
};

// The first window for a map of `elements` pixels or voxels, 4 sqrt(elements)
// pairs: the best fixed window measured from 256 x 256 to 1024 x 1024 (8192
// at 4096 x 4096 retries 2.5 % of its pairs, at 1024 x 1024 a quarter).
std::int32_t windowFor(std::int64_t elements) noexcept;

// Figures of one pass, for benchmarks and tests.
struct JoinFigures {
  std::int64_t rounds = 0;
  std::int64_t visits = 0;          // pair visits in rounds (retries included)
  std::int64_t alone = 0;           // pairs visited by one worker
  std::int64_t halved = 0;          // windows halved and doubled
  std::int64_t doubled = 0;
};

// The working state of the parallel joining pass for one map and at most
// `workers` workers. Everything it needs is obtained by the constructor,
// which throws std::bad_alloc when it cannot be had.
class ParallelJoin {
 public:
  ParallelJoin(const GridShape& shape, int workers, JoinRounds rounds = {});
  ~ParallelJoin();
  ParallelJoin(const ParallelJoin&) = delete;
  ParallelJoin& operator=(const ParallelJoin&) = delete;

  // Sets up a pass over the first `count` pairs, each visited once
  // `prefix` (when given) has it final.
  void begin(Pixel* pixels, const PixelPair* pairs, std::int32_t count,
             SortedPrefix* prefix = nullptr) noexcept;
  // Worker 0 leads the pass from its start; every other worker (of the
  // `workers` it was made for) helps from the next round on once it calls
  // this, and returns when the pass is done. Leaves `pixels` exactly as
  // joinGroups does.
  void work(int worker) noexcept;

  // begin, then work on every worker of `pool` (null: the calling thread).
  void run(Pixel* pixels, const PixelPair* pairs, std::int32_t count, ThreadPool* pool,
           SortedPrefix* prefix = nullptr);

  const JoinFigures& figures() const noexcept { return figures_; }
  // The most pairs a round can have.
  std::int32_t window() const noexcept { return window_; }
  // Where the passes from now on record what they do (null: nowhere).
  void traceInto(CallTrace* trace) noexcept { trace_ = trace; }

  struct Slot;
  struct Team;

 private:
  class Member;

  GridShape shape_;
  std::int64_t maxCount_;
  std::int64_t count_ = 0;
  int workers_;
  JoinRounds rounds_;
  std::int32_t window_;       // the longest window
  std::int32_t firstWindow_;
  std::int32_t leastWindow_;  // the shortest an adapting window gets
  bool adaptWindow_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<PixelPair[]> kept_;       // unfinished pairs between rounds
  std::unique_ptr<Team> team_;
  JoinFigures figures_;
  Pixel* pixels_ = nullptr;
  const PixelPair* pairs_ = nullptr;
  SortedPrefix* prefix_ = nullptr;
  CallTrace* trace_ = nullptr;
};

}  // namespace keltrix
