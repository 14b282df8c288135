#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "internal/stages.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;
using test::fromBits;

constexpr std::int32_t kDraw = 5;
const float kBorder = static_cast<float>(kBorderRoughnessBase + kDraw);

// Runs computeRoughness on a grid whose pixels all start with the border
// value.
std::vector<float> roughnessOf(const std::vector<float>& input, const GridShape& shape) {
  std::vector<Pixel> pixels(input.size());
  std::vector<float> roughness(input.size());
  test::ConstantDraws draws(kDraw);
  initPixels(input.data(), pixels.data(), roughness.data(), shape, draws);
  computeRoughness(input.data(), roughness.data(), shape);
  return roughness;
}

std::vector<float> roughnessOf(const std::vector<float>& input, std::int32_t M,
                               std::int32_t N) {
  return roughnessOf(input, GridShape(M, N));
}

struct CentreCase {
  const char* name;
  std::vector<float> map;  // 3 x 3, column-major
  std::uint32_t centre;
};

TEST(ComputeRoughness, CentreOfThreeByThree) {
  const CentreCase cases[] = {
      {"unit bump", {0, 0, 0, 0, 1, 0, 0, 0, 0}, 0x41800000u},  // 16
      // kPi at (0,1) is a step of exactly kPi: not folded.
      {"exact pi kept", {0, 0, 0, kPi, 0, 1, 0, 0, 0}, 0x418938EBu},
      // 10 - 0 folds once to 3.717, still above pi.
      {"one fold only", {0, 0, 0, 10, 0, 0, 0, 0, 0}, 0x415D090Eu},
      {"one fold only, negative", {0, 0, 0, -10, 0, 0, 0, 0, 0}, 0x415D090Eu},
      {"largest", {0, 0, 0, 0, kPi, 0, 0, 0, 0}, 0x431DE9E7u},
      {"largest, negative", {0, 0, 0, 0, -kPi, 0, 0, 0, 0}, 0x431DE9E7u},
      // Contracting any product into the following sum gives 0x418C92E1.
      {"fused multiply-add trap",
       {fromBits(0xC032CE73u), fromBits(0x3E2C4D3Au), fromBits(0xC0251F5Cu),
        fromBits(0x3FD4AC31u), fromBits(0x3FFDBBD0u), fromBits(0x401C6A45u),
        fromBits(0xC0072784u), fromBits(0xBFE4CE10u), fromBits(0x3FE75E40u)},
       0x418C92E2u},
  };
  for (const CentreCase& c : cases) {
    const std::vector<float> r = roughnessOf(c.map, 3, 3);
    EXPECT_EQ(bitsOf(r[4]), c.centre) << c.name;
    for (int k = 0; k < 9; ++k) {
      if (k != 4) EXPECT_EQ(r[k], kBorder) << c.name << " border " << k;
    }
  }
}

// A valid centre with invalid neighbours: the lines whose ends are valid,
// summed in the usual order and scaled up to four; none at all: the border
// roughness it drew.
TEST(ComputeRoughness, CentreNextToInvalidValues) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const CentreCase cases[] = {
      // Three lines of a unit bump: 12 * 4 / 3, the full bump's 16.
      {"diagonal broken", {0, 0, 0, 0, 1, 0, 0, 0, kNaN}, 0x41800000u},
      {"diagonal broken at both ends", {kInf, 0, 0, 0, 1, 0, 0, 0, kNaN}, 0x41800000u},
      // Row 2.25, column 4, anti-diagonal 4: 10.25 * 4 = 41, / 3 rounded.
      {"rounded scale", {kNaN, 0, 0, 0.25f, 1, 0.25f, 0, 0, 0}, 0x415AAAABu},
      // Only the column: 4 * 4 / 1.
      {"one line", {kNaN, kNaN, kNaN, 0, 1, 0, kNaN, -kInf, kNaN}, 0x41800000u},
      {"walled in", {kNaN, kNaN, kNaN, kNaN, 1, kNaN, kNaN, kNaN, -kInf},
       bitsOf(kBorder)},
  };
  for (const CentreCase& c : cases) {
    EXPECT_EQ(bitsOf(roughnessOf(c.map, 3, 3)[4]), c.centre) << c.name;
  }
}

