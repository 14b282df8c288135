// Volumes and periodic axes as a caller sees them: limits, refusals, and
// seams that are crossed.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "internal/process_draws.h"
#include "test_support.h"

namespace keltrix {
namespace {

using Periodic = std::array<bool, 3>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(VolumeLimits, CountsMustFitSigned32Bits) {
  const struct {
    std::int64_t M, N, K;
    Periodic periodic;
    bool fits;
  } cases[] = {
      {894, 894, 894, {}, true},                    // P = 2141153244
      {895, 895, 895, {}, false},                   // P = 2148344550
      {894, 894, 894, {true, true, true}, true},    // P = 3 * 894^3 = 2143550952
      {3, 1, 429496730, {}, true},                  // P = 2147483647 exactly
      {3, 1, 429496730, {true, false, false}, false},  // and K seam pairs more
      {1290, 1290, 1290, {}, false},                // M*N*K beyond 2^31
      {2147483647, 1, 1, {}, true},
      {1, 1, 2147483647, {}, true},                 // P = K - 1
      {1, 1, 2147483647, {false, false, true}, true},  // P = K: one seam pair
      {2, 2, 268435455, {}, true},                  // P = 2^31 - 12
      {2, 2, 268435457, {}, false},                 // P = 2^31 + 4
      {65536, 65536, 65536, {}, false},             // products beyond 64 bits stay unformed
      {4294967296, 1, 1, {}, false},
      {0, 4294967296, 4294967296, {}, true},        // empty
      {32768, 32768, 1, {}, true},                  // the largest square map
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withinLimits({c.M, c.N, c.K, c.periodic}), c.fits) << c.M << "x" << c.N << "x" << c.K;
  }
  EXPECT_EQ(withinLimits({32769, 32769, 1}), withinLimits({32769, 32769}));
}

TEST(VolumeLimits, WorkingBytesAreTwelvePerElementAndEightPerPair) {
  EXPECT_EQ(workingBytes({4, 5, 6}), std::size_t{12 * 120 + 8 * (3 * 30 + 4 * 24 + 5 * 20)});
  EXPECT_EQ(workingBytes({4, 5, 6, {true, true, true}}),
            workingBytes({4, 5, 6}) + 8 * (30 + 24 + 20));
  EXPECT_EQ(workingBytes({300, 200, 1}), workingBytes({300, 200}));
}

TEST(PeriodicAxes, ShorterThanThreeAreRefusedBeforeAnythingHappens) {
  const struct {
    std::int32_t M, N, K;
    Periodic periodic;
  } cases[] = {
      {2, 10, 10, {true, false, false}}, {10, 1, 10, {false, true, false}},
      {10, 10, 2, {false, false, true}}, {10, 10, 1, {false, false, true}},
      {1, 1, 1, {true, true, true}},     {3, 3, 2, {true, true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(periodicAxesValid({c.M, c.N, c.K, c.periodic}));
    const std::uint32_t before = processDrawState();
    RandSequence own(5);
    for (DrawSource* draws : {static_cast<DrawSource*>(nullptr), static_cast<DrawSource*>(&own)}) {
      try {
        // Nothing may be read or written.
        unwrapPhaseVolume(nullptr, nullptr, c.M, c.N, c.K, {.draws = draws, .periodic = c.periodic});
        ADD_FAILURE() << "no error for " << c.M << "x" << c.N << "x" << c.K;
      } catch (const UnwrapError& e) {
        EXPECT_EQ(e.code(), UnwrapErrc::periodicAxisTooShort);
        EXPECT_STREQ(errorId(e.code()), "periodicAxisTooShort");
        EXPECT_STREQ(e.what(), errorMessage(e.code()));
      }
    }
    EXPECT_EQ(processDrawState(), before);
    EXPECT_EQ(own.state(), 5u);
  }
  // A map has one slice, which never wraps around.
  EXPECT_THROW(unwrapPhaseMap(nullptr, nullptr, 5, 5, {.periodic = {false, false, true}}),
               UnwrapError);
  EXPECT_TRUE(periodicAxesValid({3, 3, 3, {true, true, true}}));
  EXPECT_TRUE(periodicAxesValid({0, 2, 2, {true, true, true}}));  // empty
}

TEST(Volumes, EmptyVolumesTouchNothing) {
  const std::uint32_t before = processDrawState();
  const std::int32_t shapes[][3] = {{0, 5, 5}, {5, 0, 5}, {5, 5, 0}, {-1, 5, 5}, {5, 5, -3},
                                    {std::numeric_limits<std::int32_t>::min(), 2, 2}};
  for (const auto& s : shapes) {
    unwrapPhaseVolume(nullptr, nullptr, s[0], s[1], s[2], {.periodic = {true, true, true}});
  }
  EXPECT_EQ(processDrawState(), before);
}

// An M x N x K field sampled at each element, wrapped, with its unwrapped
// form; `wall` elements are NaN.
struct Field {
  std::int32_t M, N, K;
  std::vector<float> wrapped, surface;

  template <typename Value, typename Wall>
  Field(std::int32_t rows, std::int32_t cols, std::int32_t slices, Value value, Wall wall)
      : M(rows), N(cols), K(slices) {
    for (int s = 0; s < K; ++s) {
      for (int c = 0; c < N; ++c) {
        for (int r = 0; r < M; ++r) {
          const double v = value(r, c, s);
          surface.push_back(static_cast<float>(v));
          wrapped.push_back(wall(r, c, s) ? kNaN
                                          : static_cast<float>(std::remainder(v, 2 * std::numbers::pi)));
        }
      }
    }
  }
  std::size_t at(int r, int c, int s) const {
    return static_cast<std::size_t>(r + M * c + M * N * s);
  }

  std::vector<float> unwrap(Periodic periodic, std::uint32_t seed) const {
    std::vector<float> out(wrapped.size());
    RandSequence draws(seed);
    unwrapPhaseVolume(wrapped.data(), out.data(), M, N, K, {.draws = &draws, .periodic = periodic});
    return out;
  }

  // Every valid element is the surface plus one shift for all of them.
  bool oneShift(const std::vector<float>& out) const {
    double shift = std::nan("");
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (std::isnan(wrapped[k])) continue;
      const double here = std::round((out[k] - surface[k]) / (2 * std::numbers::pi));
      if (std::abs(out[k] - surface[k] - here * 2 * std::numbers::pi) > 1e-3) return false;
      if (std::isnan(shift)) shift = here;
      if (here != shift) return false;
    }
    return true;
  }
};

// Along an axis of n that wraps around, cut at index w: below the cut from
// pi - 0.9 down to pi - 2.7, above it from pi + 2.1 down to pi + 0.3 at the
// last index, whose step to the first through the seam is 1.2.
double aroundTheCut(int t, int n, int w) {
  if (t < w) return std::numbers::pi - 0.9 - 1.8 * t / w;
  return std::numbers::pi + 0.3 + 1.8 * (n - 1 - t) / (n - 1 - w);
}

// Fields that are smooth around their periodic axes, cut by walls of
// invalid elements into parts that join only through the seams. Below every
// cut a field lies within (-pi, pi), so that part comes back as it was
// wrapped; above every cut within (pi, 3*pi), so that part comes back a turn
// lower. Without the seams the parts keep those shifts; with them, all get
// one.
TEST(PeriodicAxes, PartsJoinedOnlyThroughTheSeamsGetOneShift) {
  const struct {
    const char* name;
    Field field;
    Periodic periodic;
  } cases[] = {
      {"cylinder around the columns",
       Field(
           30, 40, 1, [](int r, int c, int) { return aroundTheCut(c, 40, 20) + 0.02 * r; },
           [](int, int c, int) { return c == 20; }),
       {false, true, false}},
      {"ring around the rows",
       Field(
           36, 25, 1, [](int r, int c, int) { return aroundTheCut(r, 36, 10) - 0.02 * c; },
           [](int r, int, int) { return r == 10; }),
       {true, false, false}},
      {"torus cut along a row and a column",
       Field(
           32, 36, 1,
           [](int r, int c, int) { return aroundTheCut(r, 32, 16) + aroundTheCut(c, 36, 18) - std::numbers::pi; },
           [](int r, int c, int) { return r == 16 || c == 18; }),
       {true, true, false}},
      {"volume around its slices",
       Field(
           12, 14, 24,
           [](int r, int c, int s) { return aroundTheCut(s, 24, 9) + 0.02 * r - 0.02 * c; },
           [](int, int, int s) { return s == 9; }),
       {false, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.field.oneShift(c.field.unwrap(c.periodic, 1))) << c.name;
    EXPECT_FALSE(c.field.oneShift(c.field.unwrap({}, 1))) << c.name << " without the seams";
  }
}

TEST(Volumes, SteepPlaneComesBackAsInputPlusWholeTurns) {
  const Field field(
      17, 19, 23, [](int r, int c, int s) { return 0.9 * r - 0.7 * c + 1.1 * s; },
      [](int, int, int) { return false; });
  for (Periodic periodic : {Periodic{}, Periodic{true, true, true}}) {
    // Around an axis that wraps, a plane is not smooth at the seam, yet it is
    // everywhere else, and the seam pairs, the roughest, come last.
    EXPECT_TRUE(field.oneShift(field.unwrap(periodic, 5)));
  }
}

}  // namespace
}  // namespace keltrix
