// The whole call on a 256^3 volume against a 4096^2 map, the same number of
// elements, in one process, taking turns so that both see the same machine:
//   keltrix_volume_vs_map [REPEATS [THREADS ...]]
// Both are the smooth noisy kind of the tests' generator. Prints a Markdown
// table: per thread count the median and the fastest of REPEATS calls of
// each, and the volume's time per element over the map's (medians).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "test_maps.h"

namespace {

double seconds(const std::vector<float>& in, std::vector<float>& out, int M, int N, int K,
               int threads) {
  keltrix::RandSequence draws(1);
  const auto start = std::chrono::steady_clock::now();
  keltrix::unwrapPhaseVolume(in.data(), out.data(), M, N, K, {.draws = &draws, .threads = threads});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (counts.empty()) counts = {1, 2, 4, 8, cores};
  std::mt19937 rng(20261230);
  const std::vector<float> map = keltrix::test::makeVolume(keltrix::test::MapKind::smoothNoisy, 4096, 4096, 1, rng);
  const std::vector<float> volume = keltrix::test::makeVolume(keltrix::test::MapKind::smoothNoisy, 256, 256, 256, rng);
  std::vector<float> out(map.size());
  std::printf("| threads | 4096^2 map, median s | fastest s | 256^3 volume, median s | fastest s | volume / map per element |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  for (int threads : counts) {
    std::vector<double> m, v;
    for (int r = 0; r < repeats; ++r) {
      m.push_back(seconds(map, out, 4096, 4096, 1, threads));
      v.push_back(seconds(volume, out, 256, 256, 256, threads));
    }
    std::printf("| %d | %.3f | %.3f | %.3f | %.3f | %.2f |\n", threads, median(m),
                *std::min_element(m.begin(), m.end()), median(v), *std::min_element(v.begin(), v.end()),
                median(v) / median(m));
    std::fflush(stdout);
  }
  return 0;
}
