// What the program's check for input beyond one turn costs on a 4096^2 map,
// against the whole call on the same map, in one process:
//   keltrix_one_turn_bench [REPEATS [THREADS]]
// The maps: wrapped (smooth and noisy, the tests' generator); the same
// unwrapped, beyond pi with small steps (the check looks at every pair);
// and the wrapped map with -2..2 whole turns added at random to every pixel
// (the check stops at the first step it finds, and the map is folded).
// The engine's check alone, on one thread, then the program's, which shares
// the check and the fold out over the call's threads. Prints a Markdown
// table of the median and the worst of REPEATS runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <keltrix/input_range.h>
#include <keltrix/phase_unwrap.h>
#include "one_turn.h"
#include "test_maps.h"

namespace {

constexpr int kSide = 4096;

struct Figures {
  std::vector<double> seconds;
  double median() const {
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double worst() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

template <typename F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 9;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = argc > 2 ? std::atoi(argv[2]) : cores;
  std::mt19937 rng(20261230);
  const std::vector<float> wrapped =
      keltrix::test::makeVolume(keltrix::test::MapKind::smoothNoisy, kSide, kSide, 1, rng);
  const keltrix::Grid grid{kSide, kSide, 1, {}};
  std::vector<float> unwrapped(wrapped.size()), turned = wrapped;
  {
    keltrix::RandSequence draws(1);
    keltrix::unwrapPhase(wrapped.data(), unwrapped.data(), grid, {.draws = &draws, .threads = threads});
  }
  std::uniform_int_distribution<int> turns(-2, 2);
  for (float& v : turned) v += static_cast<float>(turns(rng)) * keltrix::kTwoPi;

  std::printf("| %d^2 map, %d threads for the call | median s | worst s |\n|---|---:|---:|\n", kSide, threads);
  const auto row = [](const char* what, const Figures& f) {
    std::printf("| %s | %.4f | %.4f |\n", what, f.median(), f.worst());
    std::fflush(stdout);
  };
  Figures call, checkWrapped, checkUnwrapped, checkTurned, foldTurned, programWrapped, programUnwrapped;
  std::vector<float> scratch(wrapped.size()), out(wrapped.size());
  bool any = false;
  for (int r = 0; r < repeats; ++r) {
    call.seconds.push_back(timed([&] {
      keltrix::RandSequence draws(1);
      keltrix::unwrapPhase(wrapped.data(), out.data(), grid, {.draws = &draws, .threads = threads});
    }));
    checkWrapped.seconds.push_back(timed([&] { any |= keltrix::hasJumpsBeyondThreePi(wrapped.data(), grid); }));
    checkUnwrapped.seconds.push_back(timed([&] { any |= keltrix::hasJumpsBeyondThreePi(unwrapped.data(), grid); }));
    checkTurned.seconds.push_back(timed([&] { any |= !keltrix::hasJumpsBeyondThreePi(turned.data(), grid); }));
    scratch = turned;
    foldTurned.seconds.push_back(
        timed([&] { any |= !keltrix::cli::foldIfBeyondOneTurn(scratch.data(), grid, threads); }));
    programWrapped.seconds.push_back(
        timed([&] { any |= keltrix::cli::foldIfBeyondOneTurn(scratch.data(), grid, threads).has_value(); }));
    scratch = unwrapped;
    programUnwrapped.seconds.push_back(
        timed([&] { any |= keltrix::cli::foldIfBeyondOneTurn(scratch.data(), grid, threads).has_value(); }));
  }
  if (any) std::fprintf(stderr, "a map was not what it should be\n");
  row("the whole call (wrapped map)", call);
  row("check: wrapped (within 3 pi overall)", checkWrapped);
  row("check: unwrapped, beyond pi, small steps (every pair)", checkUnwrapped);
  row("check: random whole turns (stops at the first step)", checkTurned);
  row("the program's check, on the call's threads: wrapped (the folded map)", programWrapped);
  row("the program's check, on the call's threads: unwrapped, every pair", programUnwrapped);
  row("the program's check, fold and count, on the call's threads: random whole turns", foldTurned);
  return any ? 1 : 0;
}
