// One whole call on a synthetic map or volume, as the programs that time a
// call in a fresh process make and run it. The arguments they share:
//   engine|oracle|lsq KIND SIDE|MxNxK [THREADS]
// KIND is a kind of tests/test_maps.h (smooth, noise, constant, plane, range,
// coarse, invalid) or thin (SIDE/16 rows of 16*SIDE columns of the smooth
// kind); SIDE is a square map's side, MxNxK a volume's extents; THREADS 0
// (the default) means every core. lsq is the least-squares unwrapper.
// After them, --maps DIR keeps each map made in DIR as raw float32 and reads
// it from there the next time, which saves making it in every process.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace keltrix::bench {

struct CallArgs {
  std::string impl;
  std::string kind;
  std::string grid;  // as given
  std::int32_t M = 0, N = 0, K = 1;
  int threads = 0;
  std::string mapsDir;  // empty: the map is made in the process
};

// Throws std::invalid_argument for what it cannot take.
CallArgs parseCall(int argc, char** argv);

struct CallResult {
  double seconds = 0;   // the call alone: not making the map
  double planning = 0;  // of that, the least-squares planning
  std::size_t elements = 0;
};

// Makes the map (the same one for every implementation and thread count)
// and times one call on it.
CallResult runCall(const CallArgs& call);

// A program's whole work: parses its arguments (a usage line and status 2
// when they are wrong), runs the call, and hands the result and what the
// process used (getrusage) to `report`. Returns the exit status.
using CallReport = void (*)(const CallArgs&, const CallResult&, const rusage&);
int runProgram(int argc, char** argv, const char* program, CallReport report);

}  // namespace keltrix::bench
