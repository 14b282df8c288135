// Many threads calling the engine at once on the process-wide draw sequence:
// every call takes one contiguous block of M*N draws, no block overlaps
// another, none is lost, and every result is the oracle's for its block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "internal/process_draws.h"

namespace keltrix {
namespace {

struct Call {
  std::int32_t M, N;
  std::vector<float> map;
  std::vector<float> result;
  bool placed = false;
};

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Concurrency, CallsTakeDisjointContiguousBlocks) {
  constexpr int kThreads = 12;
  constexpr int kCallsEach = 40;
  // Maps of two rows are all border, so their results depend on every draw
  // and tell the blocks apart; their sizes differ from call to call.
  std::vector<std::vector<Call>> calls(kThreads);
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> phase(-3.1f, 3.1f);
  std::uint64_t totalDraws = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCallsEach; ++i) {
      Call c;
      c.M = 2;
      c.N = 24 + static_cast<std::int32_t>(rng() % 24);
      for (int k = 0; k < c.M * c.N; ++k) c.map.push_back(phase(rng));
      c.result.resize(c.map.size());
      totalDraws += c.map.size();
      calls[t].push_back(std::move(c));
    }
  }
  const std::uint32_t start = processDrawState();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (Call& c : calls[t]) {
        unwrapPhaseMap(c.map.data(), c.result.data(), c.M, c.N, {.threads = 1 + (t % 3)});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(processDrawState(), advanceRandState(start, totalDraws)) << "draws lost or repeated";

  // Walk the sequence from the start: at each place some call's result must
  // be the oracle's for the block beginning there. A map's result rarely
  // depends so little on the draws that two calls fit one place; the search
  // then tries each.
  std::vector<Call*> all;
  for (auto& list : calls) for (Call& c : list) all.push_back(&c);
  std::function<bool(std::uint32_t, std::size_t)> place = [&](std::uint32_t state,
                                                              std::size_t placed) {
    if (placed == all.size()) return true;
    for (Call* c : all) {
      if (c->placed) continue;
      std::vector<float> expected(c->map.size());
      RandSequence draws(state);
      oracle::unwrapPhaseMap(c->map.data(), expected.data(), c->M, c->N, draws);
      if (!sameBits(expected, c->result)) continue;
      c->placed = true;
      if (place(advanceRandState(state, c->map.size()), placed + 1)) return true;
      c->placed = false;
    }
    return false;
  };
  EXPECT_TRUE(place(start, 0)) << "the results do not tile the sequence of draws";
}

}  // namespace
}  // namespace keltrix
