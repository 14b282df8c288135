/*
 * Loads test maps with known truth and scores an unwrapped map against them. The list file is read
 * line by line, the filter is applied to the names, and four raw arrays are read for each case
 * that passes. The scores work on whole turns of difference from the truth, looked at within each
 * region, so a constant number of turns added to a region costs nothing.
 */
#include "quality_case_files.h"

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace keltrix::quality {

namespace {

template <typename T>
std::vector<T> readArray(const std::string& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<T> data(count);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(count * sizeof(T)));
  // A file shorter than the extents in the list ask for is refused here; bytes beyond them are not
  // looked at.
  if (!in || static_cast<std::size_t>(in.gcount()) != count * sizeof(T)) {
    throw std::runtime_error("cannot read " + path);
  }
  return data;
}

// Whether a name holds a word of a filter; "word$" only at its end.
bool holds(const std::string& name, const std::string& word) {
  if (word.empty() || word.back() != '$') return name.find(word) != std::string::npos;
  const std::string end = word.substr(0, word.size() - 1);
  // The size test comes first because the subtraction would wrap around for a name shorter than
  // the ending. "-s1$" takes "dem-slope-L4-s1" but not a name ending in "-s12".
  return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// Whether a name passes the filter: comma-separated words, a case passing
// when its name holds any word without '~' (or there is none) and no word
// with '~' before it.
bool passes(const std::string& name, const std::string& filter) {
  bool wanted = false, anyWanted = false;
  std::size_t start = 0;
  // The last word ends at filter.size(), which puts start one past it and ends the loop. Empty
  // words are skipped, so an empty filter passes every name.
  while (start <= filter.size()) {
    std::size_t comma = filter.find(',', start);
    if (comma == std::string::npos) comma = filter.size();
    const std::string word = filter.substr(start, comma - start);
    start = comma + 1;
    if (word.empty()) continue;
    if (word[0] == '~') {
      // Returning at once lets an excluded word win wherever it stands in the filter.
      if (holds(name, word.substr(1))) return false;
    } else {
      anyWanted = true;
      wanted = wanted || holds(name, word);
    }
  }
  return wanted || !anyWanted;
}

}  // namespace

std::vector<Case> readCases(const std::string& dir, const std::string& filter) {
  std::ifstream list(dir + "/cases.txt");
  if (!list) throw std::runtime_error("no " + dir + "/cases.txt");
  std::vector<Case> cases;
  std::string line;
  while (std::getline(list, line)) {
    Case c;
    std::istringstream fields(line);
    // Lines without a name, a kind and two numbers, such as blank ones, are skipped.
    if (!(fields >> c.name >> c.kind >> c.M >> c.N)) continue;
    // Filtering before the arrays are read means that the files of a case left out need not exist.
    if (!passes(c.name, filter)) continue;
    const std::size_t count = static_cast<std::size_t>(c.M) * c.N;
    const std::string base = dir + "/" + c.name;
    c.phase = readArray<float>(base + ".phase", count);
    c.quality = readArray<float>(base + ".quality", count);
    c.truth = readArray<double>(base + ".truth", count);
    c.region = readArray<std::int32_t>(base + ".region", count);
    cases.push_back(std::move(c));
  }
  return cases;
}

std::int64_t pixelsOff(const Case& c, const std::vector<float>& unwrapped) {
  std::map<std::int32_t, std::map<std::int64_t, std::int64_t>> turns;  // region -> turn -> pixels
  for (std::size_t k = 0; k < c.region.size(); ++k) {
    if (c.region[k] == 0) continue;
    // Rounding to the nearest turn absorbs noise of less than half a turn. Scored pixels need
    // finite values, since llround has no defined result for NaN.
    const double t = (static_cast<double>(unwrapped[k]) - c.truth[k]) / (2 * std::numbers::pi);
    turns[c.region[k]][std::llround(t)] += 1;
  }
  std::int64_t off = 0;
  for (const auto& [region, histogram] : turns) {
    std::int64_t total = 0, most = 0;
    for (const auto& [turn, pixels] : histogram) {
      total += pixels;
      most = std::max(most, pixels);
    }
    // The most common turn counts as right for its region: with 90 pixels at turn 3 and 10 at turn
    // 4, 10 are off.
    off += total - most;
  }
  return off;
}

std::int64_t wrongSteps(const Case& c, const std::vector<float>& unwrapped) {
  const auto turn = [&](std::size_t k) {
    return std::llround((static_cast<double>(unwrapped[k]) - c.truth[k]) / (2 * std::numbers::pi));
  };
  std::int64_t wrong = 0;
  const std::size_t M = static_cast<std::size_t>(c.M), count = c.region.size();
  for (std::size_t k = 0; k < count; ++k) {
    if (c.region[k] == 0) continue;
    // Looks only at the next row and the next column, so each pair counts once. The first test
    // keeps k + 1 in the same column: with M = 4, k = 3 is the last row and has no next one.
    if (k % M + 1 < M && c.region[k + 1] == c.region[k]) wrong += turn(k) != turn(k + 1);
    if (k + M < count && c.region[k + M] == c.region[k]) wrong += turn(k) != turn(k + M);
  }
  return wrong;
}

std::int64_t scoredPixels(const Case& c) {
  std::int64_t n = 0;
  for (const std::int32_t r : c.region) n += r != 0;
  return n;
}

}  // namespace keltrix::quality
