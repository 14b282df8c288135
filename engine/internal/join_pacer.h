// When the joining rounds hand a stretch to one worker: the leader of the
// rounds compares the pairs they finish per second with the pairs it visits
// per second alone, and has the next stretch visited alone when rounds are
// slower (a busy machine, or pairs that wait on each other, as in large
// constant areas); each stretch that wins doubles the next one. Time spent
// waiting for the ordering counts for neither: while the pass keeps up with
// the ordering, rounds and stretches alike go at its pace, and a verdict
// on that pace sent long stretches alone that then outlasted the ordering.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace keltrix {

class JoinPacer {
 public:
  using Index = std::int64_t;
  using Clock = std::chrono::steady_clock;

  // Rounds before the first stretch alone, which measures its pace; rounds
  // that win before a window alone measures it again (one sample taken while
  // another process had the core would otherwise stand for good); the
  // longest stretch, in windows.
  static constexpr int kCalibrate = 16;
  static constexpr int kRecheck = 512;
  static constexpr int kLongestStretch = 512;
  // Rounds over which the pace of the rounds is counted before it starts
  // anew, and rounds since a start before they are judged: the first ones
  // after a stretch alone find cold caches and members still waking up, and
  // a verdict on two or three of them sent whole passes alone on a busy
  // machine. Only rounds far behind (a quarter of the pace alone) are judged
  // sooner.
  static constexpr int kPaceRounds = 64;
  static constexpr int kJudgeAfter = 10;
  static constexpr int kJudgeEarly = 4;
  static constexpr double kFarBehind = 4;

  // For rounds of `window` pairs; a first stretch of `stretchWindows`
  // windows. Without `adaptive` it never sends a stretch alone.
  JoinPacer(bool adaptive, Index window, Index stretchWindows) noexcept
      : adaptive_(adaptive),
        window_(window),
        firstStretch_(stretchWindows * window),
        stretch_(firstStretch_) {}

  // At the top of every round but the first: the round before finished
  // `finished` pairs. The first round after a start (members waking up) is
  // not counted, and the count starts anew every kPaceRounds rounds.
  void roundStarts(Index finished) noexcept {
    roundTop_ = Clock::now();
    ++roundsSinceAlone_;
    if (roundsSinceAlone_ % kPaceRounds == 1) {
      measureStart_ = roundTop_;
      waitedAtStart_ = waited_;
      measured_ = 0;
    } else {
      measured_ += finished;
    }
  }

  // Seconds the leader waited for the ordering to finish more pairs.
  void waitedOnOrdering(double seconds) noexcept { waited_ += seconds; }

  // Where a visit alone starts.
  struct Mark {
    Clock::time_point at;
    double waited;
  };
  Mark mark() const noexcept { return {Clock::now(), waited_}; }

  // `pairs` visited alone since `start`, before the rounds began. The pace
  // alone is the better of the last two: a visit that another process
  // interrupted says little of the next one.
  void visitedAlone(Index pairs, const Mark& start) noexcept {
    const double busy = secondsSince(start.at) - (waited_ - start.waited);
    const double rate = static_cast<double>(pairs) / std::max(1e-9, busy);
    aloneRate_ = std::max(rate, lastAloneRate_);
    lastAloneRate_ = rate;
  }
  // A stretch of `pairs` visited alone since `start`, between rounds.
  void visitedStretch(Index pairs, const Mark& start) noexcept {
    visitedAlone(pairs, start);
    roundsSinceAlone_ = 0;
  }

  // After a round: how many pairs to visit alone next (0: none).
  Index verdict() noexcept {
    const int since = roundsSinceAlone_ % kPaceRounds;
    if (!adaptive_ || since < kJudgeEarly) return 0;
    if (aloneRate_ == 0) return roundsSinceAlone_ == kCalibrate ? window_ : 0;
    if (roundsSinceAlone_ >= kRecheck) return window_;
    const double busy = std::chrono::duration<double>(roundTop_ - measureStart_).count() -
                        (waited_ - waitedAtStart_);
    const double roundsRate = static_cast<double>(measured_) / std::max(1e-9, busy);
    if (since < kJudgeAfter && roundsRate * kFarBehind >= aloneRate_) return 0;
    if (roundsRate >= aloneRate_) {
      stretch_ = firstStretch_;
      return 0;
    }
    const Index now = stretch_;
    stretch_ = std::min<Index>(2 * stretch_, Index{kLongestStretch} * window_);
    return now;
  }

 private:
  static double secondsSince(Clock::time_point start) noexcept {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  bool adaptive_;
  Index window_;
  Index firstStretch_;
  Index stretch_;
  Clock::time_point measureStart_ = Clock::now(), roundTop_ = measureStart_;
  Index measured_ = 0;  // pairs finished by the rounds since measureStart_
  double waited_ = 0;   // on the ordering, in all
  double waitedAtStart_ = 0;
  double aloneRate_ = 0, lastAloneRate_ = 0;
  int roundsSinceAlone_ = 0;
};

}  // namespace keltrix
