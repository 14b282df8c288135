// Settings of a call that only tests, benchmarks and fuzzers change: they
// move where the work is split, never the result.
#pragma once

#include <cstdint>

#include "keltrix/phase_unwrap.h"

namespace keltrix {

struct CallTrace;
struct JoinRounds;

struct UnwrapKnobs {
  // Pixels per thread below which another thread is not started; the same
  // grain sets where the ordering stops sharing a range among threads. 0
  // means the engine's own, 32768. Tests set it small, so that small maps
  // run on several threads.
  std::int32_t grain = 0;
  // Where the call records its stages and its joining pass (benchmarks;
  // null: nowhere, and nothing is measured).
  CallTrace* trace = nullptr;
  // How the joining rounds are sized (null: the engine's own).
  const JoinRounds* rounds = nullptr;
};

// unwrapPhase with these knobs.
void unwrapPhaseWith(const float* input, float* output, const Grid& grid,
                     const UnwrapOptions& options, const UnwrapKnobs& knobs);

}  // namespace keltrix
