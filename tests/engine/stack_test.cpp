// Stacks: the bits of a loop of unwrapPhase calls, each item with its own
// RandSequence(seed), for every layout of the items (along any axis, any
// memory order, axes running backwards), masks of an item's shape or the
// stack's, double input, any threads and items at once; items read and
// written in place where they lie whole; cancels at many moments, failures
// named, the rule for memory, and no thread left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/stack_runner.h"
#include <keltrix/phase_unwrap.h>
#include <keltrix/stack.h>
#include "test_support.h"
#include "thread_count.h"

namespace keltrix {
namespace {

using test::bitsOf;

// An array in a buffer of its own: its extents, laid out in a memory order
// (order[0] the fastest axis) with some axes running backwards.
struct Strided {
  // Both vectors share one declaration, and dims has to stay first: members are initialized in
  // declaration order, and the constructor moves the extents into dims before it sizes strides
  // from dims.size().
  std::vector<std::int64_t> dims, strides;
  std::int64_t origin = 0;  // where element (0, ..., 0) lies in the buffer
  std::int64_t size = 1;

  // The axes are laid out from fastest to slowest, then the backward ones are flipped. Extents {9,
  // 6, 11} with order {1, 2, 0} give strides 66, 1 and 6 and size 594. With axes 0 and 2
  // backwards, the origin moves to 8 * 66 + 10 * 6 = 588 and the strides become -66, 1 and -6, so
  // element (8, 0, 10) lies at offset 0.
  Strided(std::vector<std::int64_t> extents, const std::vector<int>& order, const std::vector<int>& backwards = {})
      : dims(std::move(extents)), strides(dims.size()) {
    for (int axis : order) {
      // At this point size is the product of the faster axes, which is this axis's stride. After
      // the loop it is the element count of the buffer.
      strides[static_cast<std::size_t>(axis)] = size;
      size *= dims[static_cast<std::size_t>(axis)];
    }
    for (int axis : backwards) {
      const auto a = static_cast<std::size_t>(axis);
      // The origin moves to the axis's last element while the stride is still positive; negating
      // first would send it below the start of the buffer.
      origin += (dims[a] - 1) * strides[a];
      strides[a] = -strides[a];
    }
  }

