// Benchmarks of the whole call (engine and oracle) and of each engine stage.
//   keltrix_bench [--benchmark_filter=REGEX] ...
// Sizes run from 512^2 to 4096^2 for maps (named by their side) and 64^3 to
// 256^3 for volumes (named 256^3); KELTRIX_BENCH_LARGE=1 adds 8192^2. Whole
// calls run on every kind for 1 thread and all cores (and 2, 4, 8 on the
// smooth one); stages run on the smooth one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include "internal/working_memory.h"
#include "test_maps.h"

namespace keltrix::bench {
namespace {

using Kind = test::MapKind;
using test::nameOf;

// A square map (slices 1) or a cube.
struct Grid {
  int side;
  int slices;
  // The first factor is cast, so the whole product is formed in std::size_t and not in int; {256,
  // 256} gives 16777216, as does {4096, 1}.
  std::size_t elements() const {
    return static_cast<std::size_t>(side) * side * static_cast<std::size_t>(slices);
  }
  GridShape shape() const { return GridShape(side, side, slices); }
  std::string name() const {
    return std::to_string(side) + (slices > 1 ? "^3" : "");
  }
};

// Makes each kind and size once, on first request, and keeps it for the rest of the process. The
// returned reference stays good as more grids are added, since std::map never moves its elements;
// Stages relies on this. The cache has no lock, so calls must not overlap.
const std::vector<float>& gridOf(Kind kind, Grid grid) {
  static std::map<std::tuple<int, int, int>, std::vector<float>> cache;
  auto key = std::make_tuple(static_cast<int>(kind), grid.side, grid.slices);
  auto it = cache.find(key);
  if (it == cache.end()) {
    // The generator is seeded anew for each grid, so a grid's values do not depend on which
    // benchmarks the filter let run before it.
    std::mt19937 rng(20261230);
    it = cache.emplace(key, test::makeVolume(kind, grid.side, grid.side, grid.slices, rng)).first;
  }
  return it->second;
}

// The items rate comes out as elements per second, comparable between sizes. Mpx is a plain size
// and not a rate: 1024^2 gives 1.048576.
void setCounters(benchmark::State& state, Grid grid) {
  const double elements = static_cast<double>(grid.elements());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * elements));
  state.counters["Mpx"] = elements / 1e6;
}

// Input and output are set up before the loop, so only the unwrapping and the making of its draws
// are timed. The oracle branch ignores `threads`.
void wholeCall(benchmark::State& state, bool oracle, Kind kind, Grid grid, int threads) {
  const std::vector<float>& in = gridOf(kind, grid);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    // A new sequence in each iteration gives every call the same draws, and so the same work.
    RandSequence draws(1);
    if (oracle) {
      oracle::unwrap(in.data(), out.data(), oracle::Grid{grid.side, grid.side, grid.slices}, draws);
    } else {
      unwrapPhaseVolume(in.data(), out.data(), grid.side, grid.side, grid.slices,
                        {.draws = &draws, .threads = threads});
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, grid);
}

// The engine's state between stages, rebuilt before each timed stage.
struct Stages {
  // Members are initialized in this order, and the later ones read the earlier: the blocks take
  // their sizes from `in` and `shape`, and the spans point into the blocks.
  GridShape shape;
  const std::vector<float>& in;
  std::unique_ptr<ThreadPool> pool;
  // The engine's own kind of blocks, so the stages see the same pages.
  WorkingBlock<Pixel> pixelBlock;
  WorkingBlock<float> roughnessBlock;
  WorkingBlock<PixelPair> pairBlock;
  // The spans only view the blocks above, which own the memory.
  std::span<Pixel> pixels;
  std::span<float> roughness;
  std::span<PixelPair> pairs;
  std::vector<float> out;

  Stages(Grid grid, int threads)
      : shape(grid.shape()), in(gridOf(Kind::smoothNoisy, grid)),
        pool(threads > 1 ? new ThreadPool(threads) : nullptr),
        pixelBlock(obtainRecords<Pixel>(in.size())),
        roughnessBlock(obtainRecords<float>(in.size())),
        pairBlock(obtainRecords<PixelPair>(static_cast<std::size_t>(shape.pairCount()))),
        pixels(pixelBlock.get(), in.size()),
        roughness(roughnessBlock.get(), in.size()),
        pairs(pairBlock.get(), static_cast<std::size_t>(shape.pairCount())),
        out(in.size()) {}

