// Volumes and periodic axes: the engine against the oracle, bit for bit, on
// many shapes, kinds, periodic settings and thread counts; a volume of one
// slice against the map.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "test_maps.h"
#include "test_support.h"

namespace keltrix {
namespace {

using Periodic = std::array<bool, 3>;

// Rows, columns and slices, in the order of the three periodic flags.
struct Shape {
  std::int32_t M, N, K;
};

// Names the case in failure messages, for example with " wrapping rows slices" at its end, or "
// wrapping none".
std::string describe(test::MapKind kind, Shape g, Periodic periodic) {
  std::string text = test::describe(kind, g.M, g.N, g.K) + " wrapping";
  const char* axes[] = {" rows", " cols", " slices"};
  bool any = false;
  for (int a = 0; a < 3; ++a) {
    if (periodic[a]) text += axes[a];
    any = any || periodic[a];
  }
  return any ? text : text + " none";
}

// The oracle runs once, and the engine then runs once per thread count, each from the same draw
// state, so the number of threads must not show in the result. A failed ASSERT leaves only this
// helper; the calling test goes on to its next case.
void expectSameAsOracle(const std::vector<float>& volume, Shape g, Periodic periodic,
                        std::uint32_t state, const std::string& what,
                        std::initializer_list<int> threadCounts = {1, 3, 8}) {
  std::vector<float> expected(volume.size());
  RandSequence oracleDraws(state);
  oracle::unwrap(volume.data(), expected.data(),
                 oracle::Grid{g.M, g.N, g.K, {periodic[0], periodic[1], periodic[2]}},
                 oracleDraws);
  for (int threads : threadCounts) {
    std::vector<float> actual(volume.size());
    RandSequence draws(state);
    unwrapPhaseVolume(volume.data(), actual.data(), g.M, g.N, g.K,
                      {.draws = &draws, .threads = threads, .periodic = periodic});
    // Bits rather than floats, so that NaN elements can match and a difference in the sign of zero
    // is caught.
    ASSERT_EQ(test::bitsOf(actual), test::bitsOf(expected)) << what << ", " << threads
                                                            << " threads";
    // Equal output is not enough: the engine must also leave the draws where the oracle does, or a
    // caller's next call with the same source would differ.
    ASSERT_EQ(draws.state(), oracleDraws.state()) << what;
  }
}

// Every axis of at least 3 may wrap around.
Periodic randomPeriodic(Shape g, std::mt19937& rng) {
  const std::int32_t extents[] = {g.M, g.N, g.K};
  Periodic periodic{};
  // A shorter axis is settled before rng() is reached, so it uses up no random number. A longer
  // one wraps in about one case of three.
  for (int a = 0; a < 3; ++a) periodic[a] = extents[a] >= 3 && rng() % 3 == 0;
  return periodic;
}

TEST(VolumeDifferential, RandomVolumesOfManyShapes) {
  // A fixed seed, so that a failing case comes up again on the next run. Adding or removing a use
  // of rng changes all the cases after it.
  std::mt19937 rng(14);
  const std::int32_t sides[] = {1, 2, 3, 4, 5, 8, 13, 21, 40};
  const auto side = [&] { return sides[rng() % std::size(sides)]; };
  for (int i = 0; i < 300; ++i) {
    // Braces evaluate their elements from left to right, so the sides are drawn in the order M, N,
    // K with any compiler.
    const Shape g{side(), side(), side()};
    // Kinds take turns rather than being drawn, so 300 volumes spread evenly over them.
    const test::MapKind kind = test::allMapKinds()[i % test::allMapKinds().size()];
    const Periodic periodic = randomPeriodic(g, rng);
    const std::vector<float> volume = test::makeVolume(kind, g.M, g.N, g.K, rng);
    expectSameAsOracle(volume, g, periodic, static_cast<std::uint32_t>(rng()),
                       describe(kind, g, periodic));
  }
}

// Lines, sheets and cubes, with every periodic setting they allow.
TEST(VolumeDifferential, ThinAndFlatVolumesWithEveryPeriodicSetting) {
  std::mt19937 rng(15);
  const Shape shapes[] = {{1, 1, 40}, {40, 1, 1}, {1, 40, 1}, {2, 2, 40}, {40, 2, 2},
                          {37, 31, 1}, {30, 30, 2}, {2, 30, 30}, {30, 2, 30}, {1, 25, 25},
                          {25, 1, 25},  {3, 3, 3},   {3, 17, 3}, {11, 9, 7},  {24, 24, 24}};
  for (Shape g : shapes) {
    for (int bits = 0; bits < 8; ++bits) {
      // One bit per axis: 5 is binary 101, so rows and slices wrap and columns do not.
      const Periodic periodic{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
      // The engine refuses a periodic axis shorter than 3 with an error, so such settings are left
      // out. For 1x1x40 only 0 and 4 remain, no wrapping and wrapping slices.
      if ((periodic[0] && g.M < 3) || (periodic[1] && g.N < 3) || (periodic[2] && g.K < 3)) {
        continue;
      }
      for (test::MapKind kind : {test::MapKind::smoothNoisy, test::MapKind::coarse,
                                 test::MapKind::invalid}) {
        expectSameAsOracle(test::makeVolume(kind, g.M, g.N, g.K, rng), g, periodic,
                           static_cast<std::uint32_t>(rng()), describe(kind, g, periodic));
      }
    }
  }
}

// Large enough that every stage splits its work and the ordering runs in
// parallel.
TEST(VolumeDifferential, LargerVolumesUseEveryThread) {
  std::mt19937 rng(16);
  // The axes of extent 2 in the last two shapes are too short to wrap, so their flags stay false.
  // The first shape has 64 * 60 * 50 = 192000 elements.
  const struct {
    Shape g;
    Periodic periodic;
  } cases[] = {{{64, 60, 50}, {false, false, false}},
               {{70, 50, 40}, {true, false, true}},
               {{40, 80, 60}, {true, true, true}},
               {{300, 300, 2}, {false, true, false}},
               {{2, 300, 300}, {false, false, true}}};
  for (const auto& c : cases) {
    for (test::MapKind kind : {test::MapKind::smoothNoisy, test::MapKind::coarse,
                               test::MapKind::invalid}) {
      // The same starting state, 7, serves every case. The thread counts replace the default ones
      // and include an odd one that does not divide these extents evenly in general.
      expectSameAsOracle(test::makeVolume(kind, c.g.M, c.g.N, c.g.K, rng), c.g, c.periodic, 7,
                         describe(kind, c.g, c.periodic), {1, 4, 15});
    }
  }
}

// Maps go through the volume call as a single slice, whose slice axis is too short to wrap. That
// leaves three settings with at least one periodic axis, tried on every pair of sides and every
// kind.
TEST(VolumeDifferential, PeriodicMapsOfManyShapes) {
  std::mt19937 rng(17);
  const std::int32_t sides[] = {1, 2, 3, 4, 7, 16, 33, 100};
  for (std::int32_t M : sides) {
    for (std::int32_t N : sides) {
      const Shape g{M, N, 1};
      for (Periodic periodic : {Periodic{true, false, false}, Periodic{false, true, false},
                                Periodic{true, true, false}}) {
        // Sides of 1 and 2 take part only along an axis that does not wrap, as in a 2x100 map
        // periodic in its columns.
        if ((periodic[0] && M < 3) || (periodic[1] && N < 3)) continue;
        for (test::MapKind kind : test::allMapKinds()) {
          expectSameAsOracle(test::makeMap(kind, M, N, rng), g, periodic,
                             static_cast<std::uint32_t>(rng()), describe(kind, g, periodic));
        }
      }
    }
  }
}

// A volume of one slice is the map, draws included, periodic or not.
TEST(VolumeDifferential, OneSliceIsTheMap) {
  // No oracle here: the two public calls are compared with each other, so this holds them to one
  // behaviour whatever that behaviour is.
  std::mt19937 rng(18);
  const std::int32_t sides[] = {1, 2, 3, 5, 17, 64, 300};
  for (std::int32_t M : sides) {
    for (std::int32_t N : sides) {
      for (Periodic periodic : {Periodic{}, Periodic{true, false, false},
                                Periodic{false, true, false}, Periodic{true, true, false}}) {
        if ((periodic[0] && M < 3) || (periodic[1] && N < 3)) continue;
        for (test::MapKind kind : test::allMapKinds()) {
          const std::vector<float> map = test::makeMap(kind, M, N, rng);
          std::vector<float> asMap(map.size()), asVolume(map.size());
          // Two sources with the same start, since sharing one would give the second call later
          // draws than the first.
          RandSequence mapDraws(3), volumeDraws(3);
          unwrapPhaseMap(map.data(), asMap.data(), M, N,
                         {.draws = &mapDraws, .threads = 4, .periodic = periodic});
          unwrapPhaseVolume(map.data(), asVolume.data(), M, N, 1,
                            {.draws = &volumeDraws, .threads = 4, .periodic = periodic});
          const std::string what = describe(kind, {M, N, 1}, periodic);
          ASSERT_EQ(test::bitsOf(asVolume), test::bitsOf(asMap)) << what;
          // Both calls must also use up the draws alike, so that one can replace the other in the
          // middle of a sequence of calls.
          ASSERT_EQ(volumeDraws.state(), mapDraws.state()) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace keltrix