TEST(ComputeRoughness, PlaneIsExactlySmooth) {
  std::vector<float> map;  // 4 x 3, value 0.5*r + c
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 4; ++r) map.push_back(0.5f * r + c);
  const std::vector<float> r = roughnessOf(map, 4, 3);
  EXPECT_EQ(bitsOf(r[5]), 0u);
  EXPECT_EQ(bitsOf(r[6]), 0u);
}

TEST(ComputeRoughness, OnlyInteriorPixelsAreWritten) {
  struct Shape {
    std::int32_t M, N;
  };
  for (Shape s : {Shape{1, 7}, {7, 1}, {2, 5}, {5, 2}, {3, 5}, {5, 3}, {4, 6}}) {
    std::vector<float> map(static_cast<std::size_t>(s.M * s.N));
    for (std::size_t k = 0; k < map.size(); ++k) map[k] = (k % 3 == 0) ? 1.0f : -0.5f;
    const std::vector<float> r = roughnessOf(map, s.M, s.N);
    for (std::int32_t c = 0; c < s.N; ++c) {
      for (std::int32_t rr = 0; rr < s.M; ++rr) {
        const bool interior = rr > 0 && rr < s.M - 1 && c > 0 && c < s.N - 1;
        const float v = r[static_cast<std::size_t>(rr + s.M * c)];
        if (interior) {
          EXPECT_LT(v, 200.0f) << s.M << "x" << s.N << " at " << rr << "," << c;
        } else {
          EXPECT_EQ(v, kBorder) << s.M << "x" << s.N << " at " << rr << "," << c;
        }
      }
    }
  }
}

// A 3 x 3 x 3 volume of zeros with `centre` in the middle and the given
// values elsewhere (index: r + 3c + 9s).
std::vector<float> cube(float centre, std::initializer_list<std::pair<int, float>> others) {
  std::vector<float> v(27, 0.0f);
  v[13] = centre;
  for (auto [k, value] : others) v[static_cast<std::size_t>(k)] = value;
  return v;
}

TEST(ComputeRoughness, CentreOfThreeByThreeByThree) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> volume;
    float centre;
  } cases[] = {
      // 13 lines of second difference -2.
      {"unit bump", cube(1, {}), 52.0f},
      // The slice line's first end at 0.25: (0.25 - 1) - 1 squared is
      // 3.0625, the fifth term.
      {"slice line", cube(1, {{4, 0.25f}}), 51.0625f},
      // Corner (0,0,0) ends the space diagonal (1,1,1): 12 lines, 48 * 13 / 12.
      {"space diagonal broken", cube(1, {{0, kNaN}}), 52.0f},
      // And the slice line's first end: 11 lines of 4, 44 * 13 / 11.
      {"two lines broken", cube(1, {{0, kNaN}, {4, kNaN}}), 52.0f},
      // 47.0625 * 13 = 611.8125, / 12 = 50.984375, both exact.
      {"scaled", cube(1, {{0, kNaN}, {4, 0.25f}}), 50.984375f},
      // Two lines broken, and 0.5 at the first end of the column's line
      // (index 12), whose square is then 2.25: 42.25 * 13 = 549.25, / 11
      // rounded.
      {"rounded scale", cube(1, {{0, kNaN}, {22, kNaN}, {12, 0.5f}}), 549.25f / 11.0f},
  };
  for (const auto& c : cases) {
    const std::vector<float> r = roughnessOf(c.volume, GridShape(3, 3, 3));
    EXPECT_EQ(bitsOf(r[13]), bitsOf(c.centre)) << c.name;
    for (int k = 0; k < 27; ++k) {
      if (k != 13) EXPECT_EQ(r[k], kBorder) << c.name << " border " << k;
    }
  }
  // Walled in: every neighbour invalid, the border roughness it drew.
  std::vector<float> walled(27, kNaN);
  walled[13] = 1.0f;
  EXPECT_EQ(roughnessOf(walled, GridShape(3, 3, 3))[13], kBorder);
}

