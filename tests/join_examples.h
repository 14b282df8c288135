// The group-joining examples: maps, the order in which their pairs are
// visited, and what the visits leave. Shared by the engine's and the
// oracle's tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace keltrix::test {

struct JoinExample {
  const char* name;
  std::int32_t M, N;
  std::vector<float> phases;
  std::vector<std::pair<int, int>> order;  // pairs by their two pixels
  std::vector<std::int32_t> cycles;
  std::vector<int> chain;  // the final group's members from its leader
};

inline void PrintTo(const JoinExample& e, std::ostream* os) { *os << e.name; }

inline const std::vector<JoinExample>& joinExamples() {
  static const std::vector<JoinExample> examples = {
      // Both singletons, then equal sizes: the first's group goes into the
      // second's.
      {"equalSizes", 2, 2, {2.0f, -2.0f, -2.0f, 2.0f},
       {{0, 1}, {2, 3}, {0, 2}, {1, 3}}, {-1, 0, 0, -1}, {2, 3, 0, 1}},
      // The larger group absorbs the smaller.
      {"largerAbsorbs", 1, 5, {0.0f, 3.0f, -3.0f, 0.0f, 3.0f},
       {{0, 1}, {1, 2}, {3, 4}, {2, 3}}, {0, 0, 1, 1, 1}, {0, 1, 2, 3, 4}},
      // A pair that closes a loop changes nothing.
      {"loopClosedLast", 2, 2, {0.0f, 2.1f, -1.0f, -2.1f},
       {{0, 1}, {2, 3}, {0, 2}, {1, 3}}, {0, 0, 0, 0}, {2, 3, 0, 1}},
      {"loopClosedByStep", 2, 2, {0.0f, 2.1f, -1.0f, -2.1f},
       {{0, 1}, {1, 3}, {2, 3}, {0, 2}}, {0, 0, 1, 1}, {0, 1, 3, 2}},
      // The first pixel joins alone.
      {"firstJoinsAlone", 2, 2, {2.0f, -2.0f, -2.0f, 2.0f},
       {{2, 3}, {1, 3}, {0, 1}, {0, 2}}, {-1, 0, 0, -1}, {2, 3, 1, 0}},
  };
  return examples;
}

}  // namespace keltrix::test
