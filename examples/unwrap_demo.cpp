// Unwraps a synthetic wrapped-phase map (a smooth surface with some noise)
// and prints how far the result is from the surface, in turns of 2*pi.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include <keltrix/phase_unwrap.h>

int main(int argc, char** argv) {
  const int M = argc > 1 ? std::atoi(argv[1]) : 512;
  const int N = argc > 2 ? std::atoi(argv[2]) : M;
  if (M <= 0 || N <= 0) {
    std::fprintf(stderr, "usage: unwrap_demo [ROWS [COLS]]\n");
    return 2;
  }
  std::mt19937 rng(2026);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> surface(static_cast<std::size_t>(M) * N);
  std::vector<float> wrapped(surface.size()), unwrapped(surface.size());
  for (int c = 0; c < N; ++c) {
    for (int r = 0; r < M; ++r) {
      const double x = (c - N / 2.0) / N, y = (r - M / 2.0) / M;
      const std::size_t k = static_cast<std::size_t>(r) + static_cast<std::size_t>(M) * c;
      surface[k] = 40.0 * (x * x + 0.5 * y * y) + 12.0 * std::sin(3.0 * x + 2.0 * y);
      wrapped[k] = static_cast<float>(std::remainder(surface[k] + noise(rng), 2 * std::numbers::pi));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  keltrix::unwrapPhaseMap(wrapped.data(), unwrapped.data(), M, N);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The result is the surface up to one whole shift of 2*pi; measure the
  // remaining error in turns against that best shift.
  const double shift = std::round((unwrapped[0] - surface[0]) / (2 * std::numbers::pi));
  std::size_t wrong = 0;
  double worst = 0.0;
  for (std::size_t k = 0; k < surface.size(); ++k) {
    const double turns = (unwrapped[k] - surface[k]) / (2 * std::numbers::pi) - shift;
    worst = std::max(worst, std::fabs(turns));
    if (std::fabs(turns) > 0.5) ++wrong;
  }
  std::printf("unwrapped %d x %d in %.3f s: %zu of %zu pixels off by a turn or more, "
              "largest deviation %.3f turns (shift %+.0f turns)\n",
              M, N, seconds, wrong, surface.size(), worst, shift);
  return 0;
}
