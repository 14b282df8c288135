#include "formats/phase_range.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string_view>

namespace keltrix::formats {

using files::FileError;

namespace {

struct NamedRange {
  std::string_view name;
  double lo, hi;
};

// Only ranges a vendor's or a converter's own words give:
// - siemens: Siemens phase as dcm2niix writes it, 12-bit values 0..4095
//   stored with scl_slope 2 and scl_inter -4096, so -4096..4094 once scaled
//   (Chris Rorden, dcm2niix's author, on its GitHub issues, "Converting
//   Siemens phase difference images changes image scaling"); CMRR's
//   multiband sequence's author: phase "scaled to -4096=-pi, +4095=+pi"
//   (CMRR-C2P/MB GitHub issues, "unit of phase images?").
// - 12bit: the same 12 bits unscaled, 0..4095 with 2048 as 0, the other
//   scaling that answer names, and the one FSL's fsl_prepare_fieldmap takes
//   for Siemens phase (it computes value / 2048 - 1, times pi).
// Philips and GE write their own scalings (Philips' scaled values are
// milliradians, not whole numbers) and have no name here.
constexpr std::array<NamedRange, 2> kNamed = {{
    {"siemens", -4096, 4095},
    {"12bit", 0, 4095},
}};

// Whole numbers of at most 2^51 in magnitude: then W and 2 * (v - LO) - W
// are exact in double for every whole v of the range.
constexpr double kLargest = 2251799813685248.0;

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

double wholeNumber(const std::string& text, const std::string& whole) {
  std::size_t digits = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    throw std::invalid_argument("--phase-range takes LO,HI, two whole numbers such as -4096,4095, or a name (" +
                                namedPhaseRanges() + "), not \"" + whole + "\"");
  }
  if (text.size() - digits > 16 || std::fabs(std::stod(text)) > kLargest) {
    throw std::invalid_argument("--phase-range's values must lie within 2^51 in magnitude: \"" + whole + "\"");
  }
  return std::stod(text);
}

}  // namespace

float PhaseRange::phaseOf(double v) const {
  if (!std::isfinite(v)) return static_cast<float>(v);
  if (!(v >= lo && v < hi + 1)) {
    throw FileError("holds the value " + number(v) + ", outside --phase-range " + given + " (values from " +
                    number(lo) + " up to " + number(hi + 1) + ", not included)");
  }
  const double w = hi + 1 - lo;
  return static_cast<float>(std::numbers::pi * (2 * (v - lo) - w) / w);
}

float PhaseRange::phaseOf(float v) const {
  if (!std::isfinite(v)) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v));
  return phaseOf(static_cast<double>(v));
}

std::string PhaseRange::note() const {
  return "its values mapped from " + number(lo) + ".." + number(hi) + " onto [-pi, pi) by --phase-range " + given;
}

PhaseRange parsePhaseRange(const std::string& text) {
  for (const NamedRange& n : kNamed) {
    if (text == n.name) return {n.lo, n.hi, text};
  }
  const auto comma = text.find(',');
  if (comma == std::string::npos) {
    throw std::invalid_argument("--phase-range takes LO,HI, two whole numbers such as -4096,4095, or a name (" +
                                namedPhaseRanges() + "), not \"" + text + "\"");
  }
  const double lo = wholeNumber(text.substr(0, comma), text);
  const double hi = wholeNumber(text.substr(comma + 1), text);
  if (!(lo < hi)) throw std::invalid_argument("--phase-range's LO must be below its HI: \"" + text + "\"");
  return {lo, hi, text};
}

std::string namedPhaseRanges() {
  std::string list;
  for (const NamedRange& n : kNamed) {
    list += (list.empty() ? "" : ", ") + std::string(n.name) + " (" + number(n.lo) + "," + number(n.hi) + ")";
  }
  return list;
}

std::string integerPhaseAdvice() {
  return "integer phase: give its range with --phase-range LO,HI (for example --phase-range -4096,4095 for "
         "Siemens)";
}

FileError integerPhaseRefused(const std::string& what) {
  return FileError("holds " + what + "; phase is float32 or float64 radians, or " + integerPhaseAdvice());
}

FileError rangeNotForComplex() {
  return FileError("holds complex values, whose argument is radians already: --phase-range is for phase held as "
                   "real values in a scanner's units");
}

}  // namespace keltrix::formats
