// Phase held in a scanner's units (MRI phase written as integers): the
// stated range of the file's values, LO to HI, onto radians. The one place
// that says how such values become phases, what a value outside the range
// is, and what a reader says of integer phase given without a range.
#pragma once

#include <optional>
#include <string>

#include "files/file_error.h"

namespace keltrix::formats {

// The range LO..HI (whole numbers, LO < HI): LO is -pi and HI + 1 would be
// pi, so a value v becomes, in double and rounded once to float32,
//
//   phase = (pi * (2 * (v - LO) - W)) / W,   W = HI + 1 - LO,
//
// with pi the double nearest it. Values of a file that has scaling (NIfTI's
// scl_slope and scl_inter) are the scaled ones, as NiBabel's get_fdata gives
// them. A value must lie from LO up to HI + 1 (not included); NaN and
// infinities stay what they are, invalid.
struct PhaseRange {
  double lo = 0, hi = 0;
  std::string given;  // as the command line gave it: "-4096,4095" or "siemens"

  // Throws FileError for a value outside the range.
  float phaseOf(double v) const;
  // The same; NaN and infinities keep their bits.
  float phaseOf(float v) const;

  // "its values mapped from -4096..4095 onto [-pi, pi) by --phase-range
  // siemens", for the summary line.
  std::string note() const;
};

// "LO,HI", or one of the named ranges. Throws std::invalid_argument whose
// what() says what is wrong.
PhaseRange parsePhaseRange(const std::string& text);

// The named ranges, for --help: "siemens (-4096,4095), 12bit (0,4095)".
std::string namedPhaseRanges();

// What to do with phase held as integers: "integer phase: give its range
// with --phase-range LO,HI (...)".
std::string integerPhaseAdvice();
// A reader's refusal of phase held as integers (`what`: "INT16 values")
// when no range is given, naming the option to use.
files::FileError integerPhaseRefused(const std::string& what);

// Phase given a range that has none to map: complex values, whose argument
// is radians already.
files::FileError rangeNotForComplex();

}  // namespace keltrix::formats
