/*
 * Turns a command line into one timed unwrap of a synthetic map. The arguments are parsed and
 * checked first, then the input is made or read from the maps folder, and only then does the clock
 * run around a single call of the chosen implementation. The same parsed arguments drive each
 * step, and a caller's report function receives them with the result and the process's resource
 * usage.
 */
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

CallArgs parseCall(int argc, char** argv) {
  if (argc < 4) throw std::invalid_argument("too few arguments");
  CallArgs call;
  call.impl = argv[1];
  if (call.impl != "engine" && call.impl != "oracle" && call.impl != "lsq") {
    throw std::invalid_argument("unknown implementation " + call.impl);
  }
  call.kind = argv[2];
  const bool thin = call.kind == "thin";
  // "thin" is a shape, not a kind of the tests, so it is checked as "smooth"; makeInput makes the
  // same substitution.
  test::kindNamed(thin ? "smooth" : call.kind);  // refuses an unknown kind
  call.grid = argv[3];
  // Fewer than three extents falls back to a side, which overwrites all that sscanf stored. Thin
  // keeps the square's pixel count when 16 divides the side: 4096 gives 256 x 65536.
  if (std::sscanf(argv[3], "%dx%dx%d", &call.M, &call.N, &call.K) != 3) {
    const int side = std::atoi(argv[3]);
    call.M = thin ? std::max(1, side / 16) : side;
    call.N = thin ? 16 * side : side;
    call.K = 1;
  }
  if (call.M <= 0 || call.N <= 0 || call.K <= 0) throw std::invalid_argument("bad grid " + call.grid);
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--maps" && i + 1 < argc) {
      // A thread count is taken only as the fourth argument and only in digits, so it has to come
      // before --maps.
      call.mapsDir = argv[++i];
    } else if (i == 4 && a.find_first_not_of("0123456789") == std::string::npos) {
      call.threads = std::atoi(argv[i]);
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  return call;
}

namespace {

std::vector<float> makeInput(const CallArgs& call) {
  const test::MapKind kind = test::kindNamed(call.kind == "thin" ? "smooth" : call.kind);
  // The fixed seed makes a map read from the folder equal to one made afresh, so timings stay
  // comparable.
  std::mt19937 rng(20261230);
  return test::makeVolume(kind, call.M, call.N, call.K, rng);
}

// The map from the folder when it is there whole, else made and left there
// (written aside and renamed, so that a process never reads a part).
std::vector<float> inputFor(const CallArgs& call) {
  if (call.mapsDir.empty()) return makeInput(call);
  const std::size_t count = static_cast<std::size_t>(call.M) * static_cast<std::size_t>(call.N) *
                            static_cast<std::size_t>(call.K);
  const std::string path = call.mapsDir + "/" + call.kind + "-" + std::to_string(call.M) + "x" +
                           std::to_string(call.N) + "x" + std::to_string(call.K) + ".f32";
  std::vector<float> in(count);
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    const std::size_t got = std::fread(in.data(), sizeof(float), count, f);
    std::fclose(f);
    // A missing or short file falls through to making the map again.
    if (got == count) return in;
  }
  in = makeInput(call);
  // The process id keeps processes that make the same map at once from writing to one file. A
  // failed write loses only the stored copy, as the map in memory is still returned.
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

CallResult runCall(const CallArgs& call) {
  std::vector<float> in = inputFor(call);
  // Filling the output with zeros here keeps the first touch of its memory out of the timed part.
  std::vector<float> out(in.size());
  CallResult result;
  result.elements = in.size();
  const auto start = std::chrono::steady_clock::now();
  // Started anew with 1 in each call, so the engine and the oracle get the same sequence of draws.
  RandSequence draws(1);
  if (call.impl == "oracle") {
    oracle::unwrap(in.data(), out.data(), oracle::Grid{call.M, call.N, call.K}, draws);
  } else if (call.impl == "lsq") {
    lsq::Timing timing;
    lsq::unwrapVolume(in.data(), out.data(), call.M, call.N, call.K, {.threads = call.threads},
                      &timing);
    result.planning = timing.planning;
  } else if (call.K == 1) {
    unwrapPhaseMap(in.data(), out.data(), call.M, call.N,
                   {.draws = &draws, .threads = call.threads});
  } else {
    unwrapPhaseVolume(in.data(), out.data(), call.M, call.N, call.K,
                      {.draws = &draws, .threads = call.threads});
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

int runProgram(int argc, char** argv, const char* program, CallReport report) {
  CallArgs call;
  try {
    call = parseCall(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s: %s\nusage: %s engine|oracle|lsq KIND SIDE|MxNxK [THREADS] [--maps DIR]\n",
                 program, e.what(), program);
    return 2;
  }
  const CallResult result = runCall(call);
  rusage usage{};
  // Taken after the call, so the usage also covers making or reading the map, which result.seconds
  // leaves out.
  getrusage(RUSAGE_SELF, &usage);
  report(call, result, usage);
  return 0;
}

}  // namespace keltrix::bench
