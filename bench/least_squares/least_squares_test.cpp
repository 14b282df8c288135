// The least-squares unwrapper recovers a smooth surface of several turns, up
// to a constant, when no wrapped gradient exceeds pi.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <vector>

#include "least_squares.h"

namespace {

using keltrix::lsq::Options;

// K = 1 stands for a map. Elements run in column-major order, rows fastest and slices slowest, as
// unwrapVolume expects.
struct Grid {
  std::int32_t M, N, K;
};

// A bowl with a ripple, turns deep, whose steepest step between neighbours
// is about 2 rad on any grid.
std::vector<double> surface(Grid g) {
  std::vector<double> values;
  for (std::int32_t s = 0; s < g.K; ++s) {
    for (std::int32_t c = 0; c < g.N; ++c) {
      for (std::int32_t r = 0; r < g.M; ++r) {
        // Element centres within (-0.5, 0.5). An axis of length 1 gives exactly 0, so it adds
        // nothing to the surface.
        const double x = (c + 0.5) / g.N - 0.5, y = (r + 0.5) / g.M - 0.5,
                     z = (s + 0.5) / g.K - 0.5;
        // The extents cancel the 1/extent step: 1.5 * N * x * x changes by about 3 * x per column,
        // at most 1.5 rad, and the ripple adds little. Steps must stay below pi, or the wrapped
        // differences would no longer be the true ones.
        values.push_back(1.5 * (g.N * x * x + 0.7 * g.M * y * y + 0.5 * g.K * z * z) +
                         3.0 * std::sin(6 * x * y));
      }
    }
  }
  return values;
}

std::vector<float> wrapped(const std::vector<double>& truth) {
  std::vector<float> values;
  for (double v : truth) values.push_back(static_cast<float>(std::remainder(v, 2 * std::numbers::pi)));
  return values;
}

std::vector<float> unwrap(const std::vector<float>& in, Grid g, const Options& options) {
  std::vector<float> out(in.size());
  keltrix::lsq::unwrapVolume(in.data(), out.data(), g.M, g.N, g.K, options);
  return out;
}

// The largest distance of out - truth from its mean.
double offConstant(const std::vector<float>& out, const std::vector<double>& truth) {
  // The method fixes the surface only up to a constant, so the mean difference is removed before
  // the worst error is taken.
  double mean = 0;
  for (std::size_t k = 0; k < out.size(); ++k) mean += out[k] - truth[k];
  mean /= static_cast<double>(out.size());
  double worst = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    worst = std::max(worst, std::abs(out[k] - truth[k] - mean));
  }
  return worst;
}

