// Uses everything the installed headers offer a caller.
#include <cstdio>

#include <keltrix/input_range.h>
#include <keltrix/batch.h>
#include <keltrix/phase_unwrap.h>
#include <keltrix/stack.h>
#include <keltrix/system_memory.h>
#include <keltrix/watched_call.h>

// The exit status is the verdict: every failed check returns 1, and 0 is reached only through the
// exception expected at the end.
int main() {
  const float in[2] = {3.0f, -3.0f};
  float out[2];
  keltrix::RandSequence draws(1);
  keltrix::unwrapPhaseMap(in, out, 1, 2, {.draws = &draws, .threads = 1});
  std::printf("%.7g %.7g\n", out[0], out[1]);
  // The step from 3 to -3 is -6, beyond half a turn, so the second element gains one cycle: about
  // 3.2831853. The comparison is exact.
  if (out[1] != -3.0f + keltrix::kTwoPi) return 1;
  float again[2];
  // The same seed repeats the same draws, so the two results can be compared for equality.
  keltrix::RandSequence same(1);
  keltrix::unwrapWatched(in, again, keltrix::Grid{1, 2}, {.draws = &same}, [] { return false; });
  if (again[1] != out[1]) return 1;
  if (!keltrix::memoryObtainable(1) || keltrix::preflight({1, 2}, 8).refusal) return 1;
  // The jump of 6 is below three pi, about 9.42, so the answer must be false.
  if (keltrix::hasJumpsBeyondThreePi(in, {1, 2})) return 1;
  float folded[2];
  keltrix::foldIntoOneTurn(in, folded, 2);
  if (folded[0] != in[0]) return 1;
  // Two copies of the map as a stack, each with the draws of a fresh process.
  const float two[4] = {3.0f, -3.0f, 3.0f, -3.0f};
  float both[4];
  const keltrix::Grid map{1, 2};
  keltrix::unwrapStack(two, keltrix::StackLayout::columnMajor(map), both, keltrix::StackLayout::columnMajor(map), 2,
                       map, {.itemsAtOnce = 2});
  if (both[1] != out[1] || both[3] != out[1]) return 1;
  // Of jobs 0, 1 and 2 only job 1 fails, so the failure count and the first failing index are both
  // 1.
  const keltrix::BatchOutcome batch =
      keltrix::runBatch(3, {}, [](std::int64_t i, int) { return i == 1 ? keltrix::JobResult::failed : keltrix::JobResult::done; });
  if (batch.failed != 1 || batch.firstFailure != 1) return 1;
  try {
    // This asks for 2^32 elements while the buffers hold two, so the call has to throw before it
    // touches them.
    keltrix::unwrapPhase(in, out, {65536, 65536});
    return 1;
  } catch (const keltrix::UnwrapError& e) {
    std::printf("%s: %s\n", keltrix::errorId(e.code()), e.what());
    return e.code() == keltrix::UnwrapErrc::tooLarge && !keltrix::withinLimits({65536, 65536}) ? 0 : 1;
  }
}
