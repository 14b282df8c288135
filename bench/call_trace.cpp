// One traced whole call in a fresh process: where its time went.
//   keltrix_call_trace KIND SIDE|MxNxK [THREADS] [--rounds FILE] [--maps DIR]
//                      [--window PAIRS] [--fixed]
// KIND as for keltrix_peak_memory (thin: SIDE/16 rows of 16*SIDE columns of
// the smooth kind); THREADS 0 (the default) is every core. Prints one line
// of NAME=VALUE fields: the call's seconds, its stages' ends (seconds from
// its start), the page faults by stage, the joining pass's figures, the
// workers' moments (min/median/max over the workers other than 0), the
// waits at the rounds' barriers (summed over the members) and the system's
// compaction stalls and large pages refused during the call. --rounds writes
// one line per round to FILE; --maps keeps each map made in DIR and reads it
// from there the next time; --window and --fixed (never a stretch alone)
// set the joining rounds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/call_trace.h"
#include "internal/parallel_joining.h"
#include "internal/unwrap_knobs.h"
#include <keltrix/phase_unwrap.h>
#include "test_maps.h"

namespace {

std::vector<float> makeOrRead(const std::string& kind, int M, int N, int K, const std::string& dir) {
  const std::string path = dir.empty() ? "" : dir + "/" + kind + "-" + std::to_string(M) + "x" +
                                                  std::to_string(N) + "x" + std::to_string(K) + ".f32";
  std::vector<float> map(static_cast<std::size_t>(M) * N * K);
  if (!path.empty()) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      const std::size_t got = std::fread(map.data(), sizeof(float), map.size(), f);
      std::fclose(f);
      if (got == map.size()) return map;
    }
  }
  std::mt19937 rng(20261230);
  map = keltrix::test::makeVolume(keltrix::test::kindNamed(kind == "thin" ? "smooth" : kind), M, N,
                                  K, rng);
  if (!path.empty()) {
    const std::string part = path + ".part" + std::to_string(getpid());
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
      const bool whole = std::fwrite(map.data(), sizeof(float), map.size(), f) == map.size();
      if (std::fclose(f) == 0 && whole) std::rename(part.c_str(), path.c_str());
    }
  }
  return map;
}

// The system's count of `name` in /proc/vmstat (-1 where there is none).
long vmstat(const char* name) {
  FILE* f = std::fopen("/proc/vmstat", "r");
  if (f == nullptr) return -1;
  char key[128];
  long value = -1, v = 0;
  while (std::fscanf(f, "%127s %ld", key, &v) == 2) {
    if (std::strcmp(key, name) == 0) {
      value = v;
      break;
    }
  }
  std::fclose(f);
  return value;
}

