// A cancelled call: it stops, throws UnwrapError(cancelled), writes nothing
// to its output and gives its draws back; a call the flag reaches too late
// finishes with the usual bits. Each stage gives up on a stop request it
// sees, and the joining pass never waits for an ordering that stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "internal/order_and_join.h"
#include "internal/pair_ordering.h"
#include "internal/parallel_joining.h"
#include "internal/process_draws.h"
#include "internal/sorted_prefix.h"
#include "internal/stages.h"
#include "internal/stop_request.h"
#include "internal/thread_pool.h"
#include <keltrix/phase_unwrap.h>
#include "test_maps.h"
#include "test_support.h"

namespace keltrix {
namespace {

using test::bitsOf;

constexpr float kUntouched = -12345.0f;

std::vector<float> mapOf(std::int32_t M, std::int32_t N, unsigned seed = 3) {
  std::mt19937 rng(seed);
  return test::makeMap(test::MapKind::smoothNoisy, M, N, rng);
}

TEST(Cancel, ErrorIdAndMessage) {
  EXPECT_STREQ(errorId(UnwrapErrc::cancelled), "cancelled");
  const UnwrapError e(UnwrapErrc::cancelled);
  EXPECT_EQ(e.code(), UnwrapErrc::cancelled);
  EXPECT_STREQ(e.what(), "cancelled");
}

// A flag set before the call, for each source of draws.
TEST(Cancel, FlagSetBeforeTheCallWritesNothingAndTakesNoDraw) {
  const std::vector<float> in = mapOf(40, 30);
  std::atomic<bool> cancel{true};
  for (int threads : {1, 4}) {
    std::vector<float> out(in.size(), kUntouched);
    UnwrapOptions options;
    options.threads = threads;
    options.cancel = &cancel;
    const std::uint32_t before = processDrawState();
    try {
      unwrapPhaseMap(in.data(), out.data(), 40, 30, options);
      ADD_FAILURE() << "not cancelled";
    } catch (const UnwrapError& e) {
      EXPECT_EQ(e.code(), UnwrapErrc::cancelled);
    }
    EXPECT_EQ(processDrawState(), before);
    RandSequence own(5);
    options.draws = &own;
    EXPECT_THROW(unwrapPhaseMap(in.data(), out.data(), 40, 30, options), UnwrapError);
    EXPECT_EQ(own.state(), 5u);
    EXPECT_EQ(bitsOf(out), bitsOf(std::vector<float>(in.size(), kUntouched)));
  }
}

// Sets the flag at its first draw: a generic source draws on the caller's
// thread, so the flag is surely set inside the call.
class CancellingDraws final : public DrawSource {
 public:
  explicit CancellingDraws(std::atomic<bool>& flag) : flag_(flag) {}
  std::int32_t next() override {
    flag_.store(true);
    ++used_;
    return 7;
  }
  std::size_t used() const { return used_; }

