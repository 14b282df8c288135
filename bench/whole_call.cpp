// One whole call in a fresh process, for the distribution benchmark: its
// time, and what the process cost the system (getrusage), on one line of
// NAME=VALUE fields:
//   keltrix_whole_call engine|oracle|lsq KIND SIDE|MxNxK [THREADS] [--maps DIR]
// (the arguments of one_call.h). Fields: impl kind grid threads seconds
// (the call alone) planning (least squares' plans, inside seconds) peak_bytes
// bytes_per_element (the process's peak resident set, input and output
// included) user_s sys_s minor_faults major_faults voluntary_switches
// involuntary_switches (the whole process, making or reading the map included).
#include <cstdio>

#include "one_call.h"

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace keltrix::bench;
  return runProgram(
      argc, argv, "keltrix_whole_call",
      [](const CallArgs& call, const CallResult& result, const rusage& usage) {
        const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
        std::printf(
            "impl=%s kind=%s grid=%s threads=%d seconds=%.4f planning=%.4f peak_bytes=%.0f "
            "bytes_per_element=%.1f user_s=%.3f sys_s=%.3f minor_faults=%ld major_faults=%ld "
            "voluntary_switches=%ld involuntary_switches=%ld\n",
            call.impl.c_str(), call.kind.c_str(), call.grid.c_str(), call.threads,
            result.seconds, result.planning, peak, peak / static_cast<double>(result.elements),
            seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_minflt, usage.ru_majflt,
            usage.ru_nvcsw, usage.ru_nivcsw);
      });
}
