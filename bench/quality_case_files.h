// The maps of known truth that bench/quality_cases.py writes, and how far an
// unwrapped map is from its truth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keltrix::quality {

struct Case {
  std::string name;  // kind and seed, e.g. "dem-slope-L4-s1"
  std::string kind;
  std::int32_t M = 0, N = 0;
  // Column-major, element (r, c) at r + M*c.
  std::vector<float> phase;      // wrapped, NaN where invalid
  std::vector<float> quality;    // larger = more reliable
  std::vector<double> truth;     // before wrapping and noise
  std::vector<std::int32_t> region;  // 0: not scored; else its scored region
};

// The cases listed in DIR/cases.txt that pass `filter`, in the list's order:
// comma-separated words, a name passing when it holds any plain word (or
// there is none) and no word marked with a leading '~' ("dem,~L1": the dem
// cases but L = 1); a word ending in '$' only at the name's end ("-s1$"). Throws std::runtime_error on a
// missing or short file.
std::vector<Case> readCases(const std::string& dir, const std::string& filter);

// Scored pixels whose multiple of 2*pi against the truth is not their region's
// most common one.
std::int64_t pixelsOff(const Case& c, const std::vector<float>& unwrapped);

// Pairs of scored neighbours in one region whose multiples of 2*pi against
// the truth differ: the length of the seams between wrong and right areas.
std::int64_t wrongSteps(const Case& c, const std::vector<float>& unwrapped);

// Scored pixels.
std::int64_t scoredPixels(const Case& c);

}  // namespace keltrix::quality
