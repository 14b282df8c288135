// What the program does with its arguments: one map file, one file holding
// a stack of maps or volumes (--stack-axis), or every map file of a folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "map_file.h"

namespace keltrix::cli {

struct Arguments {
  std::string input, output, picture, mask;
  ReadOptions read;  // read.stackAxis: --stack-axis
  std::array<bool, 3> periodic{};  // --wrap-around: rows, columns, slices
  std::uint32_t seed = 1;
  int threads = 0;
  int workers = 0;   // maps or files at once; 0: as many as threads
  bool quiet = false;
  bool help = false, version = false;
};

// How one file went; `file` and `what` name the trouble.
struct FileOutcome {
  bool ok = false;
  bool noMemory = false;  // refused for memory, having written nothing
  std::string file, what;
};

// INPUT to OUTPUT, a map, a volume or (with read.stackAxis) a stack of either; the summary line
// on standard output unless quiet. Nothing is printed for a failure.
FileOutcome unwrapFile(const Arguments& args, Format inFormat, Format outFormat);

// Every map file of the folder args.input into args.output, one output of
// the same name and format per input; failures listed at the end. The exit
// status: 0, or 1 when any file failed.
int unwrapFolder(const Arguments& args);

// A file name as one printable line.
std::string printable(const std::string& name);

// The one line on standard error for a failed file; returns 1.
int fail(const std::string& file, const std::string& what);

}  // namespace keltrix::cli
