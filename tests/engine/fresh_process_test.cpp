// Runs in a process of its own: the process-wide sequence starts at state 1,
// and successive calls continue it.
#include <gtest/gtest.h>

#include <vector>

#include <keltrix/phase_unwrap.h>
#include "internal/process_draws.h"
#include "test_support.h"

namespace keltrix {
namespace {

TEST(FreshProcess, CallsContinueOneSequenceFromStateOne) {
  ASSERT_EQ(processDrawState(), 1u);
  const std::vector<float> map = {0.0f, 1.2f, 2.4f, 2.0f, -3.1f,
                                  -1.9f, -2.3f, -1.1f, 0.1f};
  std::vector<float> first(9), second(9), wantFirst(9), wantSecond(9);
  unwrapPhaseMap(map.data(), first.data(), 3, 3);
  EXPECT_EQ(processDrawState(), advanceRandState(1, 9));
  unwrapPhaseMap(map.data(), second.data(), 3, 3);
  EXPECT_EQ(processDrawState(), advanceRandState(1, 18));

  RandSequence fromStart(1);
  unwrapPhaseMap(map.data(), wantFirst.data(), 3, 3, {.draws = &fromStart});
  unwrapPhaseMap(map.data(), wantSecond.data(), 3, 3, {.draws = &fromStart});
  EXPECT_EQ(test::bitsOf(first), test::bitsOf(wantFirst));
  EXPECT_EQ(test::bitsOf(second), test::bitsOf(wantSecond));
  // A call with its own draws leaves the process sequence alone.
  EXPECT_EQ(processDrawState(), advanceRandState(1, 18));
}

}  // namespace
}  // namespace keltrix