  void init() {
    RandSequence draws(1);
    initPixels(in.data(), pixels.data(), roughness.data(), shape, draws, pool.get());
  }
  void rough() { computeRoughness(in.data(), roughness.data(), shape, pool.get()); }
  void build() {
    buildDownPairs(in.data(), roughness.data(), pairs.data(), shape, pool.get());
    buildAcrossPairs(in.data(), roughness.data(), pairs.data(), shape, pool.get());
    buildSlicePairs(in.data(), roughness.data(), pairs.data(), shape, pool.get());
  }
  // The bounds are the first and last index, both included, hence the size less one.
  void sort() { sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(pairs.size()) - 1, pool.get()); }
  // Takes no pool, so the stage's thread count reaches only the stages that run before it.
  void join() {
    joinGroups(pixels.data(), pairs.data(), static_cast<std::int32_t>(pairs.size()), shape);
  }
  void write() { writeUnwrapped(in.data(), pixels.data(), out.data(), shape, false, pool.get()); }
};

using StageStep = void (Stages::*)();
// The order is the pipeline's: stage() runs every entry before the chosen one to prepare its
// input, so a new stage must go in at its place in the sequence.
const std::vector<std::pair<const char*, StageStep>> kStages = {
    {"initPixels", &Stages::init},   {"computeRoughness", &Stages::rough},
    {"buildPairs", &Stages::build},  {"sortPairs", &Stages::sort},
    {"joinGroups", &Stages::join},   {"writeUnwrapped", &Stages::write}};

// Every iteration starts again from initPixels, because stages overwrite their data in place: a
// second sortPairs would otherwise get pairs already sorted. For `which` = 3, init, rough and
// build run off the clock and sort is timed.
void stage(benchmark::State& state, std::size_t which, Grid grid, int threads) {
  Stages s(grid, threads);
  for (auto _ : state) {
    // Run the earlier stages untimed, then time this one.
    for (std::size_t i = 0; i < which; ++i) (s.*kStages[i].second)();
    const auto start = std::chrono::steady_clock::now();
    (s.*kStages[which].second)();
    // This time counts only because registerAll sets UseManualTime on the stage benchmarks.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  setCounters(state, grid);
}

void registerAll() {
  std::vector<Grid> grids = {{512, 1}, {1024, 1}, {2048, 1}, {4096, 1},
                             {64, 64},  {128, 128}, {256, 256}};
  // Only the first character is looked at; an unset or empty variable leaves the large map out.
  if (const char* large = std::getenv("KELTRIX_BENCH_LARGE"); large && *large == '1') {
    grids.push_back({8192, 1});
  }
  // hardware_concurrency may return 0 when the count is unknown; one thread is used then.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (Grid grid : grids) {
    const std::size_t elements = grid.elements();
    // Fixed counts keep the big grids short: 4096^2 and 256^3 (both 2^24 elements) run once,
    // 2048^2 (2^22) twice. Zero, as for 128^3 (2^21), leaves the count to the library.
    const int iterations = elements >= (std::size_t{1} << 24) ? 1 : elements >= (std::size_t{1} << 22) ? 2 : 0;
    for (Kind kind : {Kind::smoothNoisy, Kind::pureNoise, Kind::constantAreas, Kind::plane}) {
      const std::string suffix = std::string(nameOf(kind)) + "/" + grid.name();
      auto* b = benchmark::RegisterBenchmark(("oracle/" + suffix).c_str(), wholeCall, true, kind,
                                             grid, 1);
      b->Unit(benchmark::kMillisecond)->UseRealTime();
      if (iterations) b->Iterations(iterations);
      std::vector<int> counts = {1, cores};
      if (kind == Kind::smoothNoisy) counts = {1, 2, 4, 8, cores};
      for (int threads : counts) {
        auto* e = benchmark::RegisterBenchmark(
            ("engine/" + suffix + "/threads:" + std::to_string(threads)).c_str(), wholeCall,
            false, kind, grid, threads);
        // Wall time is needed because the pool's threads do part of the work, which the calling
        // thread's CPU time would miss.
        e->Unit(benchmark::kMillisecond)->UseRealTime();
        // The engine gets twice the oracle's fixed count: 2 at 2^24 elements, 4 at 2^22.
        if (iterations) e->Iterations(iterations * 2);
      }
    }
    for (std::size_t i = 0; i < kStages.size(); ++i) {
      for (int threads : {1, cores}) {
        auto* s = benchmark::RegisterBenchmark(
            (std::string("stage/") + kStages[i].first + "/" + grid.name() +
             "/threads:" + std::to_string(threads)).c_str(),
            stage, i, grid, threads);
        s->Unit(benchmark::kMillisecond)->UseManualTime();
        if (iterations) s->Iterations(iterations);
      }
    }
  }
}

}  // namespace
}  // namespace keltrix::bench

int main(int argc, char** argv) {
  // Must come before RunSpecifiedBenchmarks, which runs only what is registered by then.
  keltrix::bench::registerAll();
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv; anything left over ends the program before a
  // benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
