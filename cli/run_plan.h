// What the command line asks for, checked against itself and the files it
// names before any work: one file, or a folder of them.
#pragma once

#include "options.h"

namespace keltrix::cli {

struct RunPlan {
  bool folder = false;
  const MapFormat* input = nullptr;   // of a single file
  const MapFormat* output = nullptr;
};

// Throws UsageError for options that do not go together, for the formats
// they do not apply to, and for outputs that name an input.
RunPlan planRun(Arguments& args);

}  // namespace keltrix::cli
