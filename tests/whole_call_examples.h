// Whole calls on the 3 x 3 map with given draws: the visiting order they
// begin with and the counts they end with. Shared by the engine's and the
// oracle's tests.
#pragma once

#include <bit>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace keltrix::test {

// Column-major: 0.0, 1.2, 2.4 | 2.0, -3.1, -1.9 | -2.3, -1.1, 0.1.
inline const std::vector<float> kMap3x3 = {0.0f,  1.2f,  2.4f,  2.0f, -3.1f,
                                           -1.9f, -2.3f, -1.1f, 0.1f};

struct WholeCall {
  const char* name;
  std::vector<std::int32_t> draws;
  std::vector<std::pair<std::int64_t, std::int64_t>> orderBegins;
  std::vector<std::int32_t> cycles;
};

inline void PrintTo(const WholeCall& c, std::ostream* os) { *os << c.name; }

inline const std::vector<WholeCall>& wholeCallExamples() {
  static const std::vector<WholeCall> examples = {
      {"scattered",
       {5, 3, 8, 1, 0, 7, 2, 6, 4},
       {{3, 4}, {1, 4}, {4, 7}, {4, 5}, {3, 6}, {0, 3},
        {6, 7}, {0, 1}, {5, 8}, {7, 8}, {1, 2}, {2, 5}},
       {0, 0, 0, 0, 1, 1, 1, 1, 1}},
      {"descending",
       {8, 7, 6, 5, 4, 3, 2, 1, 0},
       {{4, 7}, {4, 5}, {3, 4}, {1, 4}},
       {-1, -1, -1, -1, 0, 0, 0, 0, 0}},
      // Equal draws: the whole array is finished at once, in storage order.
      {"equal",
       {0, 0, 0, 0, 0, 0, 0, 0, 0},
       {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {6, 7}, {7, 8},
        {0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 8}},
       {0, 0, 0, 0, 1, 1, 1, 1, 1}},
  };
  return examples;
}

// The output bits for the given 2 pi counts: single(cycles) * 2pi + phase,
// each operation rounded (through volatile, so nothing is fused or folded).
inline std::vector<std::uint32_t> expectedBits(const std::vector<float>& map,
                                               const std::vector<std::int32_t>& cycles) {
  constexpr float kTwoPiBits = 6.28318548f;
  std::vector<std::uint32_t> bits;
  for (std::size_t k = 0; k < map.size(); ++k) {
    volatile float shift = static_cast<float>(cycles[k]) * kTwoPiBits;
    volatile float sum = shift + map[k];
    bits.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(sum)));
  }
  return bits;
}

}  // namespace keltrix::test