// Which pixels are interior, and so get a computed roughness: those inside
// along every axis, where an axis that wraps around has no faces and a map
// has no slice axis.
TEST(ComputeRoughness, OnlyInteriorPixelsOfVolumesAndPeriodicGridsAreWritten) {
  const struct {
    std::int32_t M, N, K;
    std::array<bool, 3> periodic;
  } cases[] = {
      {5, 6, 1, {}},           {5, 6, 1, {true, false, false}}, {5, 6, 1, {false, true, false}},
      {3, 3, 1, {true, true, false}}, {5, 6, 2, {}},  {4, 5, 6, {}},
      {4, 5, 6, {true, false, true}}, {3, 3, 3, {true, true, true}}, {1, 6, 6, {}},
      {1, 6, 6, {false, true, true}}, {6, 2, 6, {true, false, false}},
  };
  for (const auto& c : cases) {
    const GridShape shape(c.M, c.N, c.K, c.periodic);
    std::vector<float> volume(static_cast<std::size_t>(shape.elementCount()));
    for (std::size_t k = 0; k < volume.size(); ++k) volume[k] = (k % 3 == 0) ? 1.0f : -0.5f;
    const std::vector<float> r = roughnessOf(volume, shape);
    const auto inside = [](int i, int n, bool periodic) {
      return periodic || (i > 0 && i < n - 1);
    };
    for (int s = 0; s < c.K; ++s) {
      for (int cc = 0; cc < c.N; ++cc) {
        for (int rr = 0; rr < c.M; ++rr) {
          const bool interior = inside(rr, c.M, c.periodic[0]) && inside(cc, c.N, c.periodic[1]) &&
                                (c.K == 1 || inside(s, c.K, c.periodic[2]));
          const float v = r[static_cast<std::size_t>(rr + c.M * cc + c.M * c.N * s)];
          const std::string at = std::to_string(c.M) + "x" + std::to_string(c.N) + "x" +
                                 std::to_string(c.K) + " at " + std::to_string(rr) + "," +
                                 std::to_string(cc) + "," + std::to_string(s);
          if (interior) {
            EXPECT_LT(v, 700.0f) << at;
          } else {
            EXPECT_EQ(v, kBorder) << at;
          }
        }
      }
    }
  }
}

// Lines reach through the seam: on a 3 x 3 map wrapping around its rows, a
// bump at (0, 1) has the four lines of a bump in the middle.
TEST(ComputeRoughness, LinesReachThroughTheSeam) {
  std::vector<float> map(9, 0.0f);
  map[3] = 1.0f;  // (0, 1)
  const std::vector<float> r = roughnessOf(map, GridShape(3, 3, 1, {true, false, false}));
  EXPECT_EQ(r[3], 16.0f);
  // (1, 1) and (2, 1) have the bump at the end of their column line: 1 each.
  EXPECT_EQ(r[4], 1.0f);
  EXPECT_EQ(r[5], 1.0f);
  // Around both axes every pixel is interior, the corners included.
  const std::vector<float> torus = roughnessOf(map, GridShape(3, 3, 1, {true, true, false}));
  EXPECT_EQ(torus[3], 16.0f);
  EXPECT_EQ(torus[0], 1.0f);  // the bump ends its row line
  EXPECT_EQ(torus[8], 1.0f);  // and its diagonal, through both seams
}

TEST(FoldDifference, FoldsOnceWithStrictBounds) {
  EXPECT_EQ(bitsOf(foldDifference(kPi, 0.0f)), bitsOf(kPi));
  EXPECT_EQ(bitsOf(foldDifference(0.0f, kPi)), bitsOf(-kPi));
  EXPECT_EQ(bitsOf(foldDifference(3.0f, -3.0f)), bitsOf(6.0f - kTwoPi));
  EXPECT_EQ(bitsOf(foldDifference(-3.0f, 3.0f)), bitsOf(-6.0f + kTwoPi));
  EXPECT_EQ(bitsOf(foldDifference(10.0f, 0.0f)), bitsOf(10.0f - kTwoPi));
  // Odd: the reversed difference is the exact opposite.
  for (float a : {0.3f, 2.9f, -3.1f, 7.5f}) {
    for (float b : {-2.2f, 0.0f, 3.14f}) {
      EXPECT_EQ(foldDifference(b, a), -foldDifference(a, b));
    }
  }
}

}  // namespace
}  // namespace keltrix
