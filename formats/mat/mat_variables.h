// What a .mat file's variables are, in words, for both readers (version 5
// and 7.3): why one is not read, with the way out, and the message for a
// file that holds none that is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/phase_map.h"

namespace keltrix::formats {

// A variable as its header describes it; `cls` is MATLAB's class number
// (1 cell, 2 struct, 3 object, 4 char, 5 sparse, 6 double, 7 single, 8 to
// 15 the integers, 16 function handle, 17 opaque), as libmatio numbers them
// too.
struct MatVariable {
  std::string name;
  int cls = 0;
  bool complex = false;
  bool logical = false;
  std::vector<std::int64_t> dims;
};

// Why the variable is not read (as phase, or as a mask), with the way out:
// "is complex: save its phase, angle(z), as single"; empty when it is read.
std::string whyNotRead(const MatVariable& v, const ReadOptions& options);

// "holds no two- or three-dimensional real numeric variable: \"z\" is
// complex (...), ..." for a file none of whose variables is read.
std::string noneReadWords(const std::vector<MatVariable>& all, const ReadOptions& options);

// "has no variable \"x\" (it holds a, b)".
std::string missingWords(const std::string& name, const std::vector<MatVariable>& all);

}  // namespace keltrix::formats
