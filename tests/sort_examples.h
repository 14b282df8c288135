// The pair-ordering examples: records written as a letter naming the record
// and its key ("a5 b7"), before and after the ordering. Shared by the
// engine's and the oracle's tests.
#pragma once

#include <vector>

namespace keltrix::test {

struct SortExample {
  const char* input;
  const char* arranged;
};

inline const std::vector<SortExample>& sortExamples() {
  static const std::vector<SortExample> examples = {
      {"a5 b7 c5 d1 e5", "d1 e5 c5 a5 b7"},
      {"a5 b3 c5 d9 e5", "b3 a5 c5 d9 e5"},
      {"a5 b5 c5 d1 e5", "a5 b5 c5 d1 e5"},  // finished at once
      {"a1 b2 c1 d2 e1 f2 g1 h2", "a1 g1 c1 e1 d2 f2 b2 h2"},
      {"a2 b2 c1 d1", "d1 c1 b2 a2"},
      {"a0 b0 c0 d5 e0 f0 g0", "a0 b0 c0 g0 e0 f0 d5"},
      {"a6 b2 c9 d2 e6 f2 g6", "f2 b2 d2 g6 e6 a6 c9"},
      {"a3 b1", "b1 a3"},
      {"a1 b3", "a1 b3"},
      {"a2 b2", "a2 b2"},
      {"a4 b4 c4 d4 e4", "a4 b4 c4 d4 e4"},
      {"a1 b2 c2 d3 e5 f8", "a1 b2 c2 d3 e5 f8"},
      {"a7 b6 c5 d4 e3 f2 g1", "g1 f2 e3 d4 c5 b6 a7"},
      {"a9", "a9"},
      {"", ""},
      // NaN keys order as +infinity, after every finite key.
      {"anan b7", "b7 ainf"},
      {"a3 bnan c1 dnan e2", "c1 e2 a3 dinf binf"},
      {"anan bnan cnan", "ainf binf cinf"},
  };
  return examples;
}

}  // namespace keltrix::test
