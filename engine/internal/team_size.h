// How many members the joining rounds take in: every worker while they all
// keep up, fewer while members keep coming late to the phases' barriers, and
// one more again after a long calm. A member comes late when another process
// has its core: every round then waits for it, and a team the size of the
// cores that are free is faster than a larger one.
#pragma once

#include <algorithm>

namespace keltrix {

class TeamSize {
 public:
  // Rounds judged together; late barriers among them that make the team
  // smaller; rounds without a late member before it grows by one.
  static constexpr int kJudgeRounds = 4;
  static constexpr int kLateBarriers = 2;
  static constexpr int kCalmRounds = 512;
  static constexpr int kSmallest = 2;

  // `churn` > 0 (tests): every `churn` rounds the team shrinks by one or
  // grows back, whatever the members' pace, so that letting members go and
  // taking them back in is exercised on every map.
  explicit TeamSize(int workers, int churn = 0) noexcept
      : cap_(workers), workers_(workers), churn_(churn) {}

  // The most members the next rounds may have.
  int cap() const noexcept { return cap_; }

  // After a timed barrier: `late` members came late to it.
  void barrierPassed(int late) noexcept {
    if (late <= 0) return;
    ++lateInRound_;
    mostLateInRound_ = std::max(mostLateInRound_, late);
  }

  // At the end of a round of `members` members. The late members of a
  // round whose members had just been woken (after a stretch alone, or
  // taken in) do not count: waking takes its time.
  void roundEnds(int members, bool justWoken) noexcept {
    if (churn_ > 0) {
      if (++judged_ % churn_ == 0) {
        cap_ = (judged_ / churn_) % 2 == 1 ? std::max(kSmallest, members - 1) : workers_;
      }
      return;
    }
    const int late = justWoken ? 0 : lateInRound_;
    const int mostLate = justWoken ? 0 : mostLateInRound_;
    lateInRound_ = 0;
    mostLateInRound_ = 0;
    if (justWoken) return;
    lateBarriers_ += late;
    mostLate_ = std::max(mostLate_, mostLate);
    calm_ = late > 0 ? 0 : calm_ + 1;
    if (++judged_ >= kJudgeRounds) {
      // Half the most members late at once, at least one: the system moves
      // the late ones onto the cores that come free, so fewer go next time.
      if (lateBarriers_ >= kLateBarriers && members > kSmallest) {
        cap_ = std::max(kSmallest, members - std::max(1, (mostLate_ + 1) / 2));
      }
      judged_ = 0;
      lateBarriers_ = 0;
      mostLate_ = 0;
    }
    if (calm_ >= kCalmRounds && cap_ < workers_) {
      ++cap_;
      calm_ = 0;
    }
  }

 private:
  int cap_;
  int workers_;
  int churn_;
  int judged_ = 0;
  int lateBarriers_ = 0;
  int mostLate_ = 0;
  int lateInRound_ = 0;
  int mostLateInRound_ = 0;
  int calm_ = 0;
};

}  // namespace keltrix
