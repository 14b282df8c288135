#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "phase_unwrap.h"
#include "internal/stages.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;
using test::fromBits;

constexpr std::int32_t kDraw = 5;
const float kBorder = static_cast<float>(kBorderRoughnessBase + kDraw);

// Runs computeRoughness on a map whose pixels all start with the border value.
std::vector<float> roughnessOf(const std::vector<float>& input, std::int32_t M,
                               std::int32_t N) {
  std::vector<Pixel> pixels(input.size());
  std::vector<float> roughness(input.size());
  test::ConstantDraws draws(kDraw);
  initPixels(input.data(), pixels.data(), roughness.data(), GridShape(M, N), draws);
  computeRoughness(input.data(), roughness.data(), GridShape(M, N));
  return roughness;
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