struct Case {
  const char* name;
  Grid grid;
  int threads;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RecoversSurface : public testing::TestWithParam<Case> {};

TEST_P(RecoversSurface, UpToAConstant) {
  const Case& c = GetParam();
  const std::vector<double> truth = surface(c.grid);
  const std::vector<float> in = wrapped(truth);
  const std::vector<float> out = unwrap(in, c.grid, {.threads = c.threads});
  EXPECT_LT(offConstant(out, truth), 2e-3);
  // The wrapped input itself is turns away from the surface.
  std::vector<float> same(in);
  // Guards the test itself: on a surface too shallow to wrap, an unwrapper that merely copied its
  // input would pass the check above.
  EXPECT_GT(offConstant(same, truth), 3.0);
}

TEST_P(RecoversSurface, CongruentToTheInput) {
  const Case& c = GetParam();
  const std::vector<double> truth = surface(c.grid);
  const std::vector<float> in = wrapped(truth);
  const std::vector<float> out = unwrap(in, c.grid, {.threads = c.threads, .congruent = true});
  // One element on the wrong turn would be about 6.28 off. The solution is the surface less its
  // mean m, so the value rounded is a whole number minus m / (2*pi), with the same fraction
  // everywhere. A new grid or surface whose fraction falls near one half could round differently
  // from element to element.
  EXPECT_LT(offConstant(out, truth), 2e-3);
  for (std::size_t k = 0; k < in.size(); ++k) {
    const double turns = (out[k] - in[k]) / (2 * std::numbers::pi);
    ASSERT_NEAR(turns, std::round(turns), 1e-5) << "element " << k;
  }
}

// The single row and single column cover axes that are left out of the transform, and repeated
// grids vary only the thread count. Names become part of the test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Grids, RecoversSurface,
    testing::Values(Case{"map", {64, 48, 1}, 1}, Case{"mapOnThreeThreads", {64, 48, 1}, 3},
                    Case{"oddSides", {37, 53, 1}, 2}, Case{"oneRow", {1, 200, 1}, 1},
                    Case{"oneColumn", {150, 1, 1}, 2}, Case{"volume", {24, 20, 16}, 1},
                    Case{"volumeOnFourThreads", {24, 20, 16}, 4}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(LeastSquares, AVolumeOfOneSliceIsTheMap) {
  const Grid g{40, 30, 1};
  const std::vector<float> in = wrapped(surface(g));
  std::vector<float> map(in.size());
  keltrix::lsq::unwrapMap(in.data(), map.data(), g.M, g.N, {.threads = 1});
  const std::vector<float> volume = unwrap(in, g, {.threads = 1});
  for (std::size_t k = 0; k < in.size(); ++k) {
    // Compares bits, which is stricter than ==: it also tells 0 from -0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(map[k]), std::bit_cast<std::uint32_t>(volume[k]));
  }
}

TEST(LeastSquares, NonFiniteValuesComeBackAsTheyWent) {
  const Grid g{32, 32, 1};
  std::vector<float> in = wrapped(surface(g));
  const float inf = std::numeric_limits<float>::infinity();
  // A NaN and an infinity inside the map, at (5, 7) and (20, 20), and a negative infinity at the
  // corner, where neighbours exist on two sides only.
  in[5 + 32 * 7] = std::numeric_limits<float>::quiet_NaN();
  in[20 + 32 * 20] = inf;
  in[0] = -inf;
  for (bool congruent : {false, true}) {
    const std::vector<float> out = unwrap(in, g, {.threads = 2, .congruent = congruent});
    EXPECT_TRUE(std::isnan(out[5 + 32 * 7]));
    EXPECT_EQ(out[20 + 32 * 20], inf);
    EXPECT_EQ(out[0], -inf);
    for (std::size_t k = 0; k < out.size(); ++k) {
      // The transforms mix all elements, so a single non-finite difference reaching them would
      // spoil the whole output.
      if (std::isfinite(in[k])) ASSERT_TRUE(std::isfinite(out[k])) << "element " << k;
    }
  }
}

TEST(LeastSquares, MeasuredPlansGiveTheSameSurface) {
  const Grid g{24, 20, 1};
  const std::vector<double> truth = surface(g);
  keltrix::lsq::Timing timing;
  const std::vector<float> in = wrapped(truth);
  std::vector<float> out(in.size());
  // Measuring overwrites `out`, the array planned on, so this fails if the divergence is ever
  // written there before planning.
  keltrix::lsq::unwrapMap(in.data(), out.data(), g.M, g.N,
                          {.threads = 2, .planning = keltrix::lsq::Planning::measure}, &timing);
  EXPECT_LT(offConstant(out, truth), 2e-3);
  EXPECT_GE(timing.total, timing.planning);
}

TEST(LeastSquares, OneElementAndEmptyMaps) {
  const float one = 2.5f;
  float out = 7.0f;
  // With no axis longer than 1 the call returns before any planning and writes the zero-mean
  // answer, 0, over the 7.
  keltrix::lsq::unwrapMap(&one, &out, 1, 1);
  EXPECT_EQ(out, 0.0f);
  // Here (0 - 2.5) / (2*pi) is about -0.4 and rounds to no turns, so the input comes back exactly.
  keltrix::lsq::unwrapMap(&one, &out, 1, 1, {.congruent = true});
  EXPECT_EQ(out, one);
  // An empty map returns before either pointer is read, so null is accepted.
  keltrix::lsq::unwrapMap(nullptr, nullptr, 0, 5);
}

}  // namespace
