// Invalid pixels (NaN, +Inf, -Inf): they come back as they went in, are
// never joined, and every region of valid pixels is unwrapped on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <map>
#include <string>
#include <vector>

#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "internal/process_draws.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;
using test::fromBits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A wrapped ramp of many turns, column-major M x N, and its unwrapped form.
struct Ramp {
  std::int32_t M, N;
  std::vector<float> wrapped, surface;
  Ramp(std::int32_t rows = 40, std::int32_t cols = 50) : M(rows), N(cols) {
    for (int c = 0; c < N; ++c) {
      for (int r = 0; r < M; ++r) {
        const double v = 0.8 * r - 0.6 * c;
        surface.push_back(static_cast<float>(v));
        wrapped.push_back(static_cast<float>(std::remainder(v, 2 * std::numbers::pi)));
      }
    }
  }
  std::size_t at(int r, int c) const { return static_cast<std::size_t>(r + M * c); }
};

std::vector<float> unwrap(const std::vector<float>& map, std::int32_t M, std::int32_t N,
                          int threads = 1) {
  std::vector<float> out(map.size());
  RandSequence draws(1);
  unwrapPhaseMap(map.data(), out.data(), M, N, {.draws = &draws, .threads = threads});
  return out;
}

TEST(InvalidPixels, ComeBackBitForBit) {
  Ramp ramp;
  std::vector<float> map = ramp.wrapped;
  const std::pair<std::size_t, std::uint32_t> placed[] = {
      {ramp.at(10, 10), 0x7FC0BEEFu},  // quiet NaN with a payload
      {ramp.at(12, 10), 0x7F800001u},  // signalling NaN
      {ramp.at(20, 30), 0x7F800000u},  // +Inf
      {ramp.at(21, 30), 0xFF800000u},  // -Inf
      {ramp.at(0, 5), 0xFFC00001u},    // on the border
      {ramp.at(39, 49), 0x7FFFFFFFu},  // in a corner
  };
  for (auto [k, bits] : placed) map[k] = fromBits(bits);
  const std::vector<float> out = unwrap(map, ramp.M, ramp.N);
  for (auto [k, bits] : placed) EXPECT_EQ(bitsOf(out[k]), bits) << "pixel " << k;
}

// Each connected region of valid pixels comes back on the surface, up to a
// whole shift of its own, whatever separates it from the others.
TEST(InvalidPixels, EveryRegionIsUnwrappedOnItsOwn) {
  using Invalid = std::function<bool(int r, int c)>;
  const struct {
    const char* name;
    Invalid invalid;
    int regions;
  } cases[] = {
      {"NaN island", [](int r, int c) { return r >= 15 && r < 22 && c >= 18 && c < 27; }, 1},
      {"NaN wall splitting the map", [](int, int c) { return c == 24 || c == 25; }, 2},
      {"wall of infinities with a gap", [](int r, int c) { return c == 30 && r != 3; }, 1},
      {"closed ring", [](int r, int c) {
         const double d = std::hypot(r - 20.0, c - 25.0);
         return d > 8 && d < 10;
       }, 2},
      {"one pixel wide corridor", [](int r, int c) { return r != 20 && c > 10 && c < 40; }, 1},
      {"checkerboard of specks", [](int r, int c) { return r % 3 == 1 && c % 3 == 1; }, 1},
  };
  for (const auto& test : cases) {
    Ramp ramp;
    std::vector<float> map = ramp.wrapped;
    for (int c = 0; c < ramp.N; ++c) {
      for (int r = 0; r < ramp.M; ++r) {
        if (test.invalid(r, c)) map[ramp.at(r, c)] = (r + c) % 3 ? kNaN : (c % 2 ? kInf : -kInf);
      }
    }
    for (int threads : {1, 4}) {
      const std::vector<float> out = unwrap(map, ramp.M, ramp.N, threads);
      // Each valid pixel's turns off the surface, grouped by its value: one
      // value per region.
      std::map<long, int> shifts;
      for (std::size_t k = 0; k < map.size(); ++k) {
        if (!std::isfinite(map[k])) {
          EXPECT_EQ(bitsOf(out[k]), bitsOf(map[k])) << test.name;
          continue;
        }
        const double turns = (out[k] - ramp.surface[k]) / (2 * std::numbers::pi);
        ASSERT_NEAR(turns, std::round(turns), 1e-4) << test.name << ", pixel " << k;
        ++shifts[std::lround(turns)];
      }
      EXPECT_LE(static_cast<int>(shifts.size()), test.regions) << test.name;
    }
  }
}

