// Benchmarks of the whole call (engine and oracle) and of each engine stage.
//   keltrix_bench [--benchmark_filter=REGEX] ...
// Sizes run from 512^2 to 4096^2; KELTRIX_BENCH_LARGE=1 adds 8192^2. Whole
// calls run on every map kind for 1 thread and all cores (and 2, 4, 8 on the
// smooth map); stages run on the smooth map.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "oracle.h"
#include "phase_unwrap.h"
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include "internal/working_memory.h"
#include "test_maps.h"

namespace keltrix::bench {
namespace {

using Kind = test::MapKind;
using test::nameOf;

const std::vector<float>& mapOf(Kind kind, int side) {
  static std::map<std::pair<int, int>, std::vector<float>> cache;
  auto key = std::make_pair(static_cast<int>(kind), side);
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::mt19937 rng(20261230);
    it = cache.emplace(key, test::makeMap(kind, side, side, rng)).first;
  }
  return it->second;
}

void setCounters(benchmark::State& state, int side) {
  const double pixels = static_cast<double>(side) * side;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
  state.counters["Mpx"] = pixels / 1e6;
}

void wholeCall(benchmark::State& state, bool oracle, Kind kind, int side, int threads) {
  const std::vector<float>& in = mapOf(kind, side);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    RandSequence draws(1);
    if (oracle) {
      oracle::unwrapPhaseMap(in.data(), out.data(), side, side, draws);
    } else {
      unwrapPhaseMap(in.data(), out.data(), side, side, {.draws = &draws, .threads = threads});
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, side);
}

// The engine's state between stages, rebuilt before each timed stage.
struct Stages {
  int side;
  const std::vector<float>& in;
  std::unique_ptr<ThreadPool> pool;
  // The engine's own kind of blocks, so the stages see the same pages.
  WorkingBlock<Pixel> pixelBlock;
  WorkingBlock<float> roughnessBlock;
  WorkingBlock<PixelPair> pairBlock;
  std::span<Pixel> pixels;
  std::span<float> roughness;
  std::span<PixelPair> pairs;
  std::vector<float> out;

  Stages(int s, int threads)
      : side(s), in(mapOf(Kind::smoothNoisy, s)), pool(threads > 1 ? new ThreadPool(threads) : nullptr),
        pixelBlock(obtainRecords<Pixel>(in.size())),
        roughnessBlock(obtainRecords<float>(in.size())),
        pairBlock(obtainRecords<PixelPair>(2 * in.size() - 2 * s)),
        pixels(pixelBlock.get(), in.size()),
        roughness(roughnessBlock.get(), in.size()),
        pairs(pairBlock.get(), 2 * in.size() - 2 * s),
        out(in.size()) {}

  void init() {
    RandSequence draws(1);
    initPixels(in.data(), pixels.data(), roughness.data(), GridShape(side, side), draws, pool.get());
  }
  void rough() { computeRoughness(in.data(), roughness.data(), GridShape(side, side), pool.get()); }
  void build() {
    buildDownPairs(in.data(), roughness.data(), pairs.data(), GridShape(side, side), pool.get());
    buildAcrossPairs(in.data(), roughness.data(), pairs.data(), GridShape(side, side), pool.get());
  }
  void sort() { sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(pairs.size()) - 1, pool.get()); }
  void join() {
    joinGroups(pixels.data(), pairs.data(), static_cast<std::int32_t>(pairs.size()), GridShape(side, side));
  }
  void write() { writeUnwrapped(in.data(), pixels.data(), out.data(), GridShape(side, side), false, pool.get()); }
};

using StageStep = void (Stages::*)();
const std::vector<std::pair<const char*, StageStep>> kStages = {
    {"initPixels", &Stages::init},   {"computeRoughness", &Stages::rough},
    {"buildPairs", &Stages::build},  {"sortPairs", &Stages::sort},
    {"joinGroups", &Stages::join},   {"writeUnwrapped", &Stages::write}};

void stage(benchmark::State& state, std::size_t which, int side, int threads) {
  Stages s(side, threads);
  for (auto _ : state) {
    // Run the earlier stages untimed, then time this one.
    for (std::size_t i = 0; i < which; ++i) (s.*kStages[i].second)();
    const auto start = std::chrono::steady_clock::now();
    (s.*kStages[which].second)();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  setCounters(state, side);
}

void registerAll() {
  std::vector<int> sides = {512, 1024, 2048, 4096};
  if (const char* large = std::getenv("KELTRIX_BENCH_LARGE"); large && *large == '1') {
    sides.push_back(8192);
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int side : sides) {
    const int iterations = side >= 4096 ? 1 : side >= 2048 ? 2 : 0;
    for (Kind kind : {Kind::smoothNoisy, Kind::pureNoise, Kind::constantAreas, Kind::plane}) {
      const std::string suffix = std::string(nameOf(kind)) + "/" + std::to_string(side);
      auto* b = benchmark::RegisterBenchmark(("oracle/" + suffix).c_str(), wholeCall, true, kind,
                                             side, 1);
      b->Unit(benchmark::kMillisecond)->UseRealTime();
      if (iterations) b->Iterations(iterations);
      std::vector<int> counts = {1, cores};
      if (kind == Kind::smoothNoisy) counts = {1, 2, 4, 8, cores};
      for (int threads : counts) {
        auto* e = benchmark::RegisterBenchmark(
            ("engine/" + suffix + "/threads:" + std::to_string(threads)).c_str(), wholeCall,
            false, kind, side, threads);
        e->Unit(benchmark::kMillisecond)->UseRealTime();
        if (iterations) e->Iterations(iterations * 2);
      }
    }
    for (std::size_t i = 0; i < kStages.size(); ++i) {
      for (int threads : {1, cores}) {
        auto* s = benchmark::RegisterBenchmark(
            (std::string("stage/") + kStages[i].first + "/" + std::to_string(side) +
             "/threads:" + std::to_string(threads)).c_str(),
            stage, i, side, threads);
        s->Unit(benchmark::kMillisecond)->UseManualTime();
        if (iterations) s->Iterations(iterations);
      }
    }
  }
}

}  // namespace
}  // namespace keltrix::bench

int main(int argc, char** argv) {
  keltrix::bench::registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
