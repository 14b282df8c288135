// keltrix_mex_host GROUP MODULE [BEHAVIOUR]: runs one group of cases against
// the MEX module MODULE and prints "GROUP passed" when every check held.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host.h"

namespace {

// A fault in the module (an access violation, say) ends the run with a line
// that says so rather than Wine's or Windows' own report.
LONG WINAPI reportFault(EXCEPTION_POINTERS* info) {
  std::printf("FAIL: the process faulted (exception 0x%08lX)\n",
              static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), 4);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  SetUnhandledExceptionFilter(reportFault);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (argc < 3) {
    std::fprintf(stderr, "usage: keltrix_mex_host values|errors|soak|interrupt|options|options-interrupt|probe MODULE [BEHAVIOUR]\n");
    return 2;
  }
  const std::string group = argv[1];
  const std::string module = argv[2];
  if (group == "values") {
    mexhost::valueCases(module);
    mexhost::expectNoArraysLive("values");
    mexhost::reloadCase(module);
  } else if (group == "errors") {
    mexhost::errorCases(module);
  } else if (group == "soak") {
    mexhost::soakCase(module);
  } else if (group == "interrupt") {
    mexhost::interruptCases(module);
  } else if (group == "options") {
    mexhost::optionCases(module);
  } else if (group == "options-interrupt") {
    mexhost::optionInterruptCases(module);
  } else if (group == "probe" && argc == 4) {
    mexhost::probeCase(module, std::atoi(argv[3]));
  } else {
    std::fprintf(stderr, "keltrix_mex_host: no group %s\n", group.c_str());
    return 2;
  }
  mexhost::expectNoArraysLive(group);
  if (mexhost::failures() != 0) {
    std::printf("%s: %d checks failed\n", group.c_str(), mexhost::failures());
    return 1;
  }
  std::printf("%s passed\n", group.c_str());
  return 0;
}
