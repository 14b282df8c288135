// Input beyond one turn: the engine takes a step of more than 3*pi between
// neighbours a turn short, so a map or volume holding such steps (sums and
// differences of phases, partly unwrapped maps) is unwrapped folded into
// [-pi, pi] instead, in the program's own copy of its values. One without
// them is unwrapped as it is, for the bits it has always given.
#pragma once

#include <cstdint>
#include <optional>

#include <keltrix/phase_unwrap.h>

namespace keltrix::cli {

// Folds `values` (the grid's, in the engine's order) in place when two
// valid neighbours differ by more than 3*pi; then how many values the fold
// moved by whole turns, else nothing. The looking and the folding are
// shared out over up to `threads` threads (0: one), in parts of at least
// `smallestPart` values.
std::optional<std::int64_t> foldIfBeyondOneTurn(float* values, const Grid& grid, int threads = 1,
                                                std::int64_t smallestPart = std::int64_t{1} << 18);

}  // namespace keltrix::cli