// Two regions each keep their own whole shift: which one moves follows from
// the draws alone, but every pixel of a region moves with it.
TEST(InvalidPixels, SeparatedRegionsTakeShiftsOfTheirOwn) {
  Ramp ramp(20, 30);
  std::vector<float> map = ramp.wrapped;
  for (int r = 0; r < ramp.M; ++r) map[ramp.at(r, 15)] = kNaN;
  int differing = 0;
  for (std::uint32_t state = 1; state < 60; ++state) {
    std::vector<float> out(map.size());
    RandSequence draws(state);
    unwrapPhaseMap(map.data(), out.data(), ramp.M, ramp.N, {.draws = &draws});
    const auto shiftAt = [&](int r, int c) {
      return std::lround((out[ramp.at(r, c)] - ramp.surface[ramp.at(r, c)]) / (2 * std::numbers::pi));
    };
    for (int c = 0; c < ramp.N; ++c) {
      if (c == 15) continue;
      for (int r = 0; r < ramp.M; ++r) ASSERT_EQ(shiftAt(r, c), shiftAt(0, c < 15 ? 0 : 29));
    }
    differing += shiftAt(0, 0) != shiftAt(0, 29);
  }
  EXPECT_GT(differing, 0) << "the two sides never moved apart: they were joined";
}

TEST(InvalidPixels, AllInvalidOrOneValid) {
  const struct {
    const char* name;
    std::int32_t M, N;
    std::vector<float> map;
  } cases[] = {
      {"all NaN", 3, 4, std::vector<float>(12, kNaN)},
      {"all infinite", 2, 2, {kInf, -kInf, kInf, -kInf}},
      {"one valid in the middle", 3, 3, {kNaN, kNaN, kNaN, kNaN, 2.5f, kNaN, kNaN, kNaN, kNaN}},
      {"one valid on the border", 1, 3, {kNaN, -0.0f, kInf}},
      {"one pixel", 1, 1, {kNaN}},
  };
  for (const auto& c : cases) {
    std::vector<float> out(c.map.size());
    RandSequence draws(9);
    unwrapPhaseMap(c.map.data(), out.data(), c.M, c.N, {.draws = &draws});
    for (std::size_t k = 0; k < c.map.size(); ++k) {
      // A valid pixel alone adds no turn, but the addition makes -0 into +0.
      const float expected = std::isfinite(c.map[k]) ? c.map[k] + 0.0f : c.map[k];
      EXPECT_EQ(bitsOf(out[k]), bitsOf(expected)) << c.name << ", pixel " << k;
    }
    EXPECT_EQ(draws.state(), advanceRandState(9, c.map.size())) << c.name;
  }
}

// Every call takes one draw per element, in element order, however many
// pixels are invalid or walled in, from any source and on any thread count.
TEST(InvalidPixels, EveryCallTakesOneDrawPerElement) {
  Ramp ramp(30, 33);
  std::vector<float> map = ramp.wrapped;
  for (std::size_t k = 0; k < map.size(); k += 7) map[k] = kNaN;
  for (int r = 5; r < 9; ++r) {
    for (int c = 5; c < 9; ++c) map[ramp.at(r, c)] = kInf;
  }
  map[ramp.at(6, 6)] = 1.0f;  // walled in: it takes its own draw
  const std::size_t count = map.size();
  RandSequence reference(77);
  std::vector<std::int32_t> listed;
  for (std::size_t k = 0; k < count; ++k) listed.push_back(reference.next());
  std::vector<float> fromList(count);
  test::ListedDraws list(listed);
  unwrapPhaseMap(map.data(), fromList.data(), ramp.M, ramp.N, {.draws = &list});
  EXPECT_EQ(list.used(), count);
  for (int threads : {1, 3, 8}) {
    std::vector<float> out(count);
    RandSequence draws(77);
    unwrapPhaseMap(map.data(), out.data(), ramp.M, ramp.N, {.draws = &draws, .threads = threads});
    EXPECT_EQ(draws.state(), reference.state()) << threads << " threads";
    EXPECT_EQ(bitsOf(out), bitsOf(fromList)) << threads << " threads";
  }
}

TEST(InvalidPixels, SameAsTheOracleWhateverTheirPlace) {
  Ramp ramp;
  const float values[] = {kNaN, kInf, -kInf, fromBits(0x7F800001u)};  // the last signals
  for (std::size_t step : {37u, 5u, 2u}) {
    std::vector<float> map = ramp.wrapped;
    for (std::size_t k = 3; k < map.size(); k += step) map[k] = values[k % 4];
    std::vector<float> expected(map.size());
    RandSequence draws(1);
    oracle::unwrapPhaseMap(map.data(), expected.data(), ramp.M, ramp.N, draws);
    EXPECT_EQ(bitsOf(unwrap(map, ramp.M, ramp.N)), bitsOf(expected)) << "every " << step;
  }
}

}  // namespace
}  // namespace keltrix
