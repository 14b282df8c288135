// One unwrap in a fresh process, then the process's peak resident memory:
//   keltrix_peak_memory engine|oracle KIND SIDE|MxNxK [THREADS]
// KIND is one of smooth, noise, constant, plane, range, coarse, or thin
// (SIDE/16 rows of 16*SIDE columns of the smooth kind). SIDE is a square
// map's side, MxNxK a volume's extents. Prints one line:
//   <impl> <kind> <side> <threads> <seconds> <peak bytes> <peak bytes per element>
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
#include <keltrix/phase_unwrap.h>
#include "test_maps.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: keltrix_peak_memory engine|oracle KIND SIDE [THREADS]\n");
    return 2;
  }
  const std::string impl = argv[1];
  const bool thin = std::strcmp(argv[2], "thin") == 0;
  const keltrix::test::MapKind kind = keltrix::test::kindNamed(thin ? "smooth" : argv[2]);
  int M = 0, N = 0, K = 1;
  if (std::sscanf(argv[3], "%dx%dx%d", &M, &N, &K) != 3) {
    const int side = std::atoi(argv[3]);
    M = thin ? std::max(1, side / 16) : side;
    N = thin ? 16 * side : side;
    K = 1;
  }
  const int threads = argc > 4 ? std::atoi(argv[4]) : 0;
  std::mt19937 rng(20261230);
  std::vector<float> in = keltrix::test::makeVolume(kind, M, N, K, rng);
  std::vector<float> out(in.size());
  const auto start = std::chrono::steady_clock::now();
  keltrix::RandSequence draws(1);
  if (impl == "oracle") {
    keltrix::oracle::unwrap(in.data(), out.data(), keltrix::oracle::Grid{M, N, K}, draws);
  } else if (K == 1) {
    keltrix::unwrapPhaseMap(in.data(), out.data(), M, N, {.draws = &draws, .threads = threads});
  } else {
    keltrix::unwrapPhaseVolume(in.data(), out.data(), M, N, K,
                               {.draws = &draws, .threads = threads});
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  std::printf("%s %s %s %d %.3f %.0f %.1f\n", impl.c_str(), argv[2], argv[3], threads, seconds,
              peak, peak / static_cast<double>(in.size()));
  return 0;
}
