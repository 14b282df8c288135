/*
 * Checks the draw generator and the process-wide sequence that hands out blocks of draws.
 * advanceRandState is first compared with plain stepping, then used to predict where reserved
 * blocks begin and end. The reservation tests share one process-wide state, so they measure from
 * the state they find instead of assuming a start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <keltrix/draws.h>
#include "internal/process_draws.h"

namespace keltrix {
namespace {

TEST(RandSequence, DeliversTheWindowsRuntimeDraws) {
  // Without an argument the sequence starts where the Windows rand() does before any srand, the
  // same as after srand(1).
  RandSequence draws;
  const std::vector<std::int32_t> expected = {41, 18467, 6334, 26500, 19169};
  for (std::int32_t want : expected) EXPECT_EQ(draws.next(), want);
}

TEST(RandSequence, DrawsStayWithin15Bits) {
  RandSequence draws(0xFFFFFFFFu);
  for (int i = 0; i < 100000; ++i) {
    const std::int32_t d = draws.next();
    ASSERT_GE(d, 0);
    ASSERT_LE(d, 32767);
  }
}

TEST(RandSequence, JumpAheadMatchesStepping) {
  for (std::uint64_t count : {0ull, 1ull, 2ull, 3ull, 255ull, 1000ull,
                              65537ull, 1234567ull}) {
    RandSequence stepped(12345u);
    for (std::uint64_t i = 0; i < count; ++i) stepped.next();
    // This comparison has to come before the last one, whose stepped.next() moves the state on.
    EXPECT_EQ(advanceRandState(12345u, count), stepped.state()) << count;
    RandSequence jumped(12345u);
    jumped.skip(count);
    EXPECT_EQ(jumped.next(), stepped.next()) << count;
  }
  // The period is 2^32: a full turn comes back to the start.
  EXPECT_EQ(advanceRandState(777u, 1ull << 32), 777u);
}

TEST(ProcessDraws, ReservationTakesContiguousBlocks) {
  const std::uint32_t before = processDrawState();
  const std::uint32_t a = reserveProcessDraws(9);
  const std::uint32_t b = reserveProcessDraws(4);
  EXPECT_EQ(a, before);
  EXPECT_EQ(b, advanceRandState(before, 9));
  EXPECT_EQ(processDrawState(), advanceRandState(before, 13));
  EXPECT_EQ(reserveProcessDraws(0), processDrawState());
}

TEST(ProcessDraws, ConcurrentReservationsNeitherOverlapNorTear) {
  const std::uint32_t before = processDrawState();
  constexpr int kThreads = 12;
  constexpr int kCallsEach = 2000;
  std::mutex mutex;
  std::map<std::uint32_t, std::uint64_t> blocks;  // start state -> length
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::uint32_t, std::uint64_t>> mine;
      for (int i = 0; i < kCallsEach; ++i) {
        // Lengths run from 1 to 50, so the 24000 blocks cover at most 1200000 draws, far below the
        // period of 2^32; a start state seen twice therefore means an overlap.
        const std::uint64_t count = 1 + static_cast<std::uint64_t>((t * 7 + i) % 50);
        mine.emplace_back(reserveProcessDraws(count), count);
      }
      // Taken only after the thread's reservations are done, so the lock does not serialise the
      // calls under test.
      std::lock_guard lock(mutex);
      for (auto [start, count] : mine) {
        ASSERT_TRUE(blocks.emplace(start, count).second) << "block given twice";
      }
    });
  }
  for (auto& th : threads) th.join();
  // The blocks chain from the old state to the new one without a gap.
  std::uint32_t state = before;
  std::size_t chained = 0;
  while (chained < blocks.size()) {
    // Distinct starts alone would still allow partial overlap; following each block's length to
    // the next start rules that out.
    auto it = blocks.find(state);
    ASSERT_NE(it, blocks.end()) << "gap after " << chained << " blocks";
    state = advanceRandState(state, it->second);
    ++chained;
  }
  EXPECT_EQ(state, processDrawState());
}

}  // namespace
}  // namespace keltrix
