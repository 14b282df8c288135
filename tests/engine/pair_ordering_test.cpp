/*
 * Checks the engine's pair sort, pivot choice and partitions for the exact arrangement they
 * produce, not merely for ascending keys. Engine and oracle records are built from the same keys
 * in the same starting order, and each record carries its starting index. After both sides have
 * run, the two index sequences must agree, so an exchange of two equal keys shows up as well.
 * Hand-written examples pass through a small text form instead, and the final test looks at stack
 * use and key order alone.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.h"
#include "sort_examples.h"
#include <keltrix/phase_unwrap.h>
#include "internal/stages.h"
#include "internal/thread_pool.h"
#include "internal/pair_partition.h"

namespace keltrix {
namespace {

// Records are written as a letter naming the record and its key, "a5 b7 c5";
// the letter travels as the record's pair field.
std::vector<PixelPair> parse(const std::string& text) {
  // The letter becomes the position and the step is zero, so "b7" turns into a record with
  // position 1 and the float 7 as its key. Text without words gives an empty vector.
  std::vector<PixelPair> pairs;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    const float key = word.substr(1) == "nan" ? std::numeric_limits<float>::quiet_NaN()
                                              : std::stof(word.substr(1));
    pairs.push_back(PixelPair::make(pairKey(key, 0.0f), word[0] - 'a', 0));
  }
  return pairs;
}

// The reverse of parse, so a result can be compared with an example as plain text. Default stream
// formatting writes 5.0f as "5", which is what makes the strings match. Positions must stay within
// 0 to 25 to come out as letters.
std::string print(const std::vector<PixelPair>& pairs) {
  std::string out;
  for (const PixelPair& p : pairs) {
    if (!out.empty()) out += ' ';
    out += static_cast<char>('a' + p.position());
    std::ostringstream key;
    // The key is held as the bit pattern of a float, hence the cast back before printing.
    key << std::bit_cast<float>(p.key());
    out += key.str();
  }
  return out;
}

// Ranges here include their last index, so the call passes size minus one. Empty text becomes the
// range 0 to -1, which is empty.
std::string sorted(const std::string& text, ThreadPool* pool = nullptr) {
  std::vector<PixelPair> pairs = parse(text);
  sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(pairs.size()) - 1, pool);
  return print(pairs);
}

// Whole strings are compared, letters included, so records with equal keys must also land in the
// listed order.
TEST(SortPairs, ArrangesExactlyByItsRules) {
  for (const auto& c : test::sortExamples()) {
    EXPECT_EQ(sorted(c.input), c.arranged) << c.input;
  }
}

// A last index one below the first means an empty range. With a null array, reading an element
// would be an invalid access. An empty range counts as finished for choosePivot, and the partition
// returns its first index, here 3.
TEST(SortPairs, EmptyRangeReadsNothing) {
  sortPairs(nullptr, 0, -1);
  sortPairs(nullptr, 5, 4);
  std::uint32_t pivot = 0;
  EXPECT_TRUE(choosePivot(nullptr, 3, 2, pivot));
  EXPECT_EQ(partitionPairs(nullptr, 3, 2, 1u), 3);
}

// With unequal samples the pivot is the middle one if it exceeds the smallest, otherwise the
// largest: the last case samples 0, 5 and 0 and gives 5, not the median 0. With equal samples, the
// first differing key decides. Each unfinished case therefore has a key below its pivot as well as
// one equal to it. A range of equal keys is finished and needs no pivot.
TEST(ChoosePivot, SamplesFirstMiddleLast) {
  const struct {
    const char* input;
    bool finished;
    float pivot;
  } cases[] = {
      {"a1 b9 c2 d9 e3", false, 2.0f},  // median of 1, 2, 3
      {"a3 b0 c3 d9 e3", false, 3.0f},  // equal samples, second differs
      {"a3 b3 c3", true, 0.0f},
      {"a3 b4 c3", false, 4.0f},        // the larger of the first two
      {"a4 b3 c4", false, 4.0f},
      {"a0 b0 c0 d5 e0 f0 g0", false, 5.0f},
  };
  for (const auto& c : cases) {
    const std::vector<PixelPair> pairs = parse(c.input);
    std::uint32_t pivot = 0;
    EXPECT_EQ(choosePivot(pairs.data(), 0, static_cast<std::ptrdiff_t>(pairs.size()) - 1, pivot),
              c.finished)
        << c.input;
    // The pivot means something only when work remains, so finished cases skip this check.
    if (!c.finished) EXPECT_EQ(std::bit_cast<float>(pivot), c.pivot) << c.input;
  }
}

// Keys drawn from a few values, so equal keys are common, as on real maps.
std::vector<float> randomKeys(std::mt19937& rng, std::size_t count, int distinct) {
  // Keys are the whole numbers 0 to distinct - 1. The largest count used here is 2^20, well under
  // 2^24, so each converts to float exactly.
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  std::vector<float> keys(count);
  for (float& k : keys) k = static_cast<float>(pick(rng));
  return keys;
}

// The oracle's step field carries the starting index, which order reads back. The two pixel
// pointers only fill the record, and the target is static so that they stay valid after the
// return.
std::vector<oracle::PixelPair> asOracle(const std::vector<float>& keys) {
  static oracle::Pixel names[1];
  std::vector<oracle::PixelPair> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.push_back({keys[i], names, names, static_cast<std::int32_t>(i)});
  }
  return out;
}

// The position carries the starting index, and the step is derived from it: index 4 gets 0, index
// 5 gets 1. That lets order notice a record whose parts were separated.
std::vector<PixelPair> asEngine(const std::vector<float>& keys) {
  std::vector<PixelPair> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.push_back(PixelPair::make(pairKey(keys[i], 0.0f), static_cast<std::int32_t>(i),
                                  static_cast<std::int32_t>(i % 3) - 1));
  }
  return out;
}

// Reads the starting indices in their present order, giving a form that both record types share.
std::vector<std::uint32_t> order(const std::vector<oracle::PixelPair>& pairs) {
  std::vector<std::uint32_t> ids;
  for (const auto& p : pairs) ids.push_back(static_cast<std::uint32_t>(p.cycleStep));
  return ids;
}

// Works only on records from asEngine, because it expects the step that function derives from the
// position.
std::vector<std::uint32_t> order(const std::vector<PixelPair>& pairs) {
  std::vector<std::uint32_t> ids;
  for (const auto& p : pairs) {
    // Whole records move: the step still belongs to its position.
    EXPECT_EQ(p.cycleStep(), p.position() % 3 - 1);
    ids.push_back(static_cast<std::uint32_t>(p.position()));
  }
  return ids;
}

// Every partition the ordering runs makes the exchanges of the rules' scans,
// on ranges short and long, with few and many distinct keys.
TEST(PartitionPairs, EveryMethodMakesTheSameExchangesAsTheScans) {
  // One scratch object serves both pools and all trials, so it is reused across different lengths
  // and worker counts.
  ThreadPool two(2), seven(7);
  PartitionScratch counts;
  using Index = std::ptrdiff_t;
  using Partition = std::function<Index(PixelPair*, Index, Index, std::uint32_t)>;
  // The wrappers give every partition one signature. The parallel ones capture their pool and the
  // scratch by reference.
  const struct {
    const char* name;
    Partition partition;
  } methods[] = {
      {"scans", [](PixelPair* a, Index first, Index last, std::uint32_t p) {
         return partitionByScans(a, first, last, p);
       }},
      {"blocks", [](PixelPair* a, Index first, Index last, std::uint32_t p) {
         return partitionByBlocks(a, first, last, p);
       }},
      {"marks", [](PixelPair* a, Index first, Index last, std::uint32_t p) {
         return partitionByMarks(a, first, last, p);
       }},
      {"by length", [](PixelPair* a, Index first, Index last, std::uint32_t p) {
         return partitionPairs(a, first, last, p);
       }},
      {"2 workers", [&](PixelPair* a, Index first, Index last, std::uint32_t p) {
         return partitionParallel(a, first, last, p, two, counts);
       }},
      {"7 workers", [&](PixelPair* a, Index first, Index last, std::uint32_t p) {
         return partitionParallel(a, first, last, p, seven, counts);
       }},
  };
  std::mt19937 rng(11);
  for (int trial = 0; trial < 1500; ++trial) {
    // The range lies inside a longer array, whose other elements stay put.
    const std::size_t count = 2 + rng() % (trial < 1000 ? 300 : trial < 1400 ? 5000 : 40000);
    // The range starts at 0 to 4 and up to two elements follow it. With first 3 and count 10, last
    // is 12.
    const auto first = static_cast<Index>(rng() % 5);
    const auto last = first + static_cast<Index>(count) - 1;
    const std::size_t after = rng() % 3;
    const int distinct = 1 + static_cast<int>(rng() % 12);
    const std::vector<float> keys =
        randomKeys(rng, static_cast<std::size_t>(first) + count + after, distinct);
    std::vector<oracle::PixelPair> expected = asOracle(keys);
    float pivot;
    // A finished range has no pivot to split by, so the trial is skipped. This happens whenever
    // only one distinct key is drawn.
    if (oracle::choosePivot(expected.data(), first, last, pivot)) continue;
    const auto split = oracle::partitionPairs(expected.data(), first, last, pivot);
    for (const auto& method : methods) {
      // Partitions work in place, so each method needs a fresh copy of the starting order.
      std::vector<PixelPair> actual = asEngine(keys);
      std::uint32_t enginePivot;
      ASSERT_FALSE(choosePivot(actual.data(), first, last, enginePivot));
      // Compared as bits, since the engine hands back its pivot as an integer and the oracle as a
      // float.
      ASSERT_EQ(enginePivot, std::bit_cast<std::uint32_t>(pivot));
      ASSERT_EQ(method.partition(actual.data(), first, last, enginePivot), split)
          << method.name << ", trial " << trial;
      // Covers the whole array, including the elements before and after the range.
      ASSERT_EQ(order(actual), order(expected)) << method.name << ", trial " << trial;
    }
  }
}

// The partitions compare whole words, some of them four at a time by the
// words' upper halves: keys from zero to infinity, border keys, and positions
// whose highest bit reaches the upper half must all split as the scans do.
TEST(PartitionPairs, KeysAcrossTheWholeRangeAndHighPositionsSplitAsTheScans) {
  ThreadPool three(3);
  PartitionScratch counts;
  using Index = std::ptrdiff_t;
  // For floats that are not negative, the bit patterns ascend with the values. The list includes
  // the neighbours 1.9999999f and 2.0f, whose patterns 0x3FFFFFFF and 0x40000000 differ by one yet
  // share no upper digits.
  const std::uint32_t keys[] = {0u, 1u, 0x00400000u, std::bit_cast<std::uint32_t>(1.0f),
                                std::bit_cast<std::uint32_t>(1.9999999f),
                                std::bit_cast<std::uint32_t>(2.0f),
                                std::bit_cast<std::uint32_t>(9999999.0f),
                                std::bit_cast<std::uint32_t>(3e38f), 0x7F800000u};
  std::mt19937 rng(23);
  for (int trial = 0; trial < 400; ++trial) {
    const Index count = 2 + static_cast<Index>(rng() % (trial < 300 ? 600 : 20000));
    std::vector<PixelPair> words;
    for (Index i = 0; i < count; ++i) {
      // About half the positions get bit 30. The index stays below 2^30, so combining the two
      // keeps every position distinct.
      const std::int32_t high = (rng() & 1) ? std::int32_t{1} << 30 : 0;
      words.push_back(PixelPair::make(keys[rng() % std::size(keys)],
                                      high | static_cast<std::int32_t>(i), 0));
    }
    std::uint32_t pivot;
    if (choosePivot(words.data(), 0, count - 1, pivot)) continue;
    std::vector<PixelPair> expected = words;
    // The reference here is the engine's own scan partition, which the test above holds against
    // the oracle.
    const Index split = partitionByScans(expected.data(), 0, count - 1, pivot);
    const std::function<Index(PixelPair*)> methods[] = {
        [&](PixelPair* a) { return partitionByBlocks(a, 0, count - 1, pivot); },
        [&](PixelPair* a) { return partitionByMarks(a, 0, count - 1, pivot); },
        [&](PixelPair* a) { return partitionPairs(a, 0, count - 1, pivot); },
        [&](PixelPair* a) { return partitionParallel(a, 0, count - 1, pivot, three, counts); },
    };
    for (std::size_t m = 0; m < std::size(methods); ++m) {
      std::vector<PixelPair> actual = words;
      ASSERT_EQ(methods[m](actual.data()), split) << "method " << m << ", trial " << trial;
      // Comparing the raw words checks key, position and step together.
      for (Index i = 0; i < count; ++i) {
        ASSERT_EQ(actual[i].bits, expected[i].bits)
            << "method " << m << ", trial " << trial << ", element " << i;
      }
    }
  }
}

// The first 30 trials sort at most 3000 records, the last ten between 200000 and 499999. Distinct
// keys cycle through 3, 1000 and 2^20, from heavy repetition to almost none.
TEST(SortPairs, ArrangesAsTheRulesForAnyThreadCount) {
  std::mt19937 rng(5);
  ThreadPool two(2), many(9);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t count = trial < 30 ? 1 + rng() % 3000 : 200000 + rng() % 300000;
    const int distinct = trial % 3 == 0 ? 3 : trial % 3 == 1 ? 1000 : 1 << 20;
    const std::vector<float> keys = randomKeys(rng, count, distinct);
    std::vector<oracle::PixelPair> expected = asOracle(keys);
    oracle::sortPairs(expected.data(), 0, static_cast<std::ptrdiff_t>(count) - 1);
    // The null pool is the run without workers, reported as one thread. All three runs must give
    // the oracle's order, so the thread count may not influence how equal keys fall.
    for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &two, &many}) {
      std::vector<PixelPair> actual = asEngine(keys);
      sortPairs(actual.data(), 0, static_cast<std::ptrdiff_t>(count) - 1, pool);
      ASSERT_EQ(order(actual), order(expected))
          << "trial " << trial << ", " << (pool ? pool->size() : 1) << " threads";
    }
  }
}

// Ranges of up to five records are ordered by a table the rules made; every
// way their keys can compare, and one record more, against the plain rules.
TEST(SortPairs, ShortRangesAsTheRulesForEveryPatternOfKeys) {
  // Keys 1 to n in n places give n^n patterns, enough for every mix of order and ties. The digits
  // of the assignment in base n pick the keys: for n = 3, assignment 5 gives 3, 2, 1.
  for (int n = 1; n <= 6; ++n) {
    int patterns = 1;
    for (int i = 0; i < n; ++i) patterns *= n;
    for (int assignment = 0; assignment < patterns; ++assignment) {
      std::vector<float> keys;
      for (int i = 0, rest = assignment; i < n; ++i, rest /= n) {
        keys.push_back(static_cast<float>(1 + rest % n));
      }
      std::vector<oracle::PixelPair> expected = asOracle(keys);
      oracle::sortPairs(expected.data(), 0, n - 1);
      std::vector<PixelPair> actual = asEngine(keys);
      sortPairs(actual.data(), 0, n - 1);
      ASSERT_EQ(order(actual), order(expected)) << n << " records, pattern " << assignment;
    }
  }
}

// Keys that make the plain rules nest one level per element: one repeated key
// in the first half, distinct ascending keys above it in the second.
std::vector<PixelPair> deepNestingCase(int count) {
  std::vector<float> keys(static_cast<std::size_t>(count));
  // A count of 6 gives the keys 1, 1, 1, 5, 6, 7.
  for (int i = 0; i < count; ++i) keys[i] = i < count / 2 ? 1.0f : static_cast<float>(2 + i);
  return asEngine(keys);
}

// Has the signature pthread_create needs. The vector remains the caller's, which must keep it
// alive and untouched until the thread is joined. No pool is passed, so the nesting is measured on
// this thread's stack.
void* sortOnThread(void* arg) {
  auto* pairs = static_cast<std::vector<PixelPair>*>(arg);
  sortPairs(pairs->data(), 0, static_cast<std::ptrdiff_t>(pairs->size()) - 1);
  return nullptr;
}

TEST(SortPairs, NestingStaysShallowOnTheWorstCase) {
  // 20000 elements would nest about 10000 levels under the plain rules, more
  // than a 256 KiB stack holds; bounded nesting needs about 15.
  std::vector<PixelPair> pairs = deepNestingCase(20000);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size has to be in the attributes before the thread is created. Overrunning it would
  // bring down the whole process, not fail an assertion.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, sortOnThread, &pairs), 0);
  // The join must come before the keys are read, as the other thread is writing them until then.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Only ascending keys are required here; the order among equal keys is not looked at.
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    ASSERT_LE(pairs[i - 1].key(), pairs[i].key()) << i;
  }
}

}  // namespace
}  // namespace keltrix
