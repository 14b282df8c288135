// A quality map from the caller: the engine against the oracle's quality
// keys, bit for bit, on maps and volumes, periodic axes, invalid pixels and
// input far outside [-pi, pi], on one thread and many; maps that say
// nothing give the bits of no map; refused values take no draw and write
// nothing.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "internal/process_draws.h"
#include "internal/unwrap_knobs.h"
#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "test_maps.h"
#include "test_support.h"

namespace keltrix {
namespace {

using Periodic = std::array<bool, 3>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Shape {
  std::int32_t M, N, K;
  std::size_t count() const { return static_cast<std::size_t>(M) * N * K; }
};

// What a quality map looks like.
enum class QualityKind {
  uniform,    // uniform in [0, 1)
  smooth,     // a smooth field, as a coherence
  zeros,      // uniform with a tenth +0 and a tenth -0
  extremes,   // from subnormals to 3e38, and zeros
  badWhereInvalid,  // uniform, NaN, -1 and Inf at the invalid pixels
  twoLevels,  // 1 and 0.25: many equal keys
};

const QualityKind kQualityKinds[] = {QualityKind::uniform, QualityKind::smooth, QualityKind::zeros,
                                     QualityKind::extremes, QualityKind::badWhereInvalid,
                                     QualityKind::twoLevels};

const char* nameOf(QualityKind kind) {
  switch (kind) {
    case QualityKind::uniform: return "uniform";
    case QualityKind::smooth: return "smooth";
    case QualityKind::zeros: return "zeros";
    case QualityKind::extremes: return "extremes";
    case QualityKind::badWhereInvalid: return "bad where invalid";
    case QualityKind::twoLevels: return "two levels";
  }
  return "?";
}

std::vector<float> makeQuality(QualityKind kind, const std::vector<float>& phase, Shape g,
                               std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> q(phase.size());
  for (std::size_t k = 0; k < q.size(); ++k) {
    const double r = static_cast<double>(k % static_cast<std::size_t>(g.M));
    const double c = static_cast<double>(k / static_cast<std::size_t>(g.M) % static_cast<std::size_t>(g.N));
    switch (kind) {
      case QualityKind::uniform:
        q[k] = u(rng);
        break;
      case QualityKind::smooth:
        q[k] = static_cast<float>(0.55 + 0.4 * std::sin(0.3 * r) * std::cos(0.2 * c));
        break;
      case QualityKind::zeros: {
        const auto pick = rng() % 10;
        q[k] = pick == 0 ? 0.0f : pick == 1 ? -0.0f : u(rng);
        break;
      }
      case QualityKind::extremes: {
        const float picks[] = {1e-45f, 1e-38f, 1e-20f, 0.5f, 1.0f, 7.0f, 1e20f, 3e38f, 0.0f};
        q[k] = picks[rng() % std::size(picks)];
        break;
      }
      case QualityKind::badWhereInvalid: {
        const float bad[] = {kNaN, -1.0f, kInf, -kInf};
        q[k] = std::isfinite(phase[k]) ? u(rng) : bad[rng() % 4];
        break;
      }
      case QualityKind::twoLevels:
        q[k] = rng() % 3 == 0 ? 0.25f : 1.0f;
        break;
    }
  }
  return q;
}

// Some values of the map made huge, so that roughness overflows to infinity
// or NaN and the lined roughness is held to its cap.
void makeSomeHuge(std::vector<float>& map, std::mt19937& rng) {
  for (float& v : map) {
    if (std::isfinite(v) && rng() % 23 == 0) v *= rng() % 2 ? 1e37f : 3e6f;
  }
}

std::string describe(test::MapKind kind, QualityKind quality, Shape g, Periodic periodic) {
  std::string text = test::describe(kind, g.M, g.N, g.K) + ", quality " + nameOf(quality);
  const char* axes[] = {" rows", " cols", " slices"};
  for (int a = 0; a < 3; ++a) {
    if (periodic[a]) text += axes[a];
  }
  return text;
}

struct Run {
  int threads;
  std::int32_t grain;
};
// One thread; the default grain; and grains small enough that a small map
// runs on every thread, each stage split.
const Run kRuns[] = {{1, 0}, {4, 0}, {3, 1}, {16, 2}};

std::vector<float> engineResult(const std::vector<float>& input, const float* quality, Shape g,
                                Periodic periodic, std::uint32_t state, Run run,
                                std::uint32_t* stateAfter = nullptr) {
  std::vector<float> out(input.size());
  RandSequence draws(state);
  unwrapPhaseWith(input.data(), out.data(), {g.M, g.N, g.K, periodic},
                  {.draws = &draws, .threads = run.threads, .quality = quality}, {.grain = run.grain});
  if (stateAfter != nullptr) *stateAfter = draws.state();
  return out;
}

void expectSameAsOracle(const std::vector<float>& input, const std::vector<float>& quality, Shape g,
                        Periodic periodic, std::uint32_t state, const std::string& what) {
  std::vector<float> expected(input.size());
  RandSequence oracleDraws(state);
  oracle::unwrap(input.data(), expected.data(),
                 oracle::Grid{g.M, g.N, g.K, {periodic[0], periodic[1], periodic[2]}}, oracleDraws,
                 quality.data());
  for (const Run run : kRuns) {
    std::uint32_t after = 0;
    const std::vector<float> actual = engineResult(input, quality.data(), g, periodic, state, run, &after);
    ASSERT_EQ(test::bitsOf(actual), test::bitsOf(expected))
        << what << ", " << run.threads << " threads, grain " << run.grain;
    ASSERT_EQ(after, oracleDraws.state()) << what;
  }
}

// Every axis of at least 3 may wrap around.
Periodic randomPeriodic(Shape g, std::mt19937& rng) {
  const std::int32_t extents[] = {g.M, g.N, g.K};
  Periodic periodic{};
  for (int a = 0; a < 3; ++a) periodic[a] = extents[a] >= 3 && rng() % 3 == 0;
  return periodic;
}

TEST(QualityMap, MapsOfManyShapesKindsAndQualities) {
  std::mt19937 rng(41);
  const std::int32_t sides[] = {1, 2, 3, 4, 7, 16, 33, 100};
  int i = 0;
  for (std::int32_t M : sides) {
    for (std::int32_t N : sides) {
      for (test::MapKind kind : test::allMapKinds()) {
        const Shape g{M, N, 1};
        const QualityKind quality = kQualityKinds[i++ % std::size(kQualityKinds)];
        const Periodic periodic = randomPeriodic(g, rng);
        const std::vector<float> map = test::makeMap(kind, M, N, rng);
        expectSameAsOracle(map, makeQuality(quality, map, g, rng), g, periodic,
                           static_cast<std::uint32_t>(rng()), describe(kind, quality, g, periodic));
      }
    }
  }
}

TEST(QualityMap, VolumesOfManyShapesKindsAndQualities) {
  std::mt19937 rng(42);
  const std::int32_t sides[] = {1, 2, 3, 5, 8, 13, 21};
  const auto side = [&] { return sides[rng() % std::size(sides)]; };
  for (int i = 0; i < 240; ++i) {
    const Shape g{side(), side(), side()};
    const test::MapKind kind = test::allMapKinds()[i % test::allMapKinds().size()];
    const QualityKind quality = kQualityKinds[i / 7 % std::size(kQualityKinds)];
    const Periodic periodic = randomPeriodic(g, rng);
    const std::vector<float> volume = test::makeVolume(kind, g.M, g.N, g.K, rng);
    expectSameAsOracle(volume, makeQuality(quality, volume, g, rng), g, periodic,
                       static_cast<std::uint32_t>(rng()), describe(kind, quality, g, periodic));
  }
}

// Every seam, with holes and with input whose roughness overflows.
TEST(QualityMap, SeamsHolesAndHugeValues) {
  std::mt19937 rng(43);
  const Shape shapes[] = {{37, 31, 1}, {3, 40, 1}, {40, 3, 1}, {11, 9, 7}, {3, 17, 3}, {24, 20, 16}};
  for (const Shape g : shapes) {
    for (int bits = 0; bits < 8; ++bits) {
      const Periodic periodic{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
      if ((periodic[0] && g.M < 3) || (periodic[1] && g.N < 3) || (periodic[2] && g.K < 3)) continue;
      if (periodic[2] && g.K == 1) continue;
      for (const bool huge : {false, true}) {
        for (test::MapKind kind : {test::MapKind::smoothNoisy, test::MapKind::invalid}) {
          std::vector<float> volume = test::makeVolume(kind, g.M, g.N, g.K, rng);
          if (huge) makeSomeHuge(volume, rng);
          const QualityKind quality = huge ? QualityKind::zeros : QualityKind::badWhereInvalid;
          expectSameAsOracle(volume, makeQuality(quality, volume, g, rng), g, periodic,
                             static_cast<std::uint32_t>(rng()),
                             describe(kind, quality, g, periodic) + (huge ? ", huge values" : ""));
        }
      }
    }
  }
}

// Large enough that every stage splits its work at the engine's own grain.
TEST(QualityMap, LargerMapsAndVolumesUseEveryThread) {
  std::mt19937 rng(44);
  const struct {
    Shape g;
    Periodic periodic;
    test::MapKind kind;
    QualityKind quality;
  } cases[] = {
      {{420, 390, 1}, {}, test::MapKind::smoothNoisy, QualityKind::smooth},
      {{400, 410, 1}, {false, true, false}, test::MapKind::invalid, QualityKind::badWhereInvalid},
      {{350, 300, 1}, {true, true, false}, test::MapKind::coarse, QualityKind::twoLevels},
      {{64, 60, 50}, {}, test::MapKind::smoothNoisy, QualityKind::uniform},
      {{40, 80, 60}, {true, true, true}, test::MapKind::invalid, QualityKind::zeros},
  };
  for (const auto& c : cases) {
    const std::vector<float> input = test::makeVolume(c.kind, c.g.M, c.g.N, c.g.K, rng);
    const std::vector<float> quality = makeQuality(c.quality, input, c.g, rng);
    std::vector<float> expected(input.size());
    RandSequence oracleDraws(5);
    oracle::unwrap(input.data(), expected.data(),
                   oracle::Grid{c.g.M, c.g.N, c.g.K, {c.periodic[0], c.periodic[1], c.periodic[2]}},
                   oracleDraws, quality.data());
    for (const int threads : {1, 7, 15}) {
      EXPECT_EQ(test::bitsOf(engineResult(input, quality.data(), c.g, c.periodic, 5, {threads, 0})),
                test::bitsOf(expected))
          << describe(c.kind, c.quality, c.g, c.periodic) << ", " << threads << " threads";
    }
  }
}

// A map whose largest valid value is 0, or that is the same everywhere,
// changes nothing; nor does scaling by a power of two.
TEST(QualityMap, AMapThatSaysNothingGivesTheBitsOfNone) {
  std::mt19937 rng(45);
  const Shape shapes[] = {{60, 70, 1}, {13, 11, 9}};
  for (const Shape g : shapes) {
    for (test::MapKind kind : {test::MapKind::pureNoise, test::MapKind::invalid, test::MapKind::outOfRange}) {
      const std::vector<float> input = test::makeVolume(kind, g.M, g.N, g.K, rng);
      const std::vector<float> none = engineResult(input, nullptr, g, {}, 9, {3, 1});
      for (const float constant : {1.0f, 0.37f, 5e4f, 1e-30f, 3e38f, 0.0f, -0.0f}) {
        std::vector<float> q(input.size(), constant);
        // Whatever the invalid pixels hold.
        for (std::size_t k = 0; k < q.size(); ++k) {
          if (!std::isfinite(input[k])) q[k] = k % 2 ? kNaN : -5.0f;
        }
        EXPECT_EQ(test::bitsOf(engineResult(input, q.data(), g, {}, 9, {3, 1})), test::bitsOf(none))
            << test::describe(kind, g.M, g.N, g.K) << ", constant " << constant;
      }
      const std::vector<float> q = makeQuality(QualityKind::uniform, input, g, rng);
      const std::vector<float> guided = engineResult(input, q.data(), g, {}, 9, {3, 1});
      // A smooth map comes out the same in any order; noise does not.
      if (kind != test::MapKind::invalid) {
        EXPECT_NE(test::bitsOf(guided), test::bitsOf(none)) << test::describe(kind, g.M, g.N, g.K);
      }
      for (const float scale : {2.0f, 1024.0f, 0x1p-20f, 0x1p60f}) {
        std::vector<float> scaled = q;
        for (float& v : scaled) v *= scale;
        EXPECT_EQ(test::bitsOf(engineResult(input, scaled.data(), g, {}, 9, {3, 1})), test::bitsOf(guided))
            << test::describe(kind, g.M, g.N, g.K) << ", scaled by " << scale;
      }
    }
  }
}

// A bad value at a valid pixel refuses the call before any draw: the
// caller's sequence and the process-wide one stay where they were, and the
// output is not touched. The error names the first such element.
TEST(QualityMap, BadValuesAtValidPixelsAreRefusedBeforeAnyDraw) {
  std::mt19937 rng(46);
  const struct {
    Shape g;
    std::vector<std::int64_t> bad;  // elements given bad values; the first is named
    float value;
    const char* words;
  } cases[] = {
      {{20, 30, 1}, {7 + 20 * 11}, kNaN, "NaN at row 7, column 11 (counting from 0)"},
      {{20, 30, 1}, {599}, -1.0f, "-1 at row 19, column 29"},
      {{20, 30, 1}, {0}, kInf, "Inf at row 0, column 0"},
      {{20, 30, 1}, {321, 5, 590}, -kInf, "-Inf at row 5, column 0"},
      {{20, 30, 1}, {40}, -1e-30f, "-1e-30 at row 0, column 2"},
      {{300, 300, 1}, {89999, 45000, 60001}, kNaN, "NaN at row 0, column 150"},
      {{9, 8, 7}, {3 + 9 * 2 + 72 * 5}, -2.5f, "-2.5 at row 3, column 2, slice 5"},
  };
  const float untouched = std::bit_cast<float>(0x7FC0BEEFu);
  for (const auto& c : cases) {
    const std::vector<float> input = test::makeVolume(test::MapKind::smoothNoisy, c.g.M, c.g.N, c.g.K, rng);
    std::vector<float> q = makeQuality(QualityKind::uniform, input, c.g, rng);
    for (std::int64_t k : c.bad) q[static_cast<std::size_t>(k)] = c.value;
    std::int64_t first = c.bad[0];
    for (std::int64_t k : c.bad) first = std::min(first, k);
    for (const int threads : {1, 4, 15}) {
      for (const bool processDraws : {false, true}) {
        std::vector<float> out(input.size(), untouched);
        RandSequence draws(3);
        const std::uint32_t before = processDrawState();
        try {
          unwrapPhaseWith(input.data(), out.data(), {c.g.M, c.g.N, c.g.K},
                          {.draws = processDraws ? nullptr : &draws, .threads = threads, .quality = q.data()},
                          {.grain = 16});
          ADD_FAILURE() << "no error for " << c.words;
        } catch (const UnwrapError& e) {
          EXPECT_EQ(e.code(), UnwrapErrc::invalidQuality);
          EXPECT_STREQ(errorId(e.code()), "invalidQuality");
          EXPECT_EQ(e.element(), first) << c.words;
          EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
          EXPECT_NE(std::string(e.what()).find("finite and 0 or more"), std::string::npos) << e.what();
        }
        EXPECT_EQ(draws.state(), 3u);
        EXPECT_EQ(processDrawState(), before);
        for (float v : out) ASSERT_EQ(test::bitsOf(v), 0x7FC0BEEFu);
      }
    }
  }
}

// A bad value where the phase is invalid is never used; once the phase there
// is valid, it is refused.
TEST(QualityMap, BadValuesAtInvalidPixelsAreNeverUsed) {
  std::mt19937 rng(47);
  const Shape g{30, 40, 1};
  std::vector<float> input = test::makeMap(test::MapKind::smoothNoisy, g.M, g.N, rng);
  input[100] = kNaN;
  input[101] = -kInf;
  std::vector<float> q = makeQuality(QualityKind::uniform, input, g, rng);
  const std::vector<float> good = engineResult(input, q.data(), g, {}, 4, {2, 1});
  q[100] = -1.0f;
  q[101] = kNaN;
  EXPECT_EQ(test::bitsOf(engineResult(input, q.data(), g, {}, 4, {2, 1})), test::bitsOf(good));
  input[101] = 0.5f;
  try {
    engineResult(input, q.data(), g, {}, 4, {2, 1});
    ADD_FAILURE() << "no error";
  } catch (const UnwrapError& e) {
    EXPECT_EQ(e.element(), 101);
  }
}

// An empty grid reads nothing, the quality map included.
TEST(QualityMap, EmptyGridsReadNothing) {
  std::vector<float> none;
  const float bad = kNaN;
  unwrapPhase(none.data(), none.data(), {0, 5, 1}, {.quality = &bad});
  unwrapPhase(none.data(), none.data(), {4, 0, 3}, {.quality = &bad});
}

}  // namespace
}  // namespace keltrix
