// The program's words on its streams: names made printable, and the one line
// a failed file gets on standard error.
#pragma once

#include <string>

namespace keltrix::cli {

// A file name as one printable line.
std::string printable(const std::string& name);

// The one line on standard error for a failed file; returns 1.
int fail(const std::string& file, const std::string& what);

}  // namespace keltrix::cli
