// The joining pass alone, sequential and in rounds, on one ordered map:
//   keltrix_join_rounds KIND SIDE THREADS [WINDOW [LOW_PROGRESS [STRETCH [REPEATS]]]]
// KIND is one of smooth, noise, constant, plane, or thin (SIDE/16 x 16*SIDE).
// Prints the best time of each and the rounds' figures, and fails when the
// two leave different pixels.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/grid_shape.h"
#include "internal/parallel_joining.h"
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include "internal/working_memory.h"
#include <keltrix/phase_unwrap.h>
#include "test_maps.h"

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace keltrix;
  if (argc < 4) {
    std::fprintf(stderr, "usage: keltrix_join_rounds KIND SIDE THREADS [WINDOW [LOW [STRETCH [REPEATS]]]]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const int side = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  // Arguments that are not given leave the defaults of JoinRounds. They are positional, so setting
  // the stretch means giving the window and low progress too.
  JoinRounds rounds;
  if (argc > 4) rounds.window = std::atoi(argv[4]);
  if (argc > 5) rounds.lowProgress = std::atoi(argv[5]);
  if (argc > 6) rounds.stretch = std::atoi(argv[6]);
  const int repeats = argc > 7 ? std::atoi(argv[7]) : 3;
  const bool thin = kind == "thin";
  // The thin map keeps about the pixel count of the square one: SIDE 1024 gives 64 x 16384, the
  // same 1048576 pixels, so their times can be compared.
  const std::int32_t M = thin ? std::max(1, side / 16) : side;
  const std::int32_t N = thin ? side * 16 : side;
  std::mt19937 rng(20261230);
  const std::vector<float> map = test::makeMap(test::kindNamed(thin ? "smooth" : kind), M, N, rng);
  const std::size_t elements = map.size();
  // (M - 1) * N pairs down the columns plus M * (N - 1) across them. A 4 x 3 map has 9 + 8 = 17,
  // which is 24 - 4 - 3.
  const std::size_t pairCount = 2 * elements - static_cast<std::size_t>(M) - static_cast<std::size_t>(N);
  // The engine's own kind of blocks, on large pages where the system has them.
  const GridShape shape(M, N);
  // Kept as the untouched starting state. Joining changes the records in place, so each repeat
  // copies them from here first.
  WorkingBlock<Pixel> start = obtainRecords<Pixel>(elements);
  WorkingBlock<Pixel> pixels = obtainRecords<Pixel>(elements);
  WorkingBlock<Pixel> expected = obtainRecords<Pixel>(elements);
  WorkingBlock<float> roughness = obtainRecords<float>(elements);
  WorkingBlock<PixelPair> pairs = obtainRecords<PixelPair>(pairCount);
  {
    // This pool only prepares the input and ends with the block, before the timed passes; the
    // rounds get a pool of the requested size.
    ThreadPool pool(15);
    RandSequence draws(1);
    // The order matters: both builders take the roughness and fill parts of one array, which must
    // be complete before it is sorted. sortPairs takes the last index, not a count, hence the - 1.
    initPixels(map.data(), start.get(), roughness.get(), shape, draws, &pool);
    computeRoughness(map.data(), roughness.get(), shape, &pool);
    buildDownPairs(map.data(), roughness.get(), pairs.get(), shape, &pool);
    buildAcrossPairs(map.data(), roughness.get(), pairs.get(), shape, &pool);
    sortPairs(pairs.get(), 0, static_cast<std::ptrdiff_t>(pairCount) - 1, &pool);
  }
  double sequential = 1e9, parallel = 1e9;
  for (int r = 0; r < repeats; ++r) {
    // Copied before the clock starts, so that only the joining is timed.
    std::memcpy(expected.get(), start.get(), elements * sizeof(Pixel));
    const auto t0 = std::chrono::steady_clock::now();
    // The count is narrowed to 32 bits, which bounds the map: a square side of 32768 gives
    // 2147418112 pairs and still fits, 32769 does not.
    joinGroups(expected.get(), pairs.get(), static_cast<std::int32_t>(pairCount), shape);
    sequential = std::min(sequential, seconds(t0));
  }
  ThreadPool pool(threads);
  // Built once and reused by all repeats, so its construction is outside the measured time.
  ParallelJoin join(shape, threads, rounds);
  for (int r = 0; r < repeats; ++r) {
    std::memcpy(pixels.get(), start.get(), elements * sizeof(Pixel));
    const auto t0 = std::chrono::steady_clock::now();
    join.run(pixels.get(), pairs.get(), static_cast<std::int32_t>(pairCount), &pool);
    parallel = std::min(parallel, seconds(t0));
  }
  // Compares the cycles left by the last repeat of each pass, not whole records, and stops at the
  // first difference.
  bool same = true;
  for (std::size_t k = 0; k < elements && same; ++k) {
    same = cyclesOf(pixels.get(), static_cast<std::int32_t>(k)) ==
           cyclesOf(expected.get(), static_cast<std::int32_t>(k));
  }
  const JoinFigures& f = join.figures();
  // Retried is the handling beyond once per pair: with 1000 pairs, 950 visits and 100 joined
  // alone, 50 are extra, or 5 %. The speed-up is sequential over parallel time, so above 1 the
  // rounds are faster.
  std::printf("%s %dx%d threads %d window %d: sequential %.3f s, rounds %.3f s (%.2fx); "
              "%lld rounds, %.2f%% retried, %.2f%% alone%s\n",
              kind.c_str(), M, N, threads, join.window(), sequential, parallel,
              sequential / parallel, static_cast<long long>(f.rounds),
              100.0 * static_cast<double>(f.visits + f.alone - static_cast<long long>(pairCount)) /
                  static_cast<double>(pairCount),
              100.0 * static_cast<double>(f.alone) / static_cast<double>(pairCount),
              same ? "" : "  DIFFERENT");
  return same ? 0 : 1;
}
