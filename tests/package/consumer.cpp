// Uses everything the installed headers offer a caller.
#include <cstdio>

#include "phase_unwrap.h"

int main() {
  const float in[2] = {3.0f, -3.0f};
  float out[2];
  keltrix::RandSequence draws(1);
  keltrix::unwrapPhaseMap(in, out, 1, 2, {.draws = &draws, .threads = 1});
  std::printf("%.7g %.7g\n", out[0], out[1]);
  if (out[1] != -3.0f + keltrix::kTwoPi) return 1;
  try {
    keltrix::unwrapPhaseMap(in, out, 65536, 65536);
    return 1;
  } catch (const keltrix::UnwrapError& e) {
    std::printf("%s: %s\n", keltrix::errorId(e.code()), e.what());
    return e.code() == keltrix::UnwrapErrc::tooLarge && !keltrix::withinLimits(65536, 65536) ? 0 : 1;
  }
}