  // The layout of the items along `axis`: the other axes, in order, are an
  // item's rows, columns and slices.
  StackLayout itemsAlong(int axis) const {
    // With three axes, only two item strides are filled in here. The slice stride is then
    // irrelevant to at(), because the slice index of a map is 0 throughout.
    StackLayout layout{.itemStride = strides[static_cast<std::size_t>(axis)]};
    std::size_t d = 0;
    for (std::size_t a = 0; a < dims.size(); ++a) {
      if (static_cast<int>(a) != axis) layout.strides[d++] = strides[a];
    }
    return layout;
  }
  // Takes the remaining axes in the same order as itemsAlong, so the extents and strides of one
  // axis pair up. Missing axes keep extent 1: {6, 9, 11} along axis 0 gives a 9 x 11 x 1 grid.
  Grid itemGrid(int axis, std::array<bool, 3> periodic = {}) const {
    std::array<std::int64_t, 3> e{1, 1, 1};
    std::size_t d = 0;
    for (std::size_t a = 0; a < dims.size(); ++a) {
      if (static_cast<int>(a) != axis) e[d++] = dims[a];
    }
    return {e[0], e[1], e[2], periodic};
  }
};

// Element (r, c, s) of item i, by a layout.
std::int64_t at(const StackLayout& l, std::int64_t i, std::int64_t r, std::int64_t c, std::int64_t s) {
  // The offset is relative to element (0, 0, 0) of item 0, not to the start of the buffer, and may
  // be negative when an axis runs backwards. Callers therefore add the origin to their base
  // pointer first. An itemStride of 0 makes the items share one set of elements.
  return i * l.itemStride + r * l.strides[0] + c * l.strides[1] + s * l.strides[2];
}

template <typename T>
std::vector<T> noise(std::int64_t n, unsigned seed) {
  // Values are drawn as doubles for both element types, so the float version is the rounded double
  // one. The distribution's exact output may differ between standard libraries, so tests compare
  // with results computed in the same run and not with stored ones.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(-std::numbers::pi, std::numbers::pi);
  std::vector<T> values(static_cast<std::size_t>(n));
  for (T& v : values) v = static_cast<T>(phase(rng));
  return values;
}

std::vector<std::uint8_t> holes(std::int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(n));
  for (std::uint8_t& m : mask) {
    // Three of the 20 remainders give a non-zero byte, so about 15 in 100 elements are masked. The
    // three different values would expose a mask test that looks for 1 or for a single bit.
    const auto v = rng() % 20;
    m = v == 0 ? 1 : v == 1 ? 255 : v == 2 ? 2 : 0;  // every non-zero byte is invalid
  }
  return mask;
}

// A quality map of positive values, a few of them 0.
std::vector<float> qualities(std::int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> q(0.0f, 2.0f);
  std::vector<float> values(static_cast<std::size_t>(n));
  // About one value in 17 is exactly 0, the lowest quality these tests expect to be accepted; a
  // negative one is refused in AnItemWithABadQualityFailsTheStackAndIsNamed.
  for (float& v : values) v = rng() % 17 == 0 ? 0.0f : q(rng);
  return values;
}

// What a stack promises: unwrapPhase on each item, copied out column-major
// (as float; NaN where the mask says), with RandSequence(seed) and the
// item's quality map.
template <typename T>
std::vector<std::vector<float>> loopOf(const T* base, const StackLayout& in, std::int64_t count, const Grid& g,
                                       std::uint32_t seed, const std::uint8_t* mask = nullptr,
                                       const StackLayout& maskLayout = {}, const float* quality = nullptr,
                                       const StackLayout& qualityLayout = {}) {
  // Builds the expected results without the stack code: each item is gathered element by element
  // through at(), then unwrapped by a plain call. The row loop is innermost, so k counts in
  // column-major order, the order unwrapPhase gets its input in.
  std::vector<std::vector<float>> items;
  const auto n = static_cast<std::size_t>(g.M * g.N * g.K);
  for (std::int64_t i = 0; i < count; ++i) {
    std::vector<float> one(n), out(n), q(n);
    std::size_t k = 0;
    for (std::int64_t s = 0; s < g.K; ++s)
      for (std::int64_t c = 0; c < g.N; ++c)
        for (std::int64_t r = 0; r < g.M; ++r, ++k) {
          // The mask is consulted through its own layout, so its memory order need not match the
          // values'. A masked element becomes NaN whatever its value was.
          const bool invalid = mask != nullptr && mask[at(maskLayout, i, r, c, s)] != 0;
          one[k] = invalid ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(base[at(in, i, r, c, s)]);
          if (quality != nullptr) q[k] = quality[at(qualityLayout, i, r, c, s)];
        }
    // The sequence is made anew inside the loop. Made once outside it, item 1 would continue where
    // item 0 stopped drawing, and its result would depend on its place in the stack.
    RandSequence draws(seed);
    unwrapPhase(one.data(), out.data(), g,
                {.draws = &draws, .threads = 1, .quality = quality != nullptr ? q.data() : nullptr});
    items.push_back(std::move(out));
  }
  return items;
}

// Item i of an output, column-major.
std::vector<float> itemOf(const float* base, const StackLayout& out, std::int64_t i, const Grid& g) {
  // Reads through the layout in the same loop order as loopOf, so that two items compare element
  // by element whatever order the output lies in.
  std::vector<float> one;
  for (std::int64_t s = 0; s < g.K; ++s)
    for (std::int64_t c = 0; c < g.N; ++c)
      for (std::int64_t r = 0; r < g.M; ++r) one.push_back(base[at(out, i, r, c, s)]);
  return one;
}

// Also used for quality maps: perStack gives each item values of its own, perItem one block that
// the items share through an itemStride of 0.
enum class MaskKind { none, perItem, perStack };

// One row of the table below. The number of dims decides the kind of item: three make a stack of
// maps, four a stack of volumes. Since quality comes last and has a default, rows without a
// quality map can leave it out.
struct LayoutCase {
  std::vector<std::int64_t> dims;
  int axis;
  std::vector<int> order, backwards;
  std::vector<int> outOrder;  // the output's memory order
  bool doubles;
  MaskKind mask;
  std::array<bool, 3> periodic;
  MaskKind quality = MaskKind::none;  // a quality map per item, or one for every item
};

// A row's position is its identity: checkLayout seeds the noise and the draws from it and prints
// it on failure. Inserting a row in the middle therefore changes the data of the rows after it.
const LayoutCase kLayouts[] = {
    // Maps along each axis, column-major (read and written in place along
    // the last), row-major (a transposed view), mixed, backwards.
    {{6, 9, 11}, 0, {0, 1, 2}, {}, {0, 1, 2}, false, MaskKind::none, {}},
    {{9, 6, 11}, 1, {0, 1, 2}, {}, {0, 1, 2}, false, MaskKind::none, {}},
    {{9, 11, 6}, 2, {0, 1, 2}, {}, {0, 1, 2}, false, MaskKind::none, {}},
    {{6, 9, 11}, 0, {2, 1, 0}, {}, {2, 1, 0}, false, MaskKind::none, {}},
    {{9, 11, 6}, 2, {2, 1, 0}, {}, {0, 1, 2}, false, MaskKind::none, {}},
    {{9, 6, 11}, 1, {1, 2, 0}, {0, 2}, {0, 1, 2}, false, MaskKind::none, {}},
    {{9, 11, 6}, 2, {0, 1, 2}, {2}, {1, 0, 2}, false, MaskKind::none, {}},
    {{9, 11, 6}, 2, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, false, MaskKind::none, {true, false, false}},
    // Volumes along each axis.
    {{5, 7, 6, 4}, 0, {0, 1, 2, 3}, {}, {0, 1, 2, 3}, false, MaskKind::none, {}},
    {{7, 5, 6, 4}, 1, {3, 2, 1, 0}, {1}, {0, 1, 2, 3}, false, MaskKind::none, {false, true, false}},
    {{7, 6, 5, 4}, 2, {2, 0, 3, 1}, {}, {3, 2, 1, 0}, false, MaskKind::none, {}},
    {{7, 6, 4, 5}, 3, {0, 1, 2, 3}, {}, {0, 1, 2, 3}, false, MaskKind::none, {true, true, true}},
    {{7, 6, 4, 5}, 3, {0, 1, 2, 3}, {3}, {0, 1, 2, 3}, false, MaskKind::none, {}},
    // Masks of an item's shape (every item the same) and of the stack's.
    {{6, 9, 11}, 0, {2, 1, 0}, {}, {0, 1, 2}, false, MaskKind::perItem, {}},
    {{9, 11, 6}, 2, {0, 1, 2}, {}, {0, 1, 2}, false, MaskKind::perStack, {false, true, false}},
    {{9, 11, 6}, 2, {0, 1, 2}, {1}, {0, 1, 2}, false, MaskKind::perItem, {}},
    {{5, 7, 6, 4}, 0, {3, 2, 1, 0}, {}, {0, 1, 2, 3}, false, MaskKind::perStack, {}},
    {{7, 6, 4, 5}, 3, {0, 1, 2, 3}, {}, {0, 1, 2, 3}, false, MaskKind::perItem, {false, false, true}},
    // Doubles, converted element by element.
    {{6, 9, 11}, 0, {2, 1, 0}, {}, {0, 1, 2}, true, MaskKind::none, {}},
    {{9, 11, 6}, 2, {0, 1, 2}, {}, {0, 1, 2}, true, MaskKind::perStack, {}},
    {{5, 7, 6, 4}, 3, {0, 1, 2, 3}, {0}, {1, 0, 2, 3}, true, MaskKind::perItem, {true, false, false}},
    // Quality maps of the stack's shape (in an order of their own) and of an
    // item's, with masks and doubles, read in place where they lie whole.
    {{9, 11, 6}, 2, {0, 1, 2}, {}, {0, 1, 2}, false, MaskKind::none, {}, MaskKind::perStack},
    {{6, 9, 11}, 0, {2, 1, 0}, {}, {0, 1, 2}, false, MaskKind::none, {}, MaskKind::perItem},
    {{9, 6, 11}, 1, {1, 2, 0}, {0, 2}, {0, 1, 2}, true, MaskKind::perStack, {false, true, false}, MaskKind::perStack},
    {{5, 7, 6, 4}, 0, {3, 2, 1, 0}, {}, {0, 1, 2, 3}, false, MaskKind::perItem, {}, MaskKind::perItem},
    {{7, 6, 4, 5}, 3, {0, 1, 2, 3}, {}, {0, 1, 2, 3}, false, MaskKind::none, {true, true, true}, MaskKind::perStack},
};

// Runs one row of kLayouts: it builds input, output, mask and quality in their own memory orders,
// gets the expected items from loopOf once, then repeats unwrapStack with several thread settings
// and compares the bits. The expected items don't depend on those settings, so one set serves the
// five runs.
template <typename T>
void checkLayout(const LayoutCase& c, std::size_t index) {
  const Strided stack(c.dims, c.order, c.backwards);
  const Strided output(c.dims, c.outOrder);
  const std::vector<T> values = noise<T>(stack.size, static_cast<unsigned>(index));
  const std::int64_t count = c.dims[static_cast<std::size_t>(c.axis)];
  const Grid g = stack.itemGrid(c.axis, c.periodic);
  const StackLayout in = stack.itemsAlong(c.axis), out = output.itemsAlong(c.axis);

  // The mask in a memory order of its own.
  std::vector<std::uint8_t> mask;
  StackLayout maskLayout;
  if (c.mask == MaskKind::perStack) {
    std::vector<int> order(c.dims.size());
    // The axes in reverse, so the last one is fastest: {2, 1, 0} for three axes. For column-major
    // values this makes the mask's order differ from theirs.
    for (std::size_t a = 0; a < order.size(); ++a) order[a] = static_cast<int>(order.size() - 1 - a);
    const Strided m(c.dims, order);
    mask = holes(m.size, 7);
    maskLayout = m.itemsAlong(c.axis);
  } else if (c.mask == MaskKind::perItem) {
    mask = holes(g.M * g.N * g.K, 8);
    maskLayout = StackLayout::columnMajor(g);
    // With no step between items, at() finds the same mask byte for a given (r, c, s) in each
    // item.
    maskLayout.itemStride = 0;
  }
  const std::uint8_t* maskData = mask.empty() ? nullptr : mask.data();
  // The quality map: the stack's own shape in the order of the output, or
  // one item's, column-major, for every item.
  std::vector<float> quality;
  StackLayout qualityLayout;
  if (c.quality == MaskKind::perStack) {
    // The quality map follows the output's memory order, which in several rows differs from the
    // input's, so quality read with the input's strides would give wrong items. The output has no
    // backward axes, so no origin has to be added.
    quality = qualities(output.size, 9);
    qualityLayout = output.itemsAlong(c.axis);
  } else if (c.quality == MaskKind::perItem) {
    quality = qualities(g.M * g.N * g.K, 10);
    qualityLayout = StackLayout::columnMajor(g);
    qualityLayout.itemStride = 0;
  }
  const float* qualityData = quality.empty() ? nullptr : quality.data();
  // The seed varies with the row and is at least 3, so a call that ignored the seed option and
  // used a fixed one would draw differently from the loop.
  const std::uint32_t seed = 3 + static_cast<std::uint32_t>(index);
  // The origin turns the start of the buffer into the address of element (0, 0, 0), which the
  // layouts count from; for a backward axis it lies inside the buffer.
  const auto expected = loopOf(values.data() + stack.origin, in, count, g, seed, maskData, maskLayout,
                               qualityData, qualityLayout);

  // Rows have 4 to 6 items, so 8 at once asks for more than there are, and {2, 5} asks for more
  // items at once than threads. 0 at once is tried too. None of these may change a bit.
  for (const auto [threads, atOnce] : {std::pair{1, 1}, {4, 2}, {8, 8}, {3, 0}, {2, 5}}) {
    // Prefilled so that an element the call leaves unwritten keeps -7 and shows up in the
    // comparison with the loop.
    std::vector<float> result(static_cast<std::size_t>(output.size), -7.0f);
    std::atomic<std::int64_t> done{0};
    unwrapStack(values.data() + stack.origin, in, result.data() + output.origin, out, count, g,
                {.seed = seed, .threads = threads, .itemsAtOnce = atOnce, .mask = maskData,
                 .maskLayout = maskLayout, .quality = qualityData, .qualityLayout = qualityLayout,
                 .itemsDone = &done});
    EXPECT_EQ(done.load(), count);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::vector<float> got = itemOf(result.data() + output.origin, out, i, g);
      // Bits are compared because NaN is unequal to itself. A failing ASSERT returns from this
      // helper only, so the test goes on with the next layout.
      ASSERT_EQ(bitsOf(got), bitsOf(expected[static_cast<std::size_t>(i)]))
          << "case " << index << ", item " << i << ", " << threads << " threads, " << atOnce << " at once";
      if (maskData == nullptr) continue;
      // A masked element comes back as NumPy's NaN.
      std::size_t k = 0;
      for (std::int64_t s = 0; s < g.K; ++s)
        for (std::int64_t cc = 0; cc < g.N; ++cc)
          for (std::int64_t r = 0; r < g.M; ++r, ++k) {
            // Matching the loop would accept whatever NaN a plain call writes; this pins the exact
            // pattern, sign and payload included.
            if (maskData[at(maskLayout, i, r, cc, s)] != 0) ASSERT_EQ(bitsOf(got[k]), 0x7FC00000u);
          }
    }
  }
}

