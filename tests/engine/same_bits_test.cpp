// The same bits on every machine and with every compiler's flags: whole
// calls and the stages that hold products, compared with digests of the
// results of the reference build (x86-64, GCC, -ffp-contract=off). This file
// also runs against engines built with the compilers' own defaults (see
// contraction_builds.cmake); the maps are made with integer arithmetic and
// exact conversions only, so they too are the same bits everywhere.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/contraction_check.h"
#include "internal/stages.h"

namespace keltrix {
namespace {

std::uint64_t digestOf(const std::vector<float>& values) {
  std::uint64_t hash = 0xCBF29CE484222325u;  // FNV-1a over the bit patterns
  for (float v : values) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    for (int byte = 0; byte < 4; ++byte, bits >>= 8) {
      hash = (hash ^ (bits & 0xFFu)) * 0x100000001B3u;
    }
  }
  return hash;
}

// A small integer generator of its own, the same on every platform.
class Integers {
 public:
  explicit Integers(std::uint64_t seed) : state_(seed * 2 + 1) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_;
};

enum class Kind {
  levels,  // a noisy wrapped ramp in eight levels per turn: few distinct
           // roughness values, so many equal keys, and a contracted build
           // changes the result every time
  holes,   // the same with one value in 19 invalid (NaN): partial roughness
  noise,   // every value of the form k * 2^-22 within [-pi, pi]
  ramp,    // a wrapped tilted plane with a little noise
};

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::levels: return "levels";
    case Kind::holes: return "holes";
    case Kind::noise: return "noise";
    case Kind::ramp: return "ramp";
  }
  return "?";
}

std::vector<float> makeMap(Kind kind, std::int32_t M, std::int32_t N, std::uint64_t seed) {
  // -pi ... 3*pi/4 in steps of pi/4.
  static constexpr float kLevels[8] = {-0x1.921fb4p+1f, -0x1.2d97c8p+1f, -0x1.921fb6p+0f,
                                       -0x1.921fb6p-1f, 0.0f,            0x1.921fb6p-1f,
                                       0x1.921fb6p+0f,  0x1.2d97c8p+1f};
  // About 2*pi in units of 2^-20.
  constexpr std::int64_t kTurn = 6588397;
  Integers integers(seed);
  std::vector<float> map(static_cast<std::size_t>(M) * static_cast<std::size_t>(N));
  for (std::int32_t c = 0; c < N; ++c) {
    for (std::int32_t r = 0; r < M; ++r) {
      float v = 0;
      switch (kind) {
        case Kind::levels:
        case Kind::holes:
          v = kLevels[(3 * std::int64_t{r} + 5 * std::int64_t{c} + integers.next() % 3) % 8];
          if (kind == Kind::holes && integers.next() % 19 == 0) {
            v = std::bit_cast<float>(0x7FC00000u);
          }
          break;
        case Kind::noise: {
          const auto k = static_cast<std::int32_t>(integers.next() % 26353589) - 13176794;
          v = static_cast<float>(k) * 0x1p-22f;  // both steps exact
          break;
        }
        case Kind::ramp: {
          const std::int64_t t = 40503 * std::int64_t{r} + 71237 * std::int64_t{c} +
                                 static_cast<std::int64_t>(integers.next() % 400000);
          v = static_cast<float>(t % kTurn - kTurn / 2) * 0x1p-20f;
          break;
        }
      }
      map[static_cast<std::size_t>(r) + static_cast<std::size_t>(M) * c] = v;
    }
  }
  return map;
}

struct WholeCall {
  Kind kind;
  std::int32_t M, N;
  std::uint64_t seed;
  std::uint64_t digest;
};

// Maps of 400 x 400 run several workers in every stage.
const WholeCall kWholeCalls[] = {
    {Kind::levels, 400, 400, 1, 0xC660DB624017C9C9},
    {Kind::levels, 37, 23, 2, 0x6E6B3E87980073F5},
    {Kind::levels, 50, 50, 3, 0x74A6BFCAE851485A},
    {Kind::levels, 3, 200, 3, 0xC6BC58CEB8B6CABC},
    {Kind::holes, 400, 400, 8, 0x4873D4121C8D9EB8},
    {Kind::holes, 41, 29, 9, 0x0461A78D6F9C390D},
    {Kind::noise, 400, 400, 4, 0x7D35D9D4B575B44C},
    {Kind::noise, 19, 31, 5, 0xF154CD944DF37B27},
    {Kind::ramp, 400, 400, 6, 0xECEF32198EEFB095},
    {Kind::ramp, 120, 7, 7, 0xD6ECDBFF5C14B14C},
};

