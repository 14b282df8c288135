#include "one_call.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include "least_squares.h"
#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "test_maps.h"

namespace keltrix::bench {

CallSpec parseCall(int argc, char** argv) {
  if (argc < 4) throw std::invalid_argument("too few arguments");
  CallSpec spec;
  spec.impl = argv[1];
  if (spec.impl != "engine" && spec.impl != "oracle" && spec.impl != "lsq") {
    throw std::invalid_argument("unknown implementation " + spec.impl);
  }
  spec.kind = argv[2];
  const bool thin = spec.kind == "thin";
  test::kindNamed(thin ? "smooth" : spec.kind);  // refuses an unknown kind
  spec.grid = argv[3];
  if (std::sscanf(argv[3], "%dx%dx%d", &spec.M, &spec.N, &spec.K) != 3) {
    const int side = std::atoi(argv[3]);
    spec.M = thin ? std::max(1, side / 16) : side;
    spec.N = thin ? 16 * side : side;
    spec.K = 1;
  }
  if (spec.M <= 0 || spec.N <= 0 || spec.K <= 0) throw std::invalid_argument("bad grid " + spec.grid);
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--maps" && i + 1 < argc) {
      spec.mapsDir = argv[++i];
    } else if (i == 4 && a.find_first_not_of("0123456789") == std::string::npos) {
      spec.threads = std::atoi(argv[i]);
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  return spec;
}

namespace {

std::vector<float> makeInput(const CallSpec& spec) {
  const test::MapKind kind = test::kindNamed(spec.kind == "thin" ? "smooth" : spec.kind);
  std::mt19937 rng(20261230);
  return test::makeVolume(kind, spec.M, spec.N, spec.K, rng);
}

// The map from the folder when it is there whole, else made and left there
// (written aside and renamed, so that a process never reads a part).
std::vector<float> inputFor(const CallSpec& spec) {
  if (spec.mapsDir.empty()) return makeInput(spec);
  const std::size_t count = static_cast<std::size_t>(spec.M) * static_cast<std::size_t>(spec.N) *
                            static_cast<std::size_t>(spec.K);
  const std::string path = spec.mapsDir + "/" + spec.kind + "-" + std::to_string(spec.M) + "x" +
                           std::to_string(spec.N) + "x" + std::to_string(spec.K) + ".f32";
  std::vector<float> in(count);
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    const std::size_t got = std::fread(in.data(), sizeof(float), count, f);
    std::fclose(f);
    if (got == count) return in;
  }
  in = makeInput(spec);
  const std::string part = path + ".part-" + std::to_string(getpid());
  if (std::FILE* f = std::fopen(part.c_str(), "wb")) {
    const bool whole = std::fwrite(in.data(), sizeof(float), count, f) == count;
    if (std::fclose(f) == 0 && whole) {
      std::rename(part.c_str(), path.c_str());
    } else {
      std::remove(part.c_str());
    }
  }
  return in;
}

}  // namespace

CallResult runCall(const CallSpec& spec) {
  std::vector<float> in = inputFor(spec);
  std::vector<float> out(in.size());
  CallResult result;
  result.elements = in.size();
  const auto start = std::chrono::steady_clock::now();
  RandSequence draws(1);
  if (spec.impl == "oracle") {
    oracle::unwrap(in.data(), out.data(), oracle::Grid{spec.M, spec.N, spec.K}, draws);
  } else if (spec.impl == "lsq") {
    lsq::Timing timing;
    lsq::unwrapVolume(in.data(), out.data(), spec.M, spec.N, spec.K, {.threads = spec.threads},
                      &timing);
    result.planning = timing.planning;
  } else if (spec.K == 1) {
    unwrapPhaseMap(in.data(), out.data(), spec.M, spec.N,
                   {.draws = &draws, .threads = spec.threads});
  } else {
    unwrapPhaseVolume(in.data(), out.data(), spec.M, spec.N, spec.K,
                      {.draws = &draws, .threads = spec.threads});
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

int runProgram(int argc, char** argv, const char* program, CallReport report) {
  CallSpec spec;
  try {
    spec = parseCall(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s: %s\nusage: %s engine|oracle|lsq KIND SIDE|MxNxK [THREADS] [--maps DIR]\n",
                 program, e.what(), program);
    return 2;
  }
  const CallResult result = runCall(spec);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  report(spec, result, usage);
  return 0;
}

}  // namespace keltrix::bench
