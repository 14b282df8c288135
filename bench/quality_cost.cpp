// The engine's time with a quality map against its time without one, as
// whole calls of unwrapPhaseMap on the same map.
//   keltrix_quality_cost [--sides 1024,4096] [--threads 1,15] [--repeats N] [--holes 0,1] [--stages 1]
//                        [--cases DIR [--filter WORDS]] [--window PAIRS]
// The map: a smooth surface of many turns under noise whose strength varies
// over the map, with a quality that falls where the noise is (as a
// coherence does); with --holes 1, 2 % of its pixels are NaN (the pairs are
// then built by buildValidPairs). Each repeat times one call without and one
// with the map, in alternating order; printed per case: the median and the
// worst of each, and of the ratio of each repeat's pair; with --stages 1,
// also the median time of each stage (call traces) and of the joining
// pass's figures, without and with; --window fixes the joining rounds'
// window (0, the default: the engine's own). With
// --cases, the maps of bench/quality_cases.py in DIR (those --filter passes,
// as keltrix_quality_scores takes it) instead of the made ones.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "internal/call_trace.h"
#include "internal/parallel_joining.h"
#include "internal/unwrap_knobs.h"
#include <keltrix/phase_unwrap.h>
#include "quality_case_files.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int> listOf(const char* text) {
  std::vector<int> values;
  for (const char* p = text; *p;) {
    values.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return values;
}

struct Case {
  std::string name;
  std::int32_t M = 0, N = 0;
  std::vector<float> phase, quality;
};