TEST(Stack, EveryLayoutGivesTheBitsOfALoopOfCalls) {
  for (std::size_t i = 0; i < std::size(kLayouts); ++i) {
    if (kLayouts[i].doubles) {
      checkLayout<double>(kLayouts[i], i);
    } else {
      checkLayout<float>(kLayouts[i], i);
    }
  }
}

TEST(Stack, LargerMapsOnManyThreads) {
  // Maps that split over the threads of their share.
  const Grid g{300, 280, 1, {}};
  // Axis 1 is fastest, then 2, then 0, which gives strides 1, 300 and 84000. That is the
  // column-major layout of 300 x 280 items one after another, so the output below can use
  // StackLayout::columnMajor(g).
  const Strided stack({4, 300, 280}, {1, 2, 0});
  const std::vector<float> values = noise<float>(stack.size, 21);
  const StackLayout in = stack.itemsAlong(0);
  // The seed is 1 here while the calls below leave the option out, so the comparison also holds
  // the default seed to the draws of RandSequence(1).
  const auto expected = loopOf(values.data(), in, 4, g, 1);
  for (const int atOnce : {1, 2, 4}) {
    std::vector<float> result(static_cast<std::size_t>(stack.size));
    unwrapStack(values.data(), in, result.data(), StackLayout::columnMajor(g), 4, g,
                {.threads = 8, .itemsAtOnce = atOnce});
    for (std::int64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(bitsOf(itemOf(result.data(), StackLayout::columnMajor(g), i, g)),
                bitsOf(expected[static_cast<std::size_t>(i)]));
    }
  }
}