 private:
  std::atomic<bool>& flag_;
  std::size_t used_ = 0;
};

TEST(Cancel, FlagSetDuringTheCallWritesNothing) {
  const std::vector<float> in = mapOf(64, 50);
  for (int threads : {1, 3}) {
    std::atomic<bool> cancel{false};
    CancellingDraws draws(cancel);
    std::vector<float> out(in.size(), kUntouched);
    UnwrapOptions options;
    options.threads = threads;
    options.cancel = &cancel;
    options.draws = &draws;
    EXPECT_THROW(unwrapPhaseMap(in.data(), out.data(), 64, 50, options), UnwrapError);
    EXPECT_EQ(bitsOf(out), bitsOf(std::vector<float>(in.size(), kUntouched)));
    // A source of the caller's other than a RandSequence keeps what it gave:
    // the draws up to the column where the call saw the flag.
    EXPECT_GE(draws.used(), 1u);
    EXPECT_LT(draws.used(), in.size());
  }
}

// The flag at many moments of calls on many threads: each call either
// finishes with the bits of an undisturbed call or is cancelled with its
// output untouched and the sequence where it was. Run under ThreadSanitizer
// too.
TEST(Cancel, AtAnyMomentACallFinishesExactlyOrLeavesEverythingAsItWas) {
  const std::int32_t M = 300, N = 400;
  const std::vector<float> in = mapOf(M, N, 11);
  std::vector<float> want(in.size());
  {
    RandSequence draws(9);
    UnwrapOptions options;
    options.draws = &draws;
    unwrapPhaseMap(in.data(), want.data(), M, N, options);
  }
  int cancelled = 0, finished = 0;
  for (int delayMicros : {0, 50, 200, 1000, 3000, 10000, 30000}) {
    for (int threads : {1, 2, 5}) {
      for (bool processSequence : {false, true}) {
        std::atomic<bool> cancel{false};
        std::vector<float> out(in.size(), kUntouched);
        RandSequence own(9);
        UnwrapOptions options;
        options.threads = threads;
        options.cancel = &cancel;
        options.draws = processSequence ? nullptr : &own;
        const std::uint32_t processBefore = processDrawState();
        std::thread setter([&] {
          std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
          cancel.store(true);
        });
        bool wasCancelled = false;
        try {
          unwrapPhaseMap(in.data(), out.data(), M, N, options);
        } catch (const UnwrapError& e) {
          EXPECT_EQ(e.code(), UnwrapErrc::cancelled);
          wasCancelled = true;
        }
        setter.join();
        const std::uint32_t start = processSequence ? processBefore : 9u;
        const std::uint32_t state = processSequence ? processDrawState() : own.state();
        if (wasCancelled) {
          ++cancelled;
          EXPECT_EQ(bitsOf(out), bitsOf(std::vector<float>(in.size(), kUntouched)));
          EXPECT_EQ(state, start) << delayMicros << " us, " << threads << " threads";
        } else {
          ++finished;
          if (!processSequence) {
            EXPECT_EQ(bitsOf(out), bitsOf(want)) << delayMicros << " us, " << threads << " threads";
          }
          EXPECT_EQ(state, advanceRandState(start, in.size()));
        }
      }
    }
  }
  EXPECT_GT(cancelled, 0);
  RecordProperty("cancelled", cancelled);
  RecordProperty("finished", finished);
}

TEST(Cancel, ProcessDrawsComeBackOnlyWhenNoneWereTakenSince) {
  const std::uint32_t before = processDrawState();
  const std::uint32_t first = reserveProcessDraws(10);
  EXPECT_EQ(first, before);
  EXPECT_TRUE(returnProcessDraws(first, 10));
  EXPECT_EQ(processDrawState(), before);
  const std::uint32_t mine = reserveProcessDraws(10);
  const std::uint32_t theirs = reserveProcessDraws(4);
  EXPECT_FALSE(returnProcessDraws(mine, 10));  // would hand theirs out again
  EXPECT_EQ(processDrawState(), advanceRandState(theirs, 4));
}

TEST(Cancel, StopRequestLatchesOnceSeen) {
  std::atomic<bool> flag{false};
  const StopRequest stop(&flag);
  EXPECT_FALSE(stop());
  EXPECT_FALSE(stop.seen());
  flag.store(true);
  EXPECT_TRUE(stop());
  flag.store(false);  // too late: the call counts as stopped
  EXPECT_TRUE(stop());
  EXPECT_TRUE(stop.seen());
  EXPECT_FALSE(stopNow(nullptr));
}

// Each stage, given a request already set, leaves its arrays as they were,
// on a map and on a volume whose axes all wrap around.
TEST(Cancel, EveryStageGivesUpOnARequestItSees) {
  const std::atomic<bool> flag{true};
  for (const GridShape shape : {GridShape(70, 90), GridShape(20, 21, 22, {true, true, true})}) {
    std::mt19937 rng(3);
    const std::vector<float> in = test::makeVolume(
        test::MapKind::smoothNoisy, static_cast<std::int32_t>(shape.rows()),
        static_cast<std::int32_t>(shape.cols()), static_cast<std::int32_t>(shape.slices()), rng);
    const std::int64_t M = shape.rows();
    const auto P = static_cast<std::size_t>(shape.pairCount());
    const auto buildAll = [&](const float* roughness, PixelPair* pairs, ThreadPool* pool,
                              const StopRequest* stop) {
      buildDownPairs(in.data(), roughness, pairs, shape, pool, stop);
      buildAcrossPairs(in.data(), roughness, pairs, shape, pool, stop);
      buildSlicePairs(in.data(), roughness, pairs, shape, pool, stop);
      buildSeamPairs(in.data(), roughness, pairs, shape, pool, stop);
    };
    for (int threads : {1, 4}) {
      std::optional<ThreadPool> workers;
      if (threads > 1) workers.emplace(threads);
      ThreadPool* pool = workers ? &*workers : nullptr;
      const StopRequest stop(&flag);
      std::vector<Pixel> pixels(in.size(), Pixel{12345, 6});
      std::vector<float> roughness(in.size(), kUntouched);
      RandSequence draws(1);
      initPixels(in.data(), pixels.data(), roughness.data(), shape, draws, pool, &stop);
      EXPECT_EQ(pixels[0].link, 12345);
      EXPECT_EQ(bitsOf(roughness[0]), bitsOf(kUntouched));
      computeRoughness(in.data(), roughness.data(), shape, pool, &stop);
      EXPECT_EQ(bitsOf(roughness[static_cast<std::size_t>(M + 1)]), bitsOf(kUntouched));
      std::vector<PixelPair> pairs(P, PixelPair{~0ull});
      buildAll(roughness.data(), pairs.data(), pool, &stop);
      EXPECT_EQ(pairs[0].bits, ~0ull);
      EXPECT_EQ(pairs[P - 1].bits, ~0ull);

      // A real pair array for the ordering and the joining pass.
      const StopRequest none;
      initPixels(in.data(), pixels.data(), roughness.data(), shape, draws, pool, &none);
      computeRoughness(in.data(), roughness.data(), shape, pool, &none);
      buildAll(roughness.data(), pairs.data(), pool, &none);
      const auto count = static_cast<std::int32_t>(P);
      PairOrdering ordering(count, workersOf(pool), 1, &stop);
      ParallelJoin joining(shape, workersOf(pool));
      const std::vector<Pixel> before = pixels;
      ordering.start(pairs.data(), count, pool);
      joining.begin(pixels.data(), pairs.data(), count, &ordering.prefix());
      orderAndJoin(ordering, joining, pool);  // must not wait forever
      for (std::size_t k = 0; k < pixels.size(); ++k) {
        ASSERT_EQ(pixels[k].link, before[k].link) << k;
      }
      EXPECT_EQ(ordering.prefix().waitBeyond(0), -1);
    }
  }
}

// Workers that come while the rounds run are taken in at a round's end; when
// member 0 sees the stop at that same end, the pass ends there, and none of
// them may be let in to a round that the others never come to. Here the
// prefix holds the rounds at each 4096 pairs: a team of four runs the first
// window, twelve more workers come, the second window is finished, and the
// stop comes while member 0 waits for the third, after it has taken them in.
TEST(Cancel, AStopAtTheRoundEndThatTakesWorkersInEndsThePassForAll) {
  const std::int32_t M = 100, N = 100;
  const GridShape shape(M, N);
  const std::vector<float> in = mapOf(M, N, 4);
  std::vector<Pixel> start(in.size());
  std::vector<float> roughness(in.size());
  std::vector<PixelPair> pairs(static_cast<std::size_t>(shape.pairCount()));
  RandSequence draws(5);
  initPixels(in.data(), start.data(), roughness.data(), shape, draws);
  computeRoughness(in.data(), roughness.data(), shape);
  buildDownPairs(in.data(), roughness.data(), pairs.data(), shape);
  buildAcrossPairs(in.data(), roughness.data(), pairs.data(), shape);
  sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(pairs.size()) - 1);
  const auto count = static_cast<std::int32_t>(pairs.size());
  constexpr std::ptrdiff_t kBlock = SortedPrefix::kFinishBlock;
  ASSERT_GT(count, 3 * kBlock);
  constexpr int kWorkers = 16, kFirst = 4;
  JoinRounds rounds;
  rounds.window = static_cast<std::int32_t>(kBlock);
  rounds.adaptive = false;
  rounds.waitForTeam = true;
  for (int repeat = 0; repeat < 10; ++repeat) {
    // Left behind, never freed, if the pass does not end: its members may
    // still be waiting in it.
    struct Pass {
      std::atomic<bool> flag{false};
      StopRequest stop{&flag};
      SortedPrefix prefix;
      ParallelJoin join;
      std::vector<Pixel> pixels;
      std::atomic<int> left{0};
      std::vector<std::thread> workers;
      Pass(std::int32_t count, const GridShape& shape, const JoinRounds& rounds, std::vector<Pixel> start)
          : prefix(count, &stop), join(shape, kWorkers, rounds), pixels(std::move(start)) {}
    };
    auto* pass = new Pass(count, shape, rounds, start);
    pass->join.begin(pass->pixels.data(), pairs.data(), count, &pass->prefix);
    const auto startWorkers = [&](int from, int to) {
      for (int w = from; w < to; ++w) {
        pass->workers.emplace_back([pass, w] {
          pass->join.work(w);
          pass->left.fetch_add(1);
        });
      }
    };
    pass->prefix.finish(0, kBlock - 1);
    startWorkers(0, kFirst);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    startWorkers(kFirst, kWorkers);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pass->prefix.finish(kBlock, 2 * kBlock - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pass->flag.store(true);
    // A pass that ends takes well under a second even under the sanitizers
    // or an emulator; one whose members wait for each other never ends.
    for (int waited = 0; pass->left.load() < kWorkers && waited < 60000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pass->left.load() < kWorkers) {
      for (std::thread& t : pass->workers) t.detach();
      FAIL() << kWorkers - pass->left.load() << " of " << kWorkers
             << " workers never left the stopped pass (repeat " << repeat << ")";
    }
    for (std::thread& t : pass->workers) t.join();
    EXPECT_EQ(pass->prefix.waitBeyond(3 * kBlock), -1);
    delete pass;
  }
}

}  // namespace
}  // namespace keltrix
