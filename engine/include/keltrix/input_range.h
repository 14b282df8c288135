// Input beyond one turn. The engine follows a step between neighbours of at
// most one turn either way past pi: a difference of more than 3*pi between
// two neighbours (sums and differences of phases, partly unwrapped maps) is
// taken a turn short, in silence. Front ends ask this before a call and, when
// such jumps are there, unwrap the input folded into [-pi, pi] instead,
// saying so. A map without such jumps is unwrapped as it is, for the bits it
// has always given.
#pragma once

#include <cstddef>

#include "keltrix/phase_unwrap.h"

namespace keltrix {

// True when two valid neighbours of the grid differ by more than 3*kPi (the
// single-precision difference): neighbours along the rows, columns and, in
// a volume, slices, and along their diagonals (the lines a roughness is
// measured on), through the seams of periodic axes. Invalid values (NaN,
// infinities) have no neighbours. Cheap when all valid values lie within
// 3*kPi of each other, as wrapped phase does: then it looks no further.
bool hasJumpsBeyondThreePi(const float* input, const Grid& grid) noexcept;

// Every finite value folded into [-kPi, kPi] by a whole multiple of kTwoPi:
// the IEEE remainder of the value by kTwoPi, exact in double, rounded once
// to single, the same on every machine. Values that are not finite are
// copied bit for bit. `input` and `output` may be the same array.
void foldIntoOneTurn(const float* input, float* output, std::size_t count) noexcept;

}  // namespace keltrix