// The engine's call, recording where each item was read and written.
struct Recorder {
  // Guards both sets, since items may run at the same time on different threads.
  std::mutex m;
  std::set<const float*> inputs;
  std::set<float*> outputs;
  ItemCall call() {
    // The function captures this, so the Recorder must outlive the call that uses it. The lock
    // ends before the engine runs; held longer, it would make the items run one after another.
    return [this](const float* in, float* out, const Grid& g, const UnwrapOptions& o, const std::atomic<bool>& stop) {
      {
        std::lock_guard lock(m);
        inputs.insert(in);
        outputs.insert(out);
      }
      unwrapPhaseAlsoCancelledBy(in, out, g, o, stop);
    };
  }
};

TEST(Stack, ItemsThatLieWholeAreReadAndWrittenInPlace) {
  const Grid g{7, 5, 3, {}};
  const StackLayout whole = StackLayout::columnMajor(g);
  const std::int64_t count = 6, n = 7 * 5 * 3;
  const std::vector<float> values = noise<float>(count * n, 2);
  std::vector<float> result(values.size());
  Recorder recorder;
  unwrapStackWith(values.data(), whole, result.data(), whole, count, g, {.itemsAtOnce = 2}, recorder.call());
  // The addresses expected when nothing is copied: an item has 7 * 5 * 3 = 105 elements, so item i
  // starts at i * 105. Comparing whole sets also catches an item that is skipped or read from
  // elsewhere.
  std::set<const float*> items;
  std::set<float*> outs;
  for (std::int64_t i = 0; i < count; ++i) {
    items.insert(values.data() + i * n);
    outs.insert(result.data() + i * n);
  }
  EXPECT_EQ(recorder.inputs, items);
  EXPECT_EQ(recorder.outputs, outs);

  // A mask, another order or doubles: a copy of the item, and of its output
  // where that does not lie whole.
  const std::vector<std::uint8_t> mask = holes(n, 3);
  StackLayout shared = whole;
  shared.itemStride = 0;
  Recorder masked;
  unwrapStackWith(values.data(), whole, result.data(), whole, count, g, {.mask = mask.data(), .maskLayout = shared},
                  masked.call());
  for (const float* p : masked.inputs) EXPECT_FALSE(p >= values.data() && p < values.data() + values.size());
  // Masking needs a changed copy of the input, but the output layout is still whole, so results go
  // straight to their final place.
  EXPECT_EQ(masked.outputs, outs);
  // Strides are 105, 15, 3 and 1, so the next row of an item is 15 elements away instead of 1.
  // Neither input nor output lies in the column-major order of an item, and both have to go
  // through a buffer.
  const Strided rowMajor({count, 7, 5, 3}, {3, 2, 1, 0});
  Recorder turned;
  unwrapStackWith(values.data(), rowMajor.itemsAlong(0), result.data(), rowMajor.itemsAlong(0), count, g, {},
                  turned.call());
  for (const float* p : turned.inputs) EXPECT_FALSE(p >= values.data() && p < values.data() + values.size());
  for (float* p : turned.outputs) EXPECT_FALSE(p >= result.data() && p < result.data() + result.size());
}

