// Built against an engine whose products were let through to the compiler's
// contraction (-ffp-contract=fast, safeguard compiled out): it must refuse
// every call with a clear error instead of returning other bits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/contraction_check.h"
#include "internal/process_draws.h"
#include <keltrix/phase_unwrap.h>

namespace keltrix {
namespace {

#if defined(__FMA__) || defined(__ARM_FEATURE_FMA) || defined(__aarch64__)
constexpr bool kTargetFuses = true;
#else
constexpr bool kTargetFuses = false;
#endif

TEST(FusedBuild, FailsItsSelfCheck) {
  if (!kTargetFuses) GTEST_SKIP() << "this target has no fused multiply-add";
  EXPECT_FALSE(productsStayUnfused());
}

TEST(FusedBuild, RefusesEveryCallBeforeAnythingHappens) {
  if (!kTargetFuses) GTEST_SKIP() << "this target has no fused multiply-add";
  const std::int32_t M = 9, N = 7;
  const std::vector<float> map(static_cast<std::size_t>(M) * N, 0.5f);
  const float untouched = std::bit_cast<float>(0x7FC0BEEFu);
  for (int call = 0; call < 2; ++call) {  // the verdict is kept, not made once
    std::vector<float> out(map.size(), untouched);
    const std::uint32_t before = processDrawState();
    try {
      unwrapPhaseMap(map.data(), out.data(), M, N);
      ADD_FAILURE() << "no error";
    } catch (const UnwrapError& e) {
      EXPECT_EQ(e.code(), UnwrapErrc::miscompiled);
      EXPECT_STREQ(errorId(e.code()), "miscompiled");
      EXPECT_NE(std::string(e.what()).find("-ffp-contract=off"), std::string::npos) << e.what();
    }
    EXPECT_EQ(processDrawState(), before);
    for (float v : out) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0x7FC0BEEFu);
  }
}

}  // namespace
}  // namespace keltrix
