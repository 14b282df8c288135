// When the joining rounds hand a stretch to one worker: the leader of the
// rounds compares the pairs they finish per second with the pairs it visits
// per second alone, and has the next stretch visited alone when rounds are
// slower (a busy machine, or pairs that wait on each other, as in large
// constant areas); each stretch that wins doubles the next one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace keltrix {

class JoinPacer {
 public:
  using Index = std::int64_t;
  using Clock = std::chrono::steady_clock;

  // Rounds before the first stretch alone, which measures its pace; the
  // longest stretch, in windows.
  static constexpr int kCalibrate = 16;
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
      measured_ = 0;
    } else {
      measured_ += finished;
    }
  }

  // `pairs` visited alone since `start`, before the rounds began.
  void visitedAlone(Index pairs, Clock::time_point start) noexcept {
    aloneRate_ = static_cast<double>(pairs) / std::max(1e-9, secondsSince(start));
  }
  // A stretch of `pairs` visited alone since `start`, between rounds.
  void visitedStretch(Index pairs, Clock::time_point start) noexcept {
    visitedAlone(pairs, start);
    roundsSinceAlone_ = 0;
  }

  // The team is smaller from the next round on: its rounds are measured
  // anew before they are judged.
  void teamChanged() noexcept { roundsSinceAlone_ = 0; }

  // After a round: how many pairs to visit alone next (0: none).
  Index verdict() noexcept {
    const int since = roundsSinceAlone_ % kPaceRounds;
    if (!adaptive_ || since < kJudgeEarly) return 0;
    if (aloneRate_ == 0) return roundsSinceAlone_ == kCalibrate ? window_ : 0;
    const double roundsRate =
        static_cast<double>(measured_) /
        std::max(1e-9, std::chrono::duration<double>(roundTop_ - measureStart_).count());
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
  double aloneRate_ = 0;
  int roundsSinceAlone_ = 0;
};

}  // namespace keltrix
