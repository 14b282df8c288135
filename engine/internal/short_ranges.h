// Ranges of at most kShortRange pairs, ordered at once as the ordering's
// rules would order them (short_ranges.cpp says why a table can).
#pragma once

#include <cstddef>

#include "internal/records.h"

namespace keltrix {

constexpr std::ptrdiff_t kShortRange = 5;

// Orders pairs[first ... last], at most kShortRange long, exactly as the
// rules' pivots and scans, nested to the end, would.
void orderShortRange(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last) noexcept;

}  // namespace keltrix
