#include <cstdio>

#include "phase_unwrap.h"

int main() {
  const float in[2] = {3.0f, -3.0f};
  float out[2];
  keltrix::unwrapPhaseMap(in, out, 1, 2);
  std::printf("%.7g %.7g\n", out[0], out[1]);
  return out[1] == -3.0f + keltrix::kTwoPi ? 0 : 1;
}