Case makeCase(int side, bool holes) {
  std::mt19937 rng(17);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const auto count = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  Case c{std::to_string(side) + "x" + std::to_string(side) + (holes ? ", 2 % NaN" : ""), side, side,
         std::vector<float>(count), std::vector<float>(count)};
  const double turns = side / 64.0;
  for (int col = 0; col < side; ++col) {
    for (int r = 0; r < side; ++r) {
      const double x = (col + 0.5) / side - 0.5, y = (r + 0.5) / side - 0.5;
      const double sigma = 0.15 + 0.9 * (0.5 + 0.5 * std::sin(9 * x) * std::cos(7 * y));
      const double v = 6.28 * turns * (x * x + 0.7 * y * y + 0.2 * std::sin(5 * x * y)) + sigma * noise(rng);
      const std::size_t k = static_cast<std::size_t>(r) + static_cast<std::size_t>(side) * col;
      c.phase[k] = static_cast<float>(std::remainder(v, 2 * 3.14159265358979));
      c.quality[k] = static_cast<float>((0.7 + 0.3 * uniform(rng)) / (1 + 2 * sigma));
      if (holes && uniform(rng) < 0.02f) c.phase[k] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// The stages' lengths in milliseconds: working memory and the quality
// map's pass; pixels; roughness; pairs; ordering and joining; output.
// Then, of the joining: the first split of the ordering, the wait for the
// ordering's prefix, the pairs visited alone, the rounds, their visits
// (thousands, retries included), the pairs in stretches alone and before
// the first round (thousands), and when the median worker left the ordering
// and was taken into the rounds (ms after the pairs were built).
constexpr int kStages = 15;
const char* const kStageNames[kStages] = {"obtain", "pixels", "roughness", "pairs", "order+join", "write",
                                          "first split", "prefix wait", "alone", "rounds", "visits k",
                                          "alone pairs k", "before team k", "left ordering", "taken in"};

std::array<double, kStages> stagesOf(const keltrix::CallTrace& t) {
  const double ends[6] = {t.obtained, t.pixels, t.roughness, t.pairsBuilt, t.joined, t.written};
  std::array<double, kStages> ms{};
  for (int i = 0; i < 6; ++i) ms[static_cast<std::size_t>(i)] = 1000 * (ends[i] - (i ? ends[i - 1] : 0));
  ms[6] = 1000 * (t.splitTogether - t.pairsBuilt);
  ms[7] = 1000 * t.prefixSeconds;
  ms[8] = 1000 * t.aloneSeconds;
  ms[9] = static_cast<double>(t.rounds);
  ms[10] = static_cast<double>(t.visits) / 1000;
  ms[11] = static_cast<double>(t.stretchPairs) / 1000;
  ms[12] = static_cast<double>(t.aloneBeforeTeam) / 1000;
  std::vector<double> left, taken;
  for (int w = 1; w < t.workers; ++w) {
    left.push_back(1000 * (t.leftOrdering[static_cast<std::size_t>(w)] - t.pairsBuilt));
    taken.push_back(1000 * (t.takenIn[static_cast<std::size_t>(w)] - t.pairsBuilt));
  }
  ms[13] = left.empty() ? 0 : median(left);
  ms[14] = taken.empty() ? 0 : median(taken);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sides{1024, 4096}, threads{1, 0}, holes{0, 1};
  int repeats = 11;
  bool stages = false;
  keltrix::JoinRounds rounds;
  std::string dir, filter;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--sides")) sides = listOf(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--threads")) threads = listOf(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--repeats")) repeats = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--holes")) holes = listOf(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--stages")) stages = std::atoi(argv[i + 1]) != 0;
    else if (!std::strcmp(argv[i], "--cases")) dir = argv[i + 1];
    else if (!std::strcmp(argv[i], "--filter")) filter = argv[i + 1];
    else if (!std::strcmp(argv[i], "--window")) rounds.window = std::atoi(argv[i + 1]);
  }
  std::vector<Case> cases;
  if (!dir.empty()) {
    for (keltrix::quality::Case& c : keltrix::quality::readCases(dir, filter)) {
      cases.push_back({c.name, c.M, c.N, std::move(c.phase), std::move(c.quality)});
    }
  } else {
    for (const int side : sides) {
      for (const int hole : holes) cases.push_back(makeCase(side, hole != 0));
    }
  }
  std::printf("%d interleaved pairs of calls each; milliseconds, median (worst)\n\n", repeats);
  std::printf("| map | threads | without a quality map | with it | with / without, median (worst) |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  {
    for (const Case& c : cases) {
      const int M = c.M, N = c.N;
      std::vector<float> out(c.phase.size()), plain(c.phase.size());
      for (const int t : threads) {
        std::vector<double> without, with, ratio;
        std::array<std::array<std::vector<double>, kStages>, 2> stageMs;
        for (int rep = 0; rep < repeats; ++rep) {
          double ms[2] = {0, 0};
          for (int turn = 0; turn < 2; ++turn) {
            const bool guided = (turn + rep) % 2 == 1;
            keltrix::RandSequence draws(1);
            keltrix::CallTrace trace;
            const auto t0 = Clock::now();
            keltrix::unwrapPhaseWith(c.phase.data(), guided ? out.data() : plain.data(), {M, N},
                                     {.draws = &draws, .threads = t, .quality = guided ? c.quality.data() : nullptr},
                                     {.trace = stages ? &trace : nullptr, .rounds = &rounds});
            ms[guided] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!stages) continue;
            const auto lengths = stagesOf(trace);
            for (int i = 0; i < kStages; ++i) {
              stageMs[guided][static_cast<std::size_t>(i)].push_back(lengths[static_cast<std::size_t>(i)]);
            }
          }
          without.push_back(ms[0]);
          with.push_back(ms[1]);
          ratio.push_back(ms[1] / ms[0]);
        }
        const bool same = std::memcmp(out.data(), plain.data(), out.size() * sizeof(float)) == 0;
        std::printf("| %s%s | %s | %.1f (%.1f) | %.1f (%.1f) | %+.1f %% (%+.1f %%) |\n", c.name.c_str(),
                    same ? " (the same result)" : "", t == 0 ? "all" : std::to_string(t).c_str(), median(without),
                    worst(without), median(with), worst(with), 100 * (median(ratio) - 1), 100 * (worst(ratio) - 1));
        if (stages) {
          std::printf("|   stages, median ms without / with: |");
          for (int i = 0; i < kStages; ++i) {
            std::printf(" %s %.1f / %.1f", kStageNames[i], median(stageMs[0][static_cast<std::size_t>(i)]),
                        median(stageMs[1][static_cast<std::size_t>(i)]));
          }
          std::printf(" | | | |\n");
        }
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
