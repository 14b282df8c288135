/*
 * Checks the whole unwrapping call from the outside, often by exact float bits, and for one small
 * map also rebuilds its visiting order from the internal stages. A result depends on the draws as
 * well as on the map, so tests that check output values pass a draw source of their own through
 * unwrapWith. The tests of refused and empty calls compare processDrawState before and after
 * instead, which shows that such a call leaves the shared draws where they were. Maps are stored
 * column by column: element (r, c) lies at r + M * c.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include <keltrix/system_memory.h>
#include "internal/stages.h"
#include "internal/process_draws.h"
#include "internal/working_memory.h"
#include "test_support.h"
#include "whole_call_examples.h"

namespace keltrix {
namespace {

using test::bitsOf;
using test::fromBits;
using Visit = std::pair<std::int64_t, std::int64_t>;

using test::kMap3x3;
using test::WholeCall;

// The output takes its size from the map, so M * N must equal map.size(). Options other than the
// draws keep their defaults.
std::vector<float> unwrapWith(const std::vector<float>& map, std::int32_t M,
                              std::int32_t N, DrawSource& draws) {
  std::vector<float> out(map.size());
  unwrapPhaseMap(map.data(), out.data(), M, N, {.draws = &draws});
  return out;
}


// True when out is in plus n * kTwoPi for a whole n, as applyCycles forms it.
bool isWholeTurnsFrom(float out, float in) {
  // The quotient is only nearly whole after float rounding, so round() recovers n: from -3.0 to
  // 3.2831855 it is about 1, and n = 1.
  const float n = std::round((out - in) / kTwoPi);
  // The volatile stores round the product and the sum separately. Fused into one operation they
  // could differ in the last bit, and the comparison below is exact.
  volatile float shift = n * kTwoPi;
  volatile float sum = shift + in;
  return bitsOf(sum) == bitsOf(out);
}

// Runs the stages up to the ordering by hand and lists the visiting order.
std::vector<Visit> visitingOrder(const std::vector<float>& map, std::int32_t M,
                                 std::int32_t N, DrawSource& draws) {
  std::vector<Pixel> pixels(map.size());
  std::vector<float> roughness(map.size());
  // Neighbours within columns plus neighbours across them: a 3x3 map has 3 * 2 + 3 * 2 = 12 pairs.
  const std::int32_t P = M * (N - 1) + N * (M - 1);
  std::vector<PixelPair> pairs(static_cast<std::size_t>(P));
  // The order of the stages matters: the pairs are built from the roughness, and both builders
  // fill the one array that is then sorted. The last index given to sortPairs is inclusive, hence
  // P - 1.
  initPixels(map.data(), pixels.data(), roughness.data(), GridShape(M, N), draws);
  computeRoughness(map.data(), roughness.data(), GridShape(M, N));
  buildDownPairs(map.data(), roughness.data(), pairs.data(), GridShape(M, N));
  buildAcrossPairs(map.data(), roughness.data(), pairs.data(), GridShape(M, N));
  sortPairs(pairs.data(), 0, P - 1);
  std::vector<Visit> order;
  for (const PixelPair& p : pairs) order.push_back(test::pixelsOf(p, M, N));
  return order;
}

class ThreeByThree : public ::testing::TestWithParam<WholeCall> {};

// The order and the result are checked apart, so a failure tells whether the ordering or the later
// merging went wrong.
TEST_P(ThreeByThree, UnwrapsAsTheDrawsDecide) {
  const WholeCall& c = GetParam();
  test::ListedDraws forOrder(c.draws);
  const std::vector<Visit> order = visitingOrder(kMap3x3, 3, 3, forOrder);
  // An example lists only the beginning of the order. This must stop the test when the order is
  // shorter, or the iterator below would run past its end.
  ASSERT_GE(order.size(), c.orderBegins.size());
  EXPECT_EQ(std::vector<Visit>(order.begin(),
                               order.begin() + static_cast<std::ptrdiff_t>(
                                                   c.orderBegins.size())),
            c.orderBegins);

  // A fresh source, since the stages above have already used draws from the first one and the call
  // must see the list from its start.
  test::ListedDraws draws(c.draws);
  const std::vector<float> out = unwrapWith(kMap3x3, 3, 3, draws);
  // One draw for each of the nine elements, no more and no fewer.
  EXPECT_EQ(draws.used(), 9u);
  EXPECT_EQ(test::bitsOf(out), test::expectedBits(kMap3x3, c.cycles));
}

INSTANTIATE_TEST_SUITE_P(Examples, ThreeByThree,
                         ::testing::ValuesIn(test::wholeCallExamples()),
                         [](const auto& info) { return std::string(info.param.name); });

// Expected values are bit patterns, so the sign of zero counts: -0.0 plus zero turns gives +0.0.
// In the two-element maps the step from 3.0 to -3.0 is -6.0, beyond pi, so the second element
// gains one turn: -3.0 + 6.2831855 = 3.2831855, which is 0x40521FB6.
TEST(UnwrapPhaseMap, SmallestMaps) {
  const struct {
    std::int32_t M, N;
    std::vector<float> in;
    std::vector<std::uint32_t> out;
  } cases[] = {
      {1, 1, {-0.0f}, {0x00000000u}},
      {1, 1, {2.5f}, {0x40200000u}},
      {1, 2, {3.0f, -3.0f}, {0x40400000u, 0x40521FB6u}},
      {2, 1, {3.0f, -3.0f}, {0x40400000u, 0x40521FB6u}},
  };
  for (const auto& c : cases) {
    test::ConstantDraws draws(17);
    EXPECT_EQ(test::bitsOf(unwrapWith(c.in, c.M, c.N, draws)), c.out)
        << c.M << "x" << c.N;
  }
}

TEST(UnwrapPhaseMap, SmoothMapsComeBackAsTheyWere) {
  // Constant maps, and maps whose neighbour steps all lie within pi, keep
  // their values (a negative zero becomes positive).
  std::vector<float> constant(35, -1.75f), zeros(35, -0.0f), ramp;
  // Steps are 0.4 down a column and 0.9 across, both below pi. The values climb to -3.0 + 1.6 +
  // 5.4 = 4.0, so even input beyond pi must come back unshifted.
  for (int c = 0; c < 7; ++c)
    for (int r = 0; r < 5; ++r) ramp.push_back(-3.0f + 0.4f * r + 0.9f * c);
  for (const auto* map : {&constant, &zeros, &ramp}) {
    RandSequence draws(99);
    const std::vector<float> out = unwrapWith(*map, 5, 7, draws);
    for (std::size_t k = 0; k < map->size(); ++k) {
      // Adding +0.0 turns -0.0 into +0.0 and leaves other values alone, which is the one change
      // allowed here.
      EXPECT_EQ(bitsOf(out[k]), bitsOf((*map)[k] + 0.0f)) << k;
    }
  }
}

TEST(UnwrapPhaseMap, ResultIsInputPlusWholeTurns) {
  // A steep plane wraps many times; the result must be consistent with it.
  const std::int32_t M = 23, N = 31;
  std::vector<float> wrapped;
  for (int c = 0; c < N; ++c) {
    for (int r = 0; r < M; ++r) {
      // Steps of 0.9 and -0.7 stay within pi, so wrapping loses no information about them, while
      // the plane itself runs from -21.0 to 19.8, several turns.
      const double v = 0.9 * r - 0.7 * c;
      wrapped.push_back(static_cast<float>(std::remainder(v, 2 * std::numbers::pi)));
    }
  }
  RandSequence draws(5);
  const std::vector<float> out = unwrapWith(wrapped, M, N, draws);
  for (int c = 0; c < N; ++c) {
    for (int r = 0; r < M; ++r) {
      const std::size_t k = static_cast<std::size_t>(r + M * c);
      const double expected = 0.9 * r - 0.7 * c;
      EXPECT_TRUE(isWholeTurnsFrom(out[k], wrapped[k])) << r << "," << c;
      // Unwrapping fixes the surface only up to a common number of turns, so heights are taken
      // relative to the first element, where the plane is 0. The tolerance covers float rounding.
      EXPECT_NEAR(out[k] - out[0], expected, 1e-3) << r << "," << c;
    }
  }
}

TEST(UnwrapPhaseMap, NonFiniteInputFinishesAndPassesThrough) {
  // A NaN with a payload of its own: comparing bits shows that it is passed through as it is, and
  // a NaN would not compare equal to itself as a float.
  const float nan = fromBits(0x7FC0BEEFu);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> map(8 * 9);
  for (std::size_t k = 0; k < map.size(); ++k) map[k] = std::sin(0.37f * k) * 3.0f;
  map[10] = nan;
  // Elements 30 and 31 are neighbours in one column (rows 6 and 7 of column 3), so one pair joins
  // the two opposite infinities.
  map[30] = inf;
  map[31] = -inf;
  map[50] = nan;
  map[0] = nan;  // on the border
  RandSequence draws(3);
  const std::vector<float> out = unwrapWith(map, 8, 9, draws);
  EXPECT_EQ(bitsOf(out[10]), bitsOf(nan));
  EXPECT_EQ(bitsOf(out[0]), bitsOf(nan));
  EXPECT_EQ(bitsOf(out[50]), bitsOf(nan));
  EXPECT_EQ(out[30], inf);
  EXPECT_EQ(out[31], -inf);
  for (std::size_t k = 0; k < map.size(); ++k) {
    if (std::isfinite(map[k])) {
      EXPECT_TRUE(isWholeTurnsFrom(out[k], map[k])) << k;
    }
  }
}

TEST(UnwrapPhaseMap, AllNaNMapFinishes) {
  std::vector<float> map(6 * 6, std::numeric_limits<float>::quiet_NaN());
  RandSequence draws(1);
  const std::vector<float> out = unwrapWith(map, 6, 6, draws);
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

TEST(UnwrapPhaseMap, EmptyMapsTouchNothing) {
  const std::uint32_t before = processDrawState();
  // The last shape would overflow 32 bits if its sides were multiplied before being checked for
  // emptiness.
  for (auto [M, N] : {std::pair{0, 0}, {0, 7}, {7, 0}, {-1, 5}, {5, -1},
                      {std::numeric_limits<std::int32_t>::min(), 2}}) {
    unwrapPhaseMap(nullptr, nullptr, M, N);  // nothing is read or written
  }
  EXPECT_EQ(processDrawState(), before);
}

TEST(UnwrapPhaseMap, InputIsLeftUnchanged) {
  std::vector<float> map = kMap3x3;
  std::vector<float> out(9);
  unwrapPhaseMap(map.data(), out.data(), 3, 3);
  EXPECT_EQ(test::bitsOf(map), test::bitsOf(kMap3x3));
}

// P is M * (N - 1) + N * (M - 1), and the limit is 2147483647 inclusive: 32768x32769 gives
// 1073741824 + 1073741823, exactly that. The side 4294967296 would become 0 if cut to 32 bits and
// pass for an empty map, so it must be judged in 64 bits.
TEST(Limits, CountsMustFitSigned32Bits) {
  const struct {
    std::int64_t M, N;
    bool fits;
  } cases[] = {
      {32768, 32768, true},   // P = 2147418112
      {32768, 32769, true},   // P = 2147483647 exactly
      {32769, 32769, false},  // P = 2147549184
      {1, 2147483647, true},  // P = 2147483646
      {2147483647, 1, true},
      {2, 1073741824, false},  // M*N = 2^31
      {46341, 46341, false},
      {4294967296, 1, false},
      {0, 4294967296, true},  // empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withinLimits({c.M, c.N}), c.fits) << c.M << "x" << c.N;
  }
}

// The null pointers would fault on access, so reaching the expected error also shows that the
// check comes first.
TEST(Limits, TooLargeIsRefusedBeforeAnythingHappens) {
  const std::uint32_t before = processDrawState();
  try {
    unwrapPhaseMap(nullptr, nullptr, 32769, 32769);  // nothing may be read
    FAIL() << "no error";
  } catch (const UnwrapError& e) {
    EXPECT_EQ(e.code(), UnwrapErrc::tooLarge);
    EXPECT_STREQ(errorId(e.code()), "tooLarge");
  }
  EXPECT_EQ(processDrawState(), before);
}

// The ids are compared as whole strings, the messages only by a telling part, so wording may
// change around it.
TEST(Errors, EveryCodeHasItsStableIdAndSaysWhatToDo) {
  const struct {
    UnwrapErrc code;
    const char* id;
    const char* says;
  } cases[] = {
      {UnwrapErrc::tooLarge, "tooLarge", "2147483647"},
      {UnwrapErrc::outOfMemory, "outOfMemory", "could not be obtained"},
      {UnwrapErrc::cancelled, "cancelled", "cancelled"},
      {UnwrapErrc::miscompiled, "miscompiled", "-ffp-contract=off"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(errorId(c.code), c.id);
    const UnwrapError e(c.code);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_STREQ(e.what(), errorMessage(c.code));
    EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
  }
}

// Address space that costs no memory until it is touched. On Windows it is
// only reserved, so any access at all faults and ends the test; elsewhere it
// is mapped lazily and mincore tells whether its first page was touched.
class UntouchedSpace {
 public:
  UntouchedSpace(std::size_t bytes, bool writable) : bytes_(bytes) {
#if defined(_WIN32)
    (void)writable;
    start_ = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
#else
    // The input is mapped read-only, so a write to it faults. The output must be writable, so
    // firstPageTouched has to look for writes there.
    start_ = mmap(nullptr, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Failure is MAP_FAILED here but null on Windows; storing null for both lets callers make one
    // check.
    if (start_ == MAP_FAILED) start_ = nullptr;
#endif
  }
  ~UntouchedSpace() {
    if (start_ == nullptr) return;
#if defined(_WIN32)
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(start_, 0, MEM_RELEASE);
#else
    munmap(start_, bytes_);
#endif
  }
  // The object owns its mapping; a copy would release it a second time.
  UntouchedSpace(const UntouchedSpace&) = delete;
  UntouchedSpace& operator=(const UntouchedSpace&) = delete;

  void* start() const { return start_; }
  bool firstPageTouched() const {
#if defined(_WIN32)
    return false;  // a touch would have faulted
#else
    unsigned char resident = 0;
    // mincore needs a page-aligned address, which mmap returns, and fills one byte per page, so
    // one byte is enough for this length. Its lowest bit says whether the page is resident.
    EXPECT_EQ(mincore(start_, 4096, &resident), 0);
    return (resident & 1) != 0;
#endif
  }

 private:
  void* start_ = nullptr;
  std::size_t bytes_;
};

TEST(Limits, WorkingMemoryThatCannotBeHadIsRefused) {
  // The largest square map needs about 28 GiB of working memory. Its input
  // and output are reserved but never touched, so they cost no memory.
  const std::int32_t side = 32768;
  // 12 bytes for each of 2^30 elements and 8 for each of 2147418112 pairs. Where that much can be
  // had the call would go ahead, so there is no refusal to test.
  if (memoryObtainable(workingBytes({side, side}))) GTEST_SKIP() << "machine large enough";

  // Starting from size_t keeps the product out of 32 bits: it is 4 GiB for each map.
  const std::size_t bytes = std::size_t{side} * side * sizeof(float);
  const UntouchedSpace in(bytes, false);
  const UntouchedSpace out(bytes, true);
  ASSERT_NE(in.start(), nullptr);
  ASSERT_NE(out.start(), nullptr);
  const std::uint32_t before = processDrawState();
  try {
    unwrapPhaseMap(static_cast<const float*>(in.start()), static_cast<float*>(out.start()),
                   side, side);
    ADD_FAILURE() << "no error";
  } catch (const UnwrapError& e) {
    EXPECT_EQ(e.code(), UnwrapErrc::outOfMemory);
    EXPECT_STREQ(errorId(e.code()), "outOfMemory");
  }
  EXPECT_EQ(processDrawState(), before);
  EXPECT_FALSE(out.firstPageTouched()) << "output was written";
}

}  // namespace
}  // namespace keltrix
