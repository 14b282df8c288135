// The name-value arguments of keltrix_unwrap, read from the host's arrays.
// The options are the rows of one table (unwrap_options.cpp): a row gives
// an option's name, an older name it still answers to, what its value must
// be, and how that value is read into an UnwrapRequest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mex.h"

namespace keltrix_mex {

// What the options ask of one call.
struct UnwrapRequest {
  const mxArray* mask = nullptr;  // A's size, logical or numeric: zero where masked out
  const mxArray* quality = nullptr;  // A's size, logical or numeric: larger = more reliable
  std::array<bool, 3> periodic{};  // rows, columns, slices
  int threads = 0;                 // 0: one per core
  std::optional<std::uint32_t> seed;
};

// A refused name or value: its error identifier and the words for the user.
struct OptionError {
  const char* id;
  std::string message;
};

// Reads the name-value pairs args[0 .. count) given after A (a real map or
// volume, already checked). Throws OptionError; a name given twice takes its
// last value.
UnwrapRequest readOptions(const mxArray* const* args, int count, const mxArray* a);

// NaN for each element k in [first, last) of `values` whose element of
// `mask` (as read by readOptions) is zero.
void applyMask(const mxArray* mask, float* values, std::size_t first, std::size_t last) noexcept;

// The quality map (as read by readOptions) as single values, element k of
// [first, last) converted as single(Q) converts it.
void copyQuality(const mxArray* quality, float* values, std::size_t first, std::size_t last) noexcept;

// The words for the engine's refusal of Q's element k (column-major) of a
// map or volume of `dims`: its subscripts as MATLAB writes them, its value.
std::string qualityRefusal(const mxArray* quality, std::int64_t k, std::size_t rows, std::size_t cols,
                           std::size_t slices);

}  // namespace keltrix_mex