TEST(SameBits, TheBuildChecksItselfAndPasses) { EXPECT_TRUE(productsStayUnfused()); }

TEST(SameBits, WholeCallsForAnyThreadCount) {
  for (const WholeCall& call : kWholeCalls) {
    const std::vector<float> map = makeMap(call.kind, call.M, call.N, call.seed);
    for (int threads : {1, 4}) {
      std::vector<float> out(map.size());
      RandSequence draws(static_cast<std::uint32_t>(call.seed));
      UnwrapOptions options;
      options.draws = &draws;
      options.threads = threads;
      unwrapPhaseMap(map.data(), out.data(), call.M, call.N, options);
      EXPECT_EQ(digestOf(out), call.digest)
          << nameOf(call.kind) << " " << call.M << "x" << call.N << ", " << threads
          << " threads";
    }
  }
}

TEST(SameBits, Roughness) {
  const struct {
    Kind kind;
    std::int32_t M, N;
    std::uint64_t digest;
  } cases[] = {
      {Kind::levels, 400, 400, 0x6B208326A62EBDCB},
      {Kind::holes, 400, 400, 0xD2D5353F869FA532},
      {Kind::noise, 400, 400, 0xFEB6B32E4DF7688E},
      {Kind::ramp, 67, 5, 0xAE2E5D9BB0414F3D},
  };
  for (const auto& c : cases) {
    const std::vector<float> map = makeMap(c.kind, c.M, c.N, 11);
    std::vector<float> roughness(map.size(), 0.0f);
    computeRoughness(map.data(), roughness.data(), GridShape(c.M, c.N));
    EXPECT_EQ(digestOf(roughness), c.digest) << nameOf(c.kind) << " " << c.M << "x" << c.N;
  }
}

// A quality map made with integers and exact conversions: k * 2^-12, k in
// 0 ... 4095, a few of them 0.
std::vector<float> makeQuality(std::size_t count, std::uint64_t seed) {
  Integers integers(seed);
  std::vector<float> quality(count);
  for (float& q : quality) q = static_cast<float>(integers.next() % 4096) * 0x1p-12f;
  return quality;
}

// Whole calls with a quality map, whose keys hold a product and quotients.
TEST(SameBits, WholeCallsWithAQualityMap) {
  const WholeCall calls[] = {
      {Kind::levels, 400, 400, 21, 0x95BE5BBBA44088BC},
      {Kind::holes, 400, 400, 22, 0xA471F663A8F02791},
      {Kind::noise, 300, 310, 23, 0x5236FCE907B5BD4A},
      {Kind::ramp, 41, 29, 24, 0xC5C9B1C718FFA95C},
  };
  for (const WholeCall& call : calls) {
    const std::vector<float> map = makeMap(call.kind, call.M, call.N, call.seed);
    const std::vector<float> quality = makeQuality(map.size(), call.seed + 100);
    for (int threads : {1, 4}) {
      std::vector<float> out(map.size());
      RandSequence draws(static_cast<std::uint32_t>(call.seed));
      unwrapPhaseMap(map.data(), out.data(), call.M, call.N,
                     {.draws = &draws, .threads = threads, .quality = quality.data()});
      EXPECT_EQ(digestOf(out), call.digest)
          << nameOf(call.kind) << " " << call.M << "x" << call.N << ", " << threads << " threads";
    }
  }
}

// The stand-alone applyCycles and the copy the pipeline writes with.
TEST(SameBits, ApplyCyclesAloneAndInWriteUnwrapped) {
  const std::int32_t count = 4096;
  const std::vector<float> phases = makeMap(Kind::noise, count, 1, 12);
  Integers integers(13);
  std::vector<Pixel> pixels(static_cast<std::size_t>(count));
  std::vector<std::int32_t> cycles(pixels.size());
  pixels[0] = Pixel{-count, 0};
  for (std::size_t k = 1; k < pixels.size(); ++k) {
    cycles[k] = static_cast<std::int32_t>(integers.next() % 2001) - 1000;
    pixels[k] = Pixel{0, static_cast<std::uint32_t>(cycles[k])};
  }
  std::vector<float> alone(phases.size());
  for (std::size_t k = 0; k < phases.size(); ++k) alone[k] = applyCycles(phases[k], cycles[k]);
  std::vector<float> written(phases.size());
  writeUnwrapped(phases.data(), pixels.data(), written.data(), GridShape(count, 1), false);
  EXPECT_EQ(digestOf(alone), 0xED69BAE0B2F49584u);
  EXPECT_EQ(digestOf(written), digestOf(alone));
}

}  // namespace
}  // namespace keltrix
