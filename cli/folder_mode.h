// Every map file of a folder, several at once.
#pragma once

#include "options.h"

namespace keltrix::cli {

// Every map file of the folder args.input into args.output, one output of
// the same name and format per input; failures listed at the end. The exit
// status: 0, or 1 when any file failed.
int unwrapFolder(const Arguments& args);

}  // namespace keltrix::cli