TEST(Stack, DoublesAreConvertedAsStaticCastAndNumPyConvertThem) {
  // Inputs and results are held as bit patterns, because signed zeros and NaN payloads would not
  // survive being written or compared as numbers.
  struct Value {
    std::uint64_t bits;
    std::uint32_t expected;
  };
  // A float keeps 23 fraction bits of a double's 52, so 29 are rounded away and a tie is exactly
  // 2^28 in them. In 0x3FF0000010000000 the kept part is 0, even, and stays. In 0x3FF0000030000000
  // it is 1, odd, and goes up to 2, giving 0x3F800002.
  const Value table[] = {
      {0x3FB999999999999Aull, 0x3DCCCCCDu},  // 0.1
      {0x3FF0000010000000ull, 0x3F800000u},  // 1 + 2^-24: a tie, to even (down)
      {0x3FF0000030000000ull, 0x3F800002u},  // 1 + 3 * 2^-24: a tie, to even (up)
      {0x3FF0000010000001ull, 0x3F800001u},  // just above the tie
      {0x8000000000000000ull, 0x80000000u},  // -0
      {0x47EFFFFFE0000000ull, 0x7F7FFFFFu},  // the largest float
      {0x47EFFFFFF0000000ull, 0x7F800000u},  // halfway beyond it: infinity
      {0x4812E0BE826D694Bull, 0x7F800000u},  // 1e39
      {0xC812E0BE826D694Bull, 0xFF800000u},  // -1e39
      {0x7FF0000000000000ull, 0x7F800000u},  // infinity
      {0xFFF0000000000000ull, 0xFF800000u},  // -infinity
      {0x37A16C262777579Cull, 0x000116C2u},  // 1e-40: a subnormal float
      {0x3690000000000000ull, 0x00000000u},  // 2^-150: a tie between 0 and the least subnormal
      {0x369000001AD7F29Bull, 0x00000001u},  // just above it
      {0x36A0000000000000ull, 0x00000001u},  // 2^-149, the least subnormal
      {0x7FF8000000000000ull, 0x7FC00000u},  // quiet NaN
      {0x7FF8000020000000ull, 0x7FC00001u},  // its payload's top bits stay
      {0x7FF8000000000001ull, 0x7FC00000u},  // and the low ones go
      {0xFFF8000000000000ull, 0xFFC00000u},  // negative NaN
      {0x7FF0000020000000ull, 0x7FC00001u},  // a signalling NaN comes out quiet
  };
  const std::int64_t n = std::size(table);
  std::vector<double> values;
  for (const Value& v : table) values.push_back(std::bit_cast<double>(v.bits));
  const Grid g{1, n, 1, {}};
  std::vector<float> seen(static_cast<std::size_t>(n)), result(static_cast<std::size_t>(n));
  // Stands in for the engine, so the test sees exactly what the conversion hands over, with no
  // unwrapping in between. There is a single item, so seen needs no lock.
  const ItemCall copy = [&](const float* in, float* out, const Grid&, const UnwrapOptions&, const std::atomic<bool>&) {
    std::copy(in, in + n, seen.begin());
    std::copy(in, in + n, out);
  };
  unwrapStackWith(values.data(), StackLayout::columnMajor(g), result.data(), StackLayout::columnMajor(g), 1, g, {},
                  copy);
  for (std::int64_t k = 0; k < n; ++k) {
    EXPECT_EQ(bitsOf(seen[static_cast<std::size_t>(k)]), table[k].expected) << "value " << k;
  }
}

TEST(Stack, RefusalsBeforeAnyItem) {
  std::atomic<int> calls{0};
  const ItemCall count = [&](const float*, float*, const Grid&, const UnwrapOptions&, const std::atomic<bool>&) {
    ++calls;
  };
  // The buffers have 100 elements while some grids below ask for billions, so a refusal has to
  // come before anything is read or written.
  std::vector<float> values(100), result(100);
  struct Case {
    Grid grid;
    bool cancelled;
    UnwrapErrc code;
  };
  // 46341 is the smallest side whose square, 2147488281, exceeds the largest 32-bit signed
  // integer, 2147483647; 2000 * 2000 * 600 = 2400000000 exceeds it through the slices. The first
  // two grids wrap around an axis of length 2.
  const Case cases[] = {
      {{2, 5, 1, {true, false, false}}, false, UnwrapErrc::periodicAxisTooShort},
      {{5, 5, 2, {false, false, true}}, false, UnwrapErrc::periodicAxisTooShort},
      {{46341, 46341, 1, {}}, false, UnwrapErrc::tooLarge},
      {{2000, 2000, 600, {}}, false, UnwrapErrc::tooLarge},
      {{3, 3, 1, {}}, true, UnwrapErrc::cancelled},
  };
  for (const Case& c : cases) {
    std::atomic<bool> cancel{c.cancelled};
    try {
      unwrapStackWith(values.data(), StackLayout::columnMajor(c.grid), result.data(),
                      StackLayout::columnMajor(c.grid), 2, c.grid, {.cancel = &cancel}, count);
      ADD_FAILURE() << errorId(c.code) << ": not refused";
    } catch (const StackError&) {
      // A refused grid or an early cancel belongs to the whole call, so no item may be named. This
      // handler stands before the one for UnwrapError, which would otherwise take a StackError too
      // if it is derived from it.
      ADD_FAILURE() << errorId(c.code) << ": refused as an item's failure";
    } catch (const UnwrapError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // Nothing to do: no item, or empty items.
  for (const Grid& empty : {Grid{0, 5, 1, {}}, Grid{5, 0, 1, {}}, Grid{3, 3, 0, {}}}) {
    // Empty grids and a count of 0 have to return normally without running an item, even with
    // default layouts. The counter at the end covers these calls and the refusals together.
    unwrapStackWith(values.data(), {}, result.data(), {}, 4, empty, {}, count);
  }
  unwrapStackWith(values.data(), {}, result.data(), {}, 0, Grid{3, 3, 1, {}}, {}, count);
  EXPECT_EQ(calls.load(), 0);
}

constexpr float kUntouched = -12345.0f;

// Each item of an output is either untouched or finished with its loop's bits;
// returns how many are finished.
std::int64_t finishedItems(const std::vector<float>& result, const StackLayout& out, std::int64_t count, const Grid& g,
                           const std::vector<std::vector<float>>& expected) {
  std::int64_t finished = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::vector<float> got = itemOf(result.data(), out, i, g);
    // An item counts as untouched only when each of its elements still holds the marker. One that
    // is partly written fails this test, reaches the comparison with the loop and fails there.
    if (bitsOf(got) == bitsOf(std::vector<float>(got.size(), kUntouched))) continue;
    EXPECT_EQ(bitsOf(got), bitsOf(expected[static_cast<std::size_t>(i)])) << "item " << i;
    ++finished;
  }
  return finished;
}

TEST(Stack, CancelAtManyMomentsLeavesNoThreadAndNoHalfItem) {
  const Grid g{192, 176, 1, {}};
  const std::int64_t count = 16;
  // Both shapes have 192 * 176 * 16 elements, so one buffer of values serves them. In columns an
  // item lies whole and can be written in place; in rows it lies row-major and goes through a
  // copy. A half-written item could arise differently in the two.
  const Strided columns({192, 176, count}, {0, 1, 2}), rows({count, 192, 176}, {2, 1, 0});
  const std::vector<float> values = noise<float>(columns.size, 5);
  // Taken before any stack runs, as the number the process has to settle back to after each call.
  const int before = test::threadCountBefore();
  int cancelled = 0;
  for (const Strided* layout : {&columns, &rows}) {
    const int axis = layout == &columns ? 2 : 0;
    const StackLayout in = layout->itemsAlong(axis);
    const auto expected = loopOf(values.data(), in, count, g, 1);
    // The delays run from 0 to 300 ms so that cancels can fall before, during and after the work,
    // depending on the machine. A run that ends before its cancel is fine too, so exceptions are
    // counted, not demanded.
    for (const int micros : {0, 20, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000}) {
      std::vector<float> result(values.size(), kUntouched);
      std::atomic<bool> cancel{false};
      std::atomic<std::int64_t> done{0};
      std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
        cancel.store(true);
      });
      try {
        unwrapStack(values.data(), in, result.data(), in, count, g,
                    {.threads = 4, .itemsAtOnce = 4, .cancel = &cancel, .itemsDone = &done});
      } catch (const UnwrapError& e) {
        EXPECT_EQ(e.code(), UnwrapErrc::cancelled);
        ++cancelled;
      }
      // Joined before the threads are counted, or the setter itself would be counted as left
      // behind, and before cancel, which it writes to, goes out of scope.
      setter.join();
      EXPECT_EQ(test::threadCountSettlingAt(before), before) << micros << " us";
      // The counter and the output must agree after a cancel as well: an item is counted exactly
      // when its result is complete.
      EXPECT_EQ(finishedItems(result, in, count, g, expected), done.load()) << micros << " us";
    }
  }
  // Guards against a test that proves nothing: at least one of the 20 runs must really have been
  // cancelled.
  EXPECT_GT(cancelled, 0);
}