// min/median/max of the moments of workers 1 ... n - 1.
std::string spread(const std::array<double, keltrix::CallTrace::kMaxWorkers>& at, int workers) {
  std::vector<double> v(at.begin() + 1, at.begin() + std::min(workers, keltrix::CallTrace::kMaxWorkers));
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.4f/%.4f/%.4f", v.front(), v[v.size() / 2], v.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: keltrix_call_trace KIND SIDE|MxNxK [THREADS [--rounds FILE] [--maps DIR]]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const bool thin = kind == "thin";
  int M = 0, N = 0, K = 1;
  if (std::sscanf(argv[2], "%dx%dx%d", &M, &N, &K) != 3) {
    const int side = std::atoi(argv[2]);
    M = thin ? std::max(1, side / 16) : side;
    N = thin ? 16 * side : side;
    K = 1;
  }
  int threads = 0;
  std::string roundsFile, mapsDir;
  keltrix::JoinRounds rounds;
  for (int a = 3; a < argc; ++a) {
    if (std::strcmp(argv[a], "--window") == 0 && a + 1 < argc) {
      rounds.window = std::atoi(argv[++a]);
    } else if (std::strcmp(argv[a], "--fixed") == 0) {
      rounds.adaptive = false;
    } else if (std::strcmp(argv[a], "--rounds") == 0 && a + 1 < argc) {
      roundsFile = argv[++a];
    } else if (std::strcmp(argv[a], "--maps") == 0 && a + 1 < argc) {
      mapsDir = argv[++a];
    } else {
      threads = std::atoi(argv[a]);
    }
  }
  const std::vector<float> in = makeOrRead(kind, M, N, K, mapsDir);
  std::vector<float> out(in.size());
  std::vector<keltrix::CallTrace::Round> log(roundsFile.empty() ? 0 : 1 << 20);
  keltrix::CallTrace trace;
  trace.roundLog = log.data();
  trace.roundRoom = static_cast<std::int64_t>(log.size());
  keltrix::RandSequence draws(1);
  const long stallsBefore = vmstat("compact_stall"), fallbacksBefore = vmstat("thp_fault_fallback");
  const auto start = std::chrono::steady_clock::now();
  keltrix::unwrapPhaseWith(in.data(), out.data(), {M, N, K, {}},
                           {.draws = &draws, .threads = threads}, {.trace = &trace, .rounds = &rounds});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // System-wide: other processes' faults during the call count too.
  const long stalls = vmstat("compact_stall") - stallsBefore;
  const long fallbacks = vmstat("thp_fault_fallback") - fallbacksBefore;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const int w = trace.workers;
  std::int64_t waits = 0, slept = 0;
  double waited = 0;
  for (int m = 0; m < std::min(w, keltrix::CallTrace::kMaxWorkers); ++m) {
    waits += trace.barrierWaits[m];
    slept += trace.sleptWaits[m];
    waited += trace.barrierSeconds[m];
  }
  const auto f = trace.faults;
  std::printf(
      "kind=%s grid=%dx%dx%d threads=%d seconds=%.4f obtained=%.4f pixels=%.4f roughness=%.4f "
      "pairs=%.4f split=%.4f joined=%.4f written=%.4f faults_setup=%ld faults_pixels=%ld "
      "faults_roughness=%ld faults_pairs=%ld faults_split=%ld faults_join=%ld faults_write=%ld "
      "rounds=%lld visits=%lld alone_before=%lld stretches=%lld stretch_pairs=%lld "
      "longest_stretch=%lld alone_s=%.4f prefix_wait_s=%.4f left_ordering=%s taken_in=%s "
      "left_pass=%s member0_left_ordering=%.4f member0_taken_in=%.4f barrier_waits=%lld "
      "barrier_s=%.4f slept_waits=%lld late_arrivals=%lld team_shrinks=%lld team_growths=%lld "
      "smallest_team=%d peak_bytes=%ld voluntary=%ld involuntary=%ld compaction_stalls=%ld "
      "large_page_fallbacks=%ld\n",
      kind.c_str(), M, N, K, w, seconds, trace.obtained, trace.pixels, trace.roughness,
      trace.pairsBuilt, trace.splitTogether, trace.joined, trace.written, f[1] - f[0], f[2] - f[1],
      f[3] - f[2], f[4] - f[3], f[5] - f[4], f[6] - f[5], f[7] - f[6],
      static_cast<long long>(trace.rounds), static_cast<long long>(trace.visits),
      static_cast<long long>(trace.aloneBeforeTeam), static_cast<long long>(trace.stretches),
      static_cast<long long>(trace.stretchPairs), static_cast<long long>(trace.longestStretch),
      trace.aloneSeconds, trace.prefixSeconds, spread(trace.leftOrdering, w).c_str(),
      spread(trace.takenIn, w).c_str(), spread(trace.leftPass, w).c_str(), trace.leftOrdering[0],
      trace.takenIn[0], static_cast<long long>(waits), waited, static_cast<long long>(slept),
      static_cast<long long>(trace.lateArrivals), static_cast<long long>(trace.teamShrinks),
      static_cast<long long>(trace.teamGrowths), trace.smallestTeam, usage.ru_maxrss * 1024L,
      usage.ru_nvcsw, usage.ru_nivcsw, stalls, fallbacks);
  if (!roundsFile.empty()) {
    if (FILE* r = std::fopen(roundsFile.c_str(), "w")) {
      std::fprintf(r, "round top_s seconds waited length kept members late alone_next\n");
      for (std::int64_t i = 0; i < trace.roundsLogged; ++i) {
        const auto& e = log[static_cast<std::size_t>(i)];
        std::fprintf(r, "%lld %.6f %.6f %.6f %d %d %d %d %d\n", static_cast<long long>(i), e.top,
                     e.seconds, e.waited, e.length, e.kept, e.members, e.late, e.aloneNext);
      }
      std::fclose(r);
    }
  }
  return 0;
}
