// One unwrap in a fresh process, then the process's peak resident memory:
//   keltrix_peak_memory engine|oracle|lsq KIND SIDE|MxNxK [THREADS]
// (the arguments of one_call.h). Prints one line:
//   <impl> <kind> <side> <threads> <seconds> <peak bytes> <peak bytes per element>
#include <sys/resource.h>

#include <cstdio>
#include <stdexcept>

#include "one_call.h"

int main(int argc, char** argv) {
  keltrix::bench::CallSpec spec;
  try {
    spec = keltrix::bench::parseCall(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "keltrix_peak_memory: %s\nusage: keltrix_peak_memory engine|oracle|lsq KIND SIDE|MxNxK [THREADS] [--maps DIR]\n",
                 e.what());
    return 2;
  }
  const keltrix::bench::CallResult result = keltrix::bench::runCall(spec);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  std::printf("%s %s %s %d %.3f %.0f %.1f\n", spec.impl.c_str(), spec.kind.c_str(),
              spec.grid.c_str(), spec.threads, result.seconds, peak,
              peak / static_cast<double>(result.elements));
  return 0;
}
