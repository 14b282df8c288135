// Name matching of the MEX gateways' name-value arguments, on tables of
// names that the gateway's own options do not yet have (shared beginnings,
// one name inside another).
#include "option_names.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace keltrix_mex {
namespace {

constexpr std::array<OptionName, 6> kNames = {{
    {"Mask", 0},
    {"Periodic", 1},
    {"WrapAround", 1},  // an alias
    {"Seed", 2},
    {"Slices", 3},
    {"Sli", 4},  // a name that begins a longer one
}};

struct Case {
  std::string_view given;
  NameMatch::Kind kind;
  std::string_view matched = "";
};

constexpr Case kCases[] = {
    {"Mask", NameMatch::found, "Mask"},
    {"mask", NameMatch::found, "Mask"},
    {"MASK", NameMatch::found, "Mask"},
    {"m", NameMatch::found, "Mask"},
    {"Ma", NameMatch::found, "Mask"},
    {"p", NameMatch::found, "Periodic"},
    {"wrapa", NameMatch::found, "WrapAround"},
    {"se", NameMatch::found, "Seed"},
    {"s", NameMatch::ambiguous},        // Seed, Slices, Sli
    {"sl", NameMatch::ambiguous},       // Slices, Sli
    {"sli", NameMatch::found, "Sli"},   // in full, it wins over Slices
    {"slic", NameMatch::found, "Slices"},
    {"Masks", NameMatch::unknown},      // longer than the name
    {"", NameMatch::unknown},
    {"Quality", NameMatch::unknown},
    {"ask", NameMatch::unknown},        // inside a name, not its beginning
    {"M\xC3\xA4sk", NameMatch::unknown},
};

TEST(OptionNames, MatchAsInputParserDoes) {
  for (const Case& c : kCases) {
    const NameMatch match = matchOptionName(c.given, kNames);
    EXPECT_EQ(match.kind, c.kind) << "'" << c.given << "'";
    if (c.kind == NameMatch::found && match.kind == NameMatch::found) {
      EXPECT_EQ(kNames[static_cast<std::size_t>(match.name)].name, c.matched) << "'" << c.given << "'";
    } else {
      EXPECT_EQ(match.name, -1) << "'" << c.given << "'";
    }
  }
}

TEST(OptionNames, AliasesOfOneOptionAreNoAmbiguity) {
  constexpr std::array<OptionName, 2> names = {{{"Periodic", 0}, {"PeriodicAxes", 0}}};
  const NameMatch match = matchOptionName("per", names);
  EXPECT_EQ(match.kind, NameMatch::found);
  EXPECT_EQ(names[static_cast<std::size_t>(match.name)].option, 0);
}

}  // namespace
}  // namespace keltrix_mex
