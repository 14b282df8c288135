// Matching the names of name-value arguments as MATLAB's inputParser does
// by default: case does not matter, and a name may be shortened to any
// prefix that no other option shares. A name given in full wins over the
// longer names it begins.
#pragma once

#include <span>
#include <string_view>

namespace keltrix_mex {

// One name of an option; an option may have several (an older name kept as
// an alias), all with its index.
struct OptionName {
  std::string_view name;
  int option;
};

struct NameMatch {
  enum Kind { found, unknown, ambiguous };
  Kind kind = unknown;
  int name = -1;  // found: the index into the names that matched
};

// Whether `name` begins with `given`, case aside.
bool beginsWithIgnoringCase(std::string_view name, std::string_view given) noexcept;

NameMatch matchOptionName(std::string_view given, std::span<const OptionName> names) noexcept;

}  // namespace keltrix_mex