// Item i of a stack made for the failure tests holds i in its first element.
std::int64_t itemOfValues(const float* in) { return static_cast<std::int64_t>(in[0]); }

TEST(Stack, AFailingItemStopsTheStackCancelsTheRunningOnesAboveItAndIsNamed) {
  const Grid g{4, 4, 1, {}};
  const std::int64_t count = 40;
  std::vector<float> values(static_cast<std::size_t>(count * 16));
  // An item has 16 elements, so its first lies at i * 16. The replaced call recognizes its item by
  // that value, which works whether it gets the original memory or a copy.
  for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i * 16)] = static_cast<float>(i);
  // With 1 at once nothing may start after item 4. With 3 at once, items 5 and 6 are the highest
  // that can run beside it: they wait for the stop instead of finishing, so they free no place for
  // item 7.
  for (const int atOnce : {1, 3}) {
    std::mutex m;
    std::set<std::int64_t> started;
    std::atomic<int> stoppedAbove{0}, stoppedBelow{0};
    const ItemCall call = [&](const float* in, float* out, const Grid& grid, const UnwrapOptions& o,
                              const std::atomic<bool>& stop) {
      const std::int64_t i = itemOfValues(in);
      {
        std::lock_guard lock(m);
        started.insert(i);
      }
      if (i == 4) {
        // Once an item above it runs beside it (however slow the machine is
        // to start it).
        for (int waited = 0; atOnce > 1 && waited < 10000; ++waited) {
          {
            std::lock_guard lock(m);
            // The set is ordered, so its last element is the highest item started. Without this
            // wait item 4 could fail before a neighbour began, and no item above it would be there
            // to stop.
            if (*started.rbegin() > 4) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw UnwrapError(UnwrapErrc::miscompiled);
      }
      // The others take a while, unless they are stopped; those above it
      // long enough to be stopped on any machine.
      for (int waited = 0; waited < (i > 4 ? 10000 : 50); ++waited) {
        if (stop.load()) {
          ++(i > 4 ? stoppedAbove : stoppedBelow);
          // A stopped item ends with the engine's own cancelled error. That error must not replace
          // item 4's, which the handler below checks.
          throw UnwrapError(UnwrapErrc::cancelled);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      unwrapPhaseAlsoCancelledBy(in, out, grid, o, stop);
    };
    std::vector<float> result(values.size());
    try {
      unwrapStackWith(values.data(), StackLayout::columnMajor(g), result.data(), StackLayout::columnMajor(g), count,
                      g, {.threads = atOnce, .itemsAtOnce = atOnce}, call);
      ADD_FAILURE() << "no failure";
    } catch (const StackError& e) {
      EXPECT_EQ(e.item(), 4);
      EXPECT_EQ(e.code(), UnwrapErrc::miscompiled);
      EXPECT_STREQ(e.what(), errorMessage(UnwrapErrc::miscompiled));
    }
    // Nothing started after it but what was already running beside it; the
    // items below it ran on.
    EXPECT_LE(*started.rbegin(), 4 + atOnce - 1) << atOnce;
    EXPECT_EQ(stoppedBelow.load(), 0) << atOnce;
    // With one item at a time nothing runs beside item 4, so there is nothing to stop.
    if (atOnce > 1) EXPECT_GE(stoppedAbove.load(), 1);
  }
}

// Of several failing items, the lowest is named, whichever fails first.
TEST(Stack, TheLowestFailingItemIsNamedWhateverTheTiming) {
  const Grid g{4, 4, 1, {}};
  const std::int64_t count = 8;
  std::vector<float> values(static_cast<std::size_t>(count * 16));
  for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i * 16)] = static_cast<float>(i);
  // The longer item 2 sleeps, the surer item 6 fails first. Item 2 must still be waited for and
  // named, because it is the lower one.
  for (const int laterMs : {0, 5, 30}) {
    const ItemCall call = [&](const float* in, float* out, const Grid& grid, const UnwrapOptions& o,
                              const std::atomic<bool>& stop) {
      const std::int64_t i = itemOfValues(in);
      if (i == 6) throw UnwrapError(UnwrapErrc::miscompiled);
      if (i == 2) {
        // Item 2 doesn't look at stop, so it throws its own error in any case. The two items use
        // different codes, which shows that the code reported belongs to the item named.
        std::this_thread::sleep_for(std::chrono::milliseconds(laterMs));
        throw UnwrapError(UnwrapErrc::invalidQuality);
      }
      unwrapPhaseAlsoCancelledBy(in, out, grid, o, stop);
    };
    std::vector<float> result(values.size());
    try {
      unwrapStackWith(values.data(), StackLayout::columnMajor(g), result.data(), StackLayout::columnMajor(g), count,
                      g, {.threads = 8, .itemsAtOnce = 8}, call);
      ADD_FAILURE() << "no failure";
    } catch (const StackError& e) {
      EXPECT_EQ(e.item(), 2) << laterMs << " ms";
      EXPECT_EQ(e.code(), UnwrapErrc::invalidQuality);
    }
  }
}

TEST(Stack, QualityMapsAreReadInPlaceWhereTheyLieWholeAndGatheredOtherwise) {
  const Grid g{7, 5, 3, {}};
  const StackLayout whole = StackLayout::columnMajor(g);
  const std::int64_t count = 4, n = 7 * 5 * 3;
  const std::vector<float> values = noise<float>(count * n, 4);
  const std::vector<float> quality = qualities(count * n, 5);
  std::vector<float> result(values.size());
  std::mutex m;
  std::set<const float*> seen;
  const ItemCall call = [&](const float* in, float* out, const Grid& grid, const UnwrapOptions& o,
                            const std::atomic<bool>& stop) {
    {
      std::lock_guard lock(m);
      // Records the pointer the engine would read the quality from. It lies at i * 105 in the
      // caller's buffer when used in place, and outside that buffer when the map was gathered.
      seen.insert(o.quality);
    }
    unwrapPhaseAlsoCancelledBy(in, out, grid, o, stop);
  };
  unwrapStackWith(values.data(), whole, result.data(), whole, count, g,
                  {.itemsAtOnce = 2, .quality = quality.data(), .qualityLayout = whole}, call);
  std::set<const float*> items;
  for (std::int64_t i = 0; i < count; ++i) items.insert(quality.data() + i * n);
  EXPECT_EQ(seen, items);
  // The call holds seen by reference and is used again, so the addresses of the first run have to
  // go.
  seen.clear();
  const Strided rowMajor({count, 7, 5, 3}, {3, 2, 1, 0});
  unwrapStackWith(values.data(), whole, result.data(), whole, count, g,
                  {.itemsAtOnce = 2, .quality = quality.data(), .qualityLayout = rowMajor.itemsAlong(0)}, call);
  for (const float* p : seen) EXPECT_FALSE(p >= quality.data() && p < quality.data() + quality.size());
}

TEST(Stack, AnItemWithABadQualityFailsTheStackAndIsNamed) {
  const Grid g{6, 8, 1, {}};
  const std::int64_t count = 9, n = 48;
  const std::vector<float> values = noise<float>(count * n, 6);
  std::vector<float> quality = qualities(count * n, 7);
  // Row 3, column 2 of item 5: 5 * 48 + 3 + 6 * 2 = 255 in the stack, but element 15 within the
  // item. The error has to give the position within the item.
  quality[static_cast<std::size_t>(5 * n + 3 + 6 * 2)] = -0.5f;
  std::vector<float> result(values.size());
  for (const int atOnce : {1, 3}) {
    try {
      unwrapStack(values.data(), StackLayout::columnMajor(g), result.data(), StackLayout::columnMajor(g), count, g,
                  {.threads = atOnce, .itemsAtOnce = atOnce, .quality = quality.data(),
                   .qualityLayout = StackLayout::columnMajor(g)});
      ADD_FAILURE() << "no failure";
    } catch (const StackError& e) {
      EXPECT_EQ(e.item(), 5);
      EXPECT_EQ(e.code(), UnwrapErrc::invalidQuality);
      EXPECT_EQ(e.element(), 3 + 6 * 2);
      EXPECT_NE(std::string(e.what()).find("-0.5 at row 3, column 2"), std::string::npos) << e.what();
    }
  }
}

// The engine's call, refused for memory (as an UnwrapError or a bad_alloc)
// whenever `room` others run.
struct Tight {
  // The order of the first two members matters, because the tests set them by position, as in
  // Tight{room, badAlloc}. A room of 0 refuses every call, even one that runs alone.
  int room;
  bool badAlloc = false;
  std::mutex m;
  int running = 0, peak = 0, refusals = 0;
  ItemCall call() {
    return [this](const float* in, float* out, const Grid& g, const UnwrapOptions& o, const std::atomic<bool>& stop) {
      {
        std::lock_guard lock(m);
        // Checked and counted under the same lock, so two calls can't both take the last place. A
        // refused call leaves before running is raised and so takes up no room.
        if (running >= room) {
          ++refusals;
          if (badAlloc) throw std::bad_alloc();
          throw UnwrapError(UnwrapErrc::outOfMemory);
        }
        peak = std::max(peak, ++running);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // so that items overlap
      unwrapPhaseAlsoCancelledBy(in, out, g, o, stop);
      std::lock_guard lock(m);
      --running;
    };
  }
};

TEST(Stack, ItemsRefusedForMemoryRunAgainWithFewerAtOnce) {
  const Grid g{16, 12, 1, {}};
  const std::int64_t count = 40;
  const Strided stack({count, 16, 12}, {2, 1, 0});
  const std::vector<float> values = noise<float>(stack.size, 9);
  const StackLayout in = stack.itemsAlong(0);
  const auto expected = loopOf(values.data(), in, count, g, 3);
  for (const int room : {1, 3}) {
    for (const bool badAlloc : {false, true}) {
      Tight tight{room, badAlloc};
      std::vector<float> result(values.size());
      unwrapStackWith(values.data(), in, result.data(), in, count, g, {.seed = 3, .threads = 8, .itemsAtOnce = 8},
                      tight.call());
      for (std::int64_t i = 0; i < count; ++i) {
        ASSERT_EQ(bitsOf(itemOf(result.data(), in, i, g)), bitsOf(expected[static_cast<std::size_t>(i)])) << i;
      }
      // Shows that the items really overlapped. Without a refusal, correct bits would say nothing
      // about running refused items again.
      EXPECT_GT(tight.refusals, 0);
      EXPECT_LE(tight.peak, room);
    }
  }
}

TEST(Stack, LargeItemsRunOnThreadsOfTheirOwnWithTheSameRules) {
  // Items large enough for a thread of their own each: their bits, their
  // refusals carried back from that thread, cancels, and no thread left.
  const Grid g{520, 512, 1, {}};
  const std::int64_t count = 6;
  // Axis 1 is fastest, so an item lies whole in column-major order and its result can go straight
  // into the output. A cancelled item must still leave its part of it untouched.
  const Strided stack({count, 520, 512}, {1, 2, 0});
  const std::vector<float> values = noise<float>(stack.size, 13);
  const StackLayout in = stack.itemsAlong(0);
  const auto expected = loopOf(values.data(), in, count, g, 2);
  const int before = test::threadCountBefore();
  // One place for four items at once, so refusals have to travel from the items' threads back to
  // the stack, which must then run those items again.
  Tight tight{1};
  std::vector<float> result(values.size(), kUntouched);
  unwrapStackWith(values.data(), in, result.data(), in, count, g, {.seed = 2, .threads = 4, .itemsAtOnce = 4},
                  tight.call());
  EXPECT_EQ(finishedItems(result, in, count, g, expected), count);
  EXPECT_GT(tight.refusals, 0);
  EXPECT_EQ(test::threadCountSettlingAt(before), before);
  for (const int micros : {0, 1000, 30000}) {
    // The previous run left finished items behind, which finishedItems would count as this run's.
    std::fill(result.begin(), result.end(), kUntouched);
    std::atomic<bool> cancel{false};
    std::atomic<std::int64_t> done{0};
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(micros));
      cancel.store(true);
    });
    // Unlike in the test of many moments, a cancel is demanded here: the latest one, at 30 ms, has
    // to arrive before the six items are done.
    EXPECT_THROW(unwrapStack(values.data(), in, result.data(), in, count, g,
                             {.seed = 2, .threads = 2, .itemsAtOnce = 2, .cancel = &cancel, .itemsDone = &done}),
                 UnwrapError);
    setter.join();
    EXPECT_EQ(test::threadCountSettlingAt(before), before) << micros << " us";
    EXPECT_EQ(finishedItems(result, in, count, g, expected), done.load()) << micros << " us";
  }
}

