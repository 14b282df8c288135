// A mask file's value in the reader's hands: tested against zero in the
// file's own type, before any conversion could round it to zero.
#pragma once

namespace keltrix::formats {

// 1 where `v` is not zero (NaN included), 0 where it is (-0 included).
template <typename T>
constexpr float maskValue(T v) {
  return v != T{0} ? 1.0f : 0.0f;
}

// A mask's value, or with `keep` (a quality map) the value itself as
// float32, converted once.
template <typename T>
constexpr float maskOrValue(T v, bool keep) {
  return keep ? static_cast<float>(v) : maskValue(v);
}

}  // namespace keltrix::formats
