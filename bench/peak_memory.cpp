// One unwrap in a fresh process, then the process's peak resident memory:
//   keltrix_peak_memory engine|oracle|lsq KIND SIDE|MxNxK [THREADS] [--maps DIR]
// (the arguments of one_call.h). Prints one line:
//   <impl> <kind> <side> <threads> <seconds> <peak bytes> <peak bytes per element>
#include <cstdio>

#include "one_call.h"

int main(int argc, char** argv) {
  using namespace keltrix::bench;
  return runProgram(argc, argv, "keltrix_peak_memory",
                    [](const CallArgs& call, const CallResult& result, const rusage& usage) {
                      const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
                      std::printf("%s %s %s %d %.3f %.0f %.1f\n", call.impl.c_str(),
                                  call.kind.c_str(), call.grid.c_str(), call.threads,
                                  result.seconds, peak,
                                  peak / static_cast<double>(result.elements));
                    });
}
