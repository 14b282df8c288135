// One input file to one output file: a map, a volume, or (with a stack
// axis) a stack of maps or volumes; and the one line that reports a failed
// file.
#pragma once

#include <string>

#include "options.h"
#include "progress_line.h"

namespace keltrix::cli {

// How one file went; `file` and `what` name the trouble.
struct FileOutcome {
  bool ok = false;
  bool noMemory = false;  // refused for memory, having written nothing
  std::string file, what;
};

// INPUT to OUTPUT; the summary line on standard output unless quiet.
// Nothing is printed for a failure. `progress`, when given, is kept up to
// date: the step, the engine's progress on a map or volume, a stack's items.
FileOutcome unwrapFile(const Arguments& args, const MapFormat& inFormat, const MapFormat& outFormat,
                       WorkProgress* progress = nullptr);

// A file name as one printable line.
std::string printable(const std::string& name);

// The one line on standard error for a failed file; returns 1.
int fail(const std::string& file, const std::string& what);

}  // namespace keltrix::cli
