// The program's look for steps beyond 3 pi, shared out in parts, against the
// engine's over the whole grid: the same answer for every pair of neighbours
// (at the parts' edges and through the seams too), and the same fold.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include <keltrix/input_range.h>

#include "one_turn.h"

namespace keltrix::cli {
namespace {

constexpr float kTurn = 6.28318548f;

TEST(OneTurn, PartsFindWhatTheWholeGridHolds) {
  struct Shape {
    std::int64_t M, N, K;
  };
  const Shape shapes[] = {{5, 9, 1}, {1, 12, 1}, {7, 2, 1}, {4, 5, 6}, {3, 3, 9}, {6, 4, 2}, {9, 1, 1}};
  std::mt19937 rng(26);
  int folded = 0, whole = 0;
  for (const Shape& s : shapes) {
    for (int periodic = 0; periodic < 8; ++periodic) {
      const Grid grid{s.M, s.N, s.K, {(periodic & 1) != 0 && s.M >= 3, (periodic & 2) != 0 && s.N >= 3,
                                      (periodic & 4) != 0 && s.K >= 3}};
      const auto count = static_cast<std::size_t>(s.M * s.N * s.K);
      // Gentle values, beyond pi, then one element (and so every pair it
      // is in) two turns off, in turn everywhere.
      std::vector<float> gentle(count);
      for (std::size_t k = 0; k < count; ++k) gentle[k] = 4 + 0.01f * static_cast<float>(k % 7);
      for (std::size_t off = 0; off <= count; ++off) {
        std::vector<float> values = gentle;
        if (off < count) values[off] += 2 * kTurn;
        if (off % 3 == 1 && off < count) values[(off * 7) % count] = NAN;
        const bool jumps = hasJumpsBeyondThreePi(values.data(), grid);
        std::vector<float> want = values;
        if (jumps) foldIntoOneTurn(want.data(), want.data(), count);
        for (const int threads : {1, 2, 3, 7}) {
          std::vector<float> got = values;
          const std::optional<std::int64_t> moved = foldIfBeyondOneTurn(got.data(), grid, threads, 1);
          ASSERT_EQ(moved.has_value(), jumps) << s.M << "x" << s.N << "x" << s.K << " periodic " << periodic
                                             << " off " << off << " threads " << threads;
          std::int64_t changed = 0;
          for (std::size_t k = 0; k < count; ++k) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want[k]));
            changed += std::bit_cast<std::uint32_t>(got[k]) != std::bit_cast<std::uint32_t>(values[k]);
          }
          if (moved) EXPECT_EQ(*moved, changed);
        }
        folded += jumps;
        ++whole;
      }
    }
  }
  EXPECT_GT(folded, whole / 2);  // most placements make a step
}

// A step that only a seam holds is found whatever the parts.
TEST(OneTurn, AStepThroughTheSeamAloneIsFound) {
  for (const bool volume : {false, true}) {
    const Grid grid = volume ? Grid{4, 5, 8, {false, false, true}} : Grid{4, 8, 1, {false, true, false}};
    const auto count = static_cast<std::size_t>(grid.M * grid.N * grid.K);
    const std::int64_t plane = volume ? grid.M * grid.N : grid.M;
    // A ramp along the last axis of 1.4 a step: 9.8 from the first to the last.
    std::vector<float> ramp(count);
    for (std::size_t k = 0; k < count; ++k) ramp[k] = 1.4f * static_cast<float>(static_cast<std::int64_t>(k) / plane);
    Grid open = grid;
    open.periodic = {};
    EXPECT_FALSE(hasJumpsBeyondThreePi(ramp.data(), open));
    for (const int threads : {1, 2, 4, 7}) {
      std::vector<float> values = ramp;
      EXPECT_TRUE(foldIfBeyondOneTurn(values.data(), grid, threads, 1).has_value()) << volume << " " << threads;
      values = ramp;
      EXPECT_FALSE(foldIfBeyondOneTurn(values.data(), open, threads, 1).has_value()) << volume << " " << threads;
    }
  }
}

}  // namespace
}  // namespace keltrix::cli
