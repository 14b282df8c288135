#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "phase_unwrap.h"

namespace keltrix {
namespace {

// Records are written as a letter naming the record and its key, "a5 b7 c5";
// the letter travels as the record's `first` pointer into `names`.
Pixel names[26];

std::vector<PixelPair> parse(const std::string& text) {
  std::vector<PixelPair> pairs;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    PixelPair p{};
    p.first = &names[word[0] - 'a'];
    p.second = p.first;
    p.cycleStep = word[0] - 'a';
    p.key = word.substr(1) == "nan" ? std::numeric_limits<float>::quiet_NaN()
                                    : std::stof(word.substr(1));
    pairs.push_back(p);
  }
  return pairs;
}

std::string print(const std::vector<PixelPair>& pairs) {
  std::string out;
  for (const PixelPair& p : pairs) {
    if (!out.empty()) out += ' ';
    out += static_cast<char>('a' + (p.first - names));
    if (std::isnan(p.key)) {
      out += "nan";
    } else {
      std::ostringstream key;
      key << p.key;
      out += key.str();
    }
    // Whole records move: the other fields must still name the same record.
    EXPECT_EQ(p.second, p.first);
    EXPECT_EQ(p.cycleStep, p.first - names);
  }
  return out;
}

std::string sorted(const std::string& text) {
  std::vector<PixelPair> pairs = parse(text);
  sortPairs(pairs.data(), 0, static_cast<std::ptrdiff_t>(pairs.size()) - 1);
  return print(pairs);
}

TEST(SortPairs, ArrangesExactlyByItsRules) {
  const struct {
    const char* input;
    const char* arranged;
  } cases[] = {
      {"a5 b7 c5 d1 e5", "d1 e5 c5 a5 b7"},
      {"a5 b3 c5 d9 e5", "b3 a5 c5 d9 e5"},
      {"a5 b5 c5 d1 e5", "a5 b5 c5 d1 e5"},  // finished at once
      {"a1 b2 c1 d2 e1 f2 g1 h2", "a1 g1 c1 e1 d2 f2 b2 h2"},
      {"a2 b2 c1 d1", "d1 c1 b2 a2"},
      {"a0 b0 c0 d5 e0 f0 g0", "a0 b0 c0 g0 e0 f0 d5"},
      {"a6 b2 c9 d2 e6 f2 g6", "f2 b2 d2 g6 e6 a6 c9"},
      {"a3 b1", "b1 a3"},
      {"a1 b3", "a1 b3"},
      {"a2 b2", "a2 b2"},
      {"a4 b4 c4 d4 e4", "a4 b4 c4 d4 e4"},
      {"a1 b2 c2 d3 e5 f8", "a1 b2 c2 d3 e5 f8"},
      {"a7 b6 c5 d4 e3 f2 g1", "g1 f2 e3 d4 c5 b6 a7"},
      {"a9", "a9"},
      {"", ""},
      // NaN keys order as +infinity, after every finite key.
      {"anan b7", "b7 anan"},
      {"a3 bnan c1 dnan e2", "c1 e2 a3 dnan bnan"},
      {"anan bnan cnan", "anan bnan cnan"},
      {"ainf bnan c2", "c2 bnan ainf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(c.input), c.arranged) << c.input;
}

TEST(SortPairs, EmptyRangeReadsNothing) {
  sortPairs(nullptr, 0, -1);
  sortPairs(nullptr, 5, 4);
  float pivot = 0.0f;
  EXPECT_TRUE(choosePivot(nullptr, 3, 2, pivot));
  EXPECT_EQ(partitionPairs(nullptr, 3, 2, 1.0f), 3);
}

TEST(ChoosePivot, SamplesFirstMiddleLast) {
  const struct {
    const char* input;
    bool finished;
    float pivot;
  } cases[] = {
      {"a1 b9 c2 d9 e3", false, 2.0f},  // median of 1, 2, 3
      {"a3 b0 c3 d9 e3", false, 3.0f},  // equal samples, second differs
      {"a3 b3 c3", true, 0.0f},
      {"a3 b4 c3", false, 4.0f},        // equal samples, larger of first two
      {"a4 b3 c4", false, 4.0f},
      {"a0 b0 c0 d5 e0 f0 g0", false, 5.0f},
  };
  for (const auto& c : cases) {
    const std::vector<PixelPair> pairs = parse(c.input);
    float pivot = -1.0f;
    EXPECT_EQ(choosePivot(pairs.data(), 0,
                          static_cast<std::ptrdiff_t>(pairs.size()) - 1, pivot),
              c.finished)
        << c.input;
    if (!c.finished) EXPECT_EQ(pivot, c.pivot) << c.input;
  }
}

// Keys that make the plain rules nest one level per element: one repeated key
// in the first half, distinct ascending keys above it in the second.
std::vector<PixelPair> deepNestingCase(int count) {
  std::vector<PixelPair> pairs(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    pairs[i].key = i < count / 2 ? 1.0f : static_cast<float>(2 + i);
  }
  return pairs;
}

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
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, sortOnThread, &pairs), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    ASSERT_LE(pairs[i - 1].key, pairs[i].key) << i;
  }
}

}  // namespace
}  // namespace keltrix
