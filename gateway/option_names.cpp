/*
 * Resolves a typed option name against a table of names in one pass: a full-length match returns
 * at once, a shorter one is remembered, and a later match for a different option makes the result
 * ambiguous.
 */
#include "option_names.h"

#include <cstddef>

namespace keltrix_mex {

namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool beginsWithIgnoringCase(std::string_view name, std::string_view given) noexcept {
  if (given.size() > name.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (lower(name[i]) != lower(given[i])) return false;
  }
  return true;
}

NameMatch matchOptionName(std::string_view given, std::span<const OptionName> names) noexcept {
  if (given.empty()) return {};
  NameMatch match;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!beginsWithIgnoringCase(names[i].name, given)) continue;
    if (given.size() == names[i].name.size()) return {NameMatch::found, static_cast<int>(i)};
    if (match.kind == NameMatch::unknown) {
      match = {NameMatch::found, static_cast<int>(i)};
    } else if (names[static_cast<std::size_t>(match.name)].option != names[i].option) {
      // The scan goes on, since a later entry may still match in full and win.
      match.kind = NameMatch::ambiguous;
    }
  }
  if (match.kind == NameMatch::ambiguous) match.name = -1;
  return match;
}

}  // namespace keltrix_mex
