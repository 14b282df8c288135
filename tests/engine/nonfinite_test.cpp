// What NaN and infinite input values give, and what they do to their
// neighbours.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "oracle.h"
#include "phase_unwrap.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;
using test::fromBits;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A wrapped ramp of many turns, column-major M x N, and its unwrapped form.
struct Ramp {
  std::int32_t M = 40, N = 50;
  std::vector<float> wrapped, surface;
  Ramp() {
    for (int c = 0; c < N; ++c) {
      for (int r = 0; r < M; ++r) {
        const double v = 0.8 * r - 0.6 * c;
        surface.push_back(static_cast<float>(v));
        wrapped.push_back(static_cast<float>(std::remainder(v, 2 * M_PI)));
      }
    }
  }
  std::size_t at(int r, int c) const { return static_cast<std::size_t>(r + M * c); }
};

std::vector<float> unwrap(const std::vector<float>& map, std::int32_t M, std::int32_t N) {
  std::vector<float> out(map.size());
  RandSequence draws(1);
  unwrapPhaseMap(map.data(), out.data(), M, N, {.draws = &draws});
  return out;
}

TEST(NonFinite, ValuesComeBackAsTheyWere) {
  Ramp ramp;
  std::vector<float> map = ramp.wrapped;
  map[ramp.at(10, 10)] = fromBits(0x7FC0BEEFu);  // quiet NaN with a payload
  map[ramp.at(20, 30)] = kInf;
  map[ramp.at(21, 30)] = -kInf;
  map[ramp.at(0, 5)] = fromBits(0xFFC00001u);    // on the border
  const std::vector<float> out = unwrap(map, ramp.M, ramp.N);
  EXPECT_EQ(bitsOf(out[ramp.at(10, 10)]), 0x7FC0BEEFu);
  EXPECT_EQ(out[ramp.at(20, 30)], kInf);
  EXPECT_EQ(out[ramp.at(21, 30)], -kInf);
  EXPECT_EQ(bitsOf(out[ramp.at(0, 5)]), 0xFFC00001u);
}

TEST(NonFinite, PixelsAwayFromThemUnwrapAsWithout) {
  // Holes of NaN and infinities inside a ramp: every finite pixel more than
  // one pixel from a hole has a finite roughness, belongs to the one finite
  // region joined first, and comes back on the ramp (up to one whole shift).
  Ramp ramp;
  std::vector<float> map = ramp.wrapped;
  std::vector<bool> nearHole(map.size(), false);
  auto hole = [&](int r, int c, float v) {
    map[ramp.at(r, c)] = v;
    for (int dr = -1; dr <= 1; ++dr)
      for (int dc = -1; dc <= 1; ++dc) nearHole[ramp.at(r + dr, c + dc)] = true;
  };
  hole(10, 10, NAN);
  hole(10, 11, NAN);
  hole(11, 10, NAN);
  hole(25, 30, kInf);
  hole(30, 20, -kInf);
  hole(31, 40, NAN);
  const std::vector<float> out = unwrap(map, ramp.M, ramp.N);
  const std::size_t ref = ramp.at(2, 2);
  const double shift = std::round((out[ref] - ramp.surface[ref]) / (2 * M_PI));
  for (std::size_t k = 0; k < map.size(); ++k) {
    if (nearHole[k] || !std::isfinite(map[k])) continue;
    const double turns = (out[k] - ramp.surface[k]) / (2 * M_PI) - shift;
    EXPECT_NEAR(turns, 0.0, 1e-4) << "pixel " << k;
  }
}

TEST(NonFinite, SameAsTheOracleWhateverTheirPlace) {
  Ramp ramp;
  std::vector<float> map = ramp.wrapped;
  const float values[] = {NAN, kInf, -kInf, fromBits(0x7F800001u)};  // the last signals
  for (std::size_t k = 3; k < map.size(); k += 37) map[k] = values[k % 4];
  std::vector<float> expected(map.size());
  RandSequence draws(1);
  oracle::unwrapPhaseMap(map.data(), expected.data(), ramp.M, ramp.N, draws);
  EXPECT_EQ(test::bitsOf(unwrap(map, ramp.M, ramp.N)), test::bitsOf(expected));
}

}  // namespace
}  // namespace keltrix
