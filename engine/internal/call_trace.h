// What one call did and when, for the benchmarks that look for where a
// call's time goes: the moments its stages end, when each worker leaves the
// ordering and joins the rounds, how the joining pass went, and the page
// faults by stage. The engine writes it only when UnwrapKnobs::trace points
// at one, and obtains nothing for it: the log of rounds is the caller's
// array, filled up to the room the caller gave.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace keltrix {

struct CallTrace {
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxWorkers = 64;

  // Seconds since the call began, for `at`.
  double since(Clock::time_point at) const noexcept {
    return std::chrono::duration<double>(at - begun).count();
  }
  double now() const noexcept { return since(Clock::now()); }

  Clock::time_point begun{};
  int workers = 0;
  // The moments each stage was over, in seconds from the call's start.
  double obtained = 0;     // working blocks obtained and the workers started
  double pixels = 0;       // initPixels
  double roughness = 0;    // computeRoughness
  double pairsBuilt = 0;   // every kind of pair
  double splitTogether = 0;  // the start of the array split by every worker
  double joined = 0;       // ordering and pass over on every worker
  double written = 0;      // the output written, the call's end
  // The process's minor page faults at those moments (0 where the system
  // does not count them): [0] the call's start, then one per moment above.
  std::array<long, 8> faults{};

  // Per worker: when it began the ordering's job, left the ordering, was
  // taken into the rounds (member 0: when the first round began) and left
  // the pass.
  std::array<double, kMaxWorkers> startedJob{}, leftOrdering{}, takenIn{}, leftPass{};
  // Per member: barriers waited at, the seconds they took, and how many of
  // the waits went on to sleep.
  std::array<std::int64_t, kMaxWorkers> barrierWaits{}, sleptWaits{};
  std::array<double, kMaxWorkers> barrierSeconds{};

  // The pass as member 0 saw it.
  std::int64_t rounds = 0;
  std::int64_t visits = 0;          // pair visits in rounds, retries included
  std::int64_t aloneBeforeTeam = 0;  // pairs visited alone before the first round
  std::int64_t stretches = 0;       // stretches alone between rounds
  std::int64_t stretchPairs = 0;    // pairs visited in them, kept ones included
  std::int64_t longestStretch = 0;
  double aloneSeconds = 0;          // visiting alone, both ways
  double prefixSeconds = 0;         // waiting for the ordering's prefix
  std::int64_t lateArrivals = 0;    // members late to the phases' barriers
  std::int64_t teamShrinks = 0;     // the team made smaller for late members
  std::int64_t teamGrowths = 0;     // ... and larger again
  std::int32_t smallestTeam = 0;    // the fewest members a round had

  // One entry per round while there is room (the caller's array).
  struct Round {
    float top;          // seconds since the call began, at the round's start
    float seconds;      // the round's three phases, to the last barrier
    float waited;       // of which member 0 waited at the barriers
    std::int32_t length;
    std::int32_t kept;  // of its pairs, kept from the round before
    std::int32_t members;
    std::int32_t late;       // members late to its phases' barriers
    std::int32_t aloneNext;  // pairs sent alone after it
  };
  Round* roundLog = nullptr;
  std::int64_t roundRoom = 0;
  std::int64_t roundsLogged = 0;
};

// The process's minor page faults so far (0 where they are not counted).
long minorFaultsSoFar() noexcept;

}  // namespace keltrix
