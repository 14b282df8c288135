// keltrix: unwraps a phase map or volume held in a file, a stack of maps or
// volumes held in one file, or every map file of a folder (keltrix --help).
// Exit status 0 on success, 1 when a file is wrong, 2 for a usage error. The
// output is written beside its final name and renamed into place only when
// complete, so a failed or interrupted run leaves no partial file and an
// existing output as it was.
#include <cstdio>

#include "files/pending_registry.h"
#include "folder_mode.h"
#include "options.h"
#include "progress_line.h"
#include "run_plan.h"
#include "messages.h"
#include "unwrap_file.h"

#ifndef KELTRIX_VERSION
#define KELTRIX_VERSION "unknown"
#endif

using namespace keltrix::cli;

int main(int argc, char** argv) {
  keltrix::files::installFileSafety();
  Arguments args;
  RunPlan plan;
  try {
    args = parse(argc, argv);
    if (args.help) {
      std::fputs((usageText() + "\n" + helpText()).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (args.version) {
      std::printf("keltrix %s\n", KELTRIX_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    plan = planRun(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "keltrix: %s (keltrix --help for usage)\n", e.message.c_str());
    return 2;
  }
  if (plan.folder) return unwrapFolder(args);
  WorkProgress progress;
  FileOutcome outcome;
  {
    const ProgressLine line(!args.quiet, printable(args.input), progress);
    outcome = unwrapFile(args, *plan.input, *plan.output, &progress);
  }
  return outcome.ok ? 0 : fail(outcome.file, outcome.what);
}