TEST(Stack, AnItemRefusedForMemoryOnItsOwnFailsTheStack) {
  const Grid g{5, 5, 1, {}};
  // The contents don't matter, since a room of 0 refuses each call before it gets to the engine.
  std::vector<float> values(6 * 25), result(6 * 25);
  for (const int atOnce : {1, 4}) {
    Tight none{0};
    try {
      unwrapStackWith(values.data(), StackLayout::columnMajor(g), result.data(), StackLayout::columnMajor(g), 6, g,
                      {.threads = atOnce, .itemsAtOnce = atOnce}, none.call());
      ADD_FAILURE() << "no failure";
    } catch (const StackError& e) {
      EXPECT_EQ(e.code(), UnwrapErrc::outOfMemory);
      // One at a time, the items go in order and item 0 is refused first. With 4 at once, which of
      // the first four ends up alone depends on timing, so only the range 0 to 3 is checked.
      if (atOnce == 1) EXPECT_EQ(e.item(), 0);
      EXPECT_GE(e.item(), 0);
      EXPECT_LT(e.item(), atOnce);
    }
  }
}

TEST(Stack, NoThreadIsLeftAfterACallOrAFailure) {
  const int before = test::threadCountBefore();
  const Grid g{40, 30, 1, {}};
  // Ten items of 40 * 30 = 1200 elements, so the largest setting below runs the whole stack at
  // once on fewer threads than items.
  const std::vector<float> values = noise<float>(10 * 1200, 4);
  std::vector<float> result(values.size());
  for (const int atOnce : {1, 3, 10}) {
    unwrapStack(values.data(), StackLayout::columnMajor(g), result.data(), StackLayout::columnMajor(g), 10, g,
                {.threads = 6, .itemsAtOnce = atOnce});
    EXPECT_EQ(test::threadCountSettlingAt(before), before);
    // The failing call follows a successful one with the same settings, so threads left by an
    // error path are told apart from those left by a normal return.
    Tight none{0};
    EXPECT_THROW(unwrapStackWith(values.data(), StackLayout::columnMajor(g), result.data(),
                                 StackLayout::columnMajor(g), 10, g, {.threads = 6, .itemsAtOnce = atOnce},
                                 none.call()),
                 StackError);
    EXPECT_EQ(test::threadCountSettlingAt(before), before);
  }
}

}  // namespace
}  // namespace keltrix
