// Small helpers shared by the engine tests.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include <keltrix/phase_unwrap.h>
#include "internal/stages.h"

namespace keltrix::test {

inline std::uint32_t bitsOf(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

inline float fromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

inline std::vector<std::uint32_t> bitsOf(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  bits.reserve(values.size());
  for (float v : values) bits.push_back(bitsOf(v));
  return bits;
}

// Hands out a fixed list of draws and fails loudly when asked for more.
class ListedDraws final : public DrawSource {
 public:
  ListedDraws(std::initializer_list<std::int32_t> draws) : draws_(draws) {}
  explicit ListedDraws(std::vector<std::int32_t> draws)
      : draws_(std::move(draws)) {}

  std::int32_t next() override {
    if (used_ >= draws_.size()) throw std::logic_error("draws exhausted");
    return draws_[used_++];
  }
  std::size_t used() const { return used_; }

 private:
  std::vector<std::int32_t> draws_;
  std::size_t used_ = 0;
};

// Always the same draw; counts how many were taken.
class ConstantDraws final : public DrawSource {
 public:
  explicit ConstantDraws(std::int32_t draw = 0) : draw_(draw) {}
  std::int32_t next() override {
    ++used_;
    return draw_;
  }
  std::size_t used() const { return used_; }

 private:
  std::int32_t draw_;
  std::size_t used_ = 0;
};

// The first and second pixel of a pair of an M x N map.
inline std::pair<std::int64_t, std::int64_t> pixelsOf(const PixelPair& pair,
                                                      std::int32_t M, std::int32_t N) {
  const PairPixels p = PairLayout(M, N)(pair.position());
  return {p.first, p.second};
}

}  // namespace keltrix::test
