// One unwrap in a fresh process, then the process's peak resident memory:
//   keltrix_peak_memory engine|oracle KIND SIDE [THREADS]
// KIND is one of smooth, noise, constant, plane, range, coarse, or thin
// (SIDE/16 rows of 16*SIDE columns of the smooth kind). Prints one line:
//   <impl> <kind> <side> <threads> <seconds> <peak bytes> <peak bytes per pixel>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "phase_unwrap.h"
#include "test_maps.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: keltrix_peak_memory engine|oracle KIND SIDE [THREADS]\n");
    return 2;
  }
  const std::string impl = argv[1];
  const keltrix::test::MapKind kind =
      keltrix::test::kindNamed(std::strcmp(argv[2], "thin") == 0 ? "smooth" : argv[2]);
  const int side = std::atoi(argv[3]);
  const int threads = argc > 4 ? std::atoi(argv[4]) : 0;
  // "thin": SIDE/16 rows of 16*SIDE columns, the smooth map's kind.
  const bool thin = std::strcmp(argv[2], "thin") == 0;
  const std::int32_t M = thin ? std::max(1, side / 16) : side;
  const std::int32_t N = thin ? 16 * side : side;
  std::mt19937 rng(20261230);
  std::vector<float> in = keltrix::test::makeMap(kind, M, N, rng);
  std::vector<float> out(in.size());
  const auto start = std::chrono::steady_clock::now();
  keltrix::RandSequence draws(1);
  if (impl == "oracle") {
    keltrix::oracle::unwrapPhaseMap(in.data(), out.data(), M, N, draws);
  } else {
    keltrix::unwrapPhaseMap(in.data(), out.data(), M, N, {.draws = &draws, .threads = threads});
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  std::printf("%s %s %d %d %.3f %.0f %.1f\n", impl.c_str(), argv[2], side, threads, seconds,
              peak, peak / (static_cast<double>(side) * side));
  return 0;
}
