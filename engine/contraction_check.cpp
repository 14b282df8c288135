// A build that fuses multiply-adds (flags, an embedding build's defaults, a
// compiler that ignores the safeguards) returns other bits without any other
// sign. These cases catch it: each value below comes out different when any
// of its products is fused into the following addition.
#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "internal/contraction_check.h"
#include "internal/grid_lines.h"
#include "internal/stages.h"

namespace keltrix {

namespace {

// Read through volatile so that no optimiser folds the cases at compile time,
// where it would round each operation by itself and hide a fused build.
template <typename T, std::size_t n>
std::array<T, n> opaque(const volatile T (&values)[n]) noexcept {
  std::array<T, n> copy{};
  for (std::size_t i = 0; i < n; ++i) copy[i] = values[i];
  return copy;
}

// A 66 x 3 map whose even rows are kEven and odd rows kOdd, column by column:
// enough interior rows to run any vectorised loop body, not just its tail.
// Every interior pixel's roughness is kRoughnessBits; fusing any one of its
// four squares into its sum changes it.
constexpr std::int32_t kRows = 66;
constexpr std::int32_t kColumns = 3;
const volatile float kEven[kColumns] = {-1.0625f, -2.5f, 1.3125f};
const volatile float kOdd[kColumns] = {-1.1875f, 2.625f, 1.1875f};
constexpr std::uint32_t kRoughnessBits = 0x411B9E6Au;

bool roughnessUnfused() noexcept {
  const auto even = opaque(kEven);
  const auto odd = opaque(kOdd);
  std::array<float, kRows * kColumns> input{};
  std::array<float, kRows * kColumns> roughness{};
  for (std::int32_t c = 0; c < kColumns; ++c) {
    for (std::int32_t r = 0; r < kRows; ++r) input[r + kRows * c] = (r % 2 ? odd : even)[c];
  }
  computeRoughness(input.data(), roughness.data(), GridShape(kRows, kColumns));
  for (std::int32_t r = 1; r < kRows - 1; ++r) {
    if (std::bit_cast<std::uint32_t>(roughness[r + kRows]) != kRoughnessBits) return false;
  }
  return true;
}

// A 3 x 3 map whose corner is invalid, so the centre's roughness comes from
// its three whole lines; fusing either of the last two squares changes it.
const volatile float kHoled[9] = {0.0f, 1.75f, -2.1875f, -3.0f, 1.625f,
                                  2.6875f, 2.0f, -0.5625f, -1.0f};
constexpr std::uint32_t kHoledBits = 0x41D2B57Du;

bool partialRoughnessUnfused() noexcept {
  auto input = opaque(kHoled);
  input[0] = std::numeric_limits<float>::quiet_NaN();
  std::array<float, 9> roughness{};
  computeRoughness(input.data(), roughness.data(), GridShape(3, 3));
  return std::bit_cast<std::uint32_t>(roughness[4]) == kHoledBits;
}

// phase + cycles * 2*pi where the fused form rounds the other way.
constexpr std::size_t kShiftCases = 4;
const volatile float kPhases[kShiftCases] = {-0x1.2d2eecp+1f, 0x1.369168p+0f, 0x1.5edebp+1f,
                                             0x1.43ef6cp+1f};
const volatile std::int32_t kCycles[kShiftCases] = {3, -5, 7, 11};
constexpr std::uint32_t kShiftedBits[kShiftCases] = {0x4183F8F5u, 0xC1F19F47u, 0x423AE4D6u,
                                                     0x428F4AA5u};

// Both the stand-alone applyCycles and the pipeline's writeUnwrapped, which
// may hold its own inlined copy, compiled differently.
bool shiftsUnfused() noexcept {
  const auto phases = opaque(kPhases);
  const auto cycles = opaque(kCycles);
  for (std::size_t i = 0; i < kShiftCases; ++i) {
    if (std::bit_cast<std::uint32_t>(applyCycles(phases[i], cycles[i])) != kShiftedBits[i]) {
      return false;
    }
  }
  // Pixel 0 leads a group of all the others, each kCycles[i] from it.
  constexpr std::int32_t kCount = 65;
  std::array<float, kCount> input{};
  std::array<Pixel, kCount> pixels{};
  std::array<float, kCount> output{};
  input[0] = phases[0];
  pixels[0] = Pixel{-kCount, 0};
  for (std::int32_t k = 1; k < kCount; ++k) {
    const std::size_t i = static_cast<std::size_t>(k) % kShiftCases;
    input[k] = phases[i];
    pixels[k] = Pixel{0, static_cast<std::uint32_t>(cycles[i])};
  }
  writeUnwrapped(input.data(), pixels.data(), output.data(), GridShape(kCount, 1), false);
  if (std::bit_cast<std::uint32_t>(output[0]) != std::bit_cast<std::uint32_t>(phases[0])) {
    return false;
  }
  for (std::int32_t k = 1; k < kCount; ++k) {
    const std::size_t i = static_cast<std::size_t>(k) % kShiftCases;
    if (std::bit_cast<std::uint32_t>(output[k]) != kShiftedBits[i]) return false;
  }
  return true;
}

// A volume's thirteen lines: a 20 x 3 x 3 volume of scattered values whose
// middle column's roughness is checked against sums whose every square is
// forced through memory, and so rounded, before it is added.
constexpr std::int32_t kVolumeRows = 20;

bool volumeRoughnessUnfused() noexcept {
  const GridShape shape(kVolumeRows, 3, 3);
  std::array<float, kVolumeRows * 9> input{};
  std::array<float, kVolumeRows * 9> roughness{};
  std::uint32_t state = opaque(kCycles)[1] + 1000;
  for (float& v : input) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int32_t>(state >> 8) % 6283) / 1000.0f - 3.1415f;
  }
  computeRoughness(input.data(), roughness.data(), shape);
  const auto fold = [](float a, float b) { return foldDifference(a, b); };
  for (std::int32_t r = 1; r < kVolumeRows - 1; ++r) {
    const std::int64_t k = r + kVolumeRows * (1 + 3 * 1);
    const LineEnds ends = lineEndsAt(shape, r, 1, 1);
    float sum = 0.0f;
    for (int l = 0; l < kMaxLines; ++l) {
      const float d = fold(input[k - ends.back[l]], input[k]) - fold(input[k], input[k + ends.ahead[l]]);
      volatile float square = d * d;
      sum = l == 0 ? square : sum + square;
    }
    if (std::bit_cast<std::uint32_t>(roughness[k]) != std::bit_cast<std::uint32_t>(sum)) return false;
  }
  return true;
}

}  // namespace

bool productsStayUnfused() noexcept {
  return roughnessUnfused() && partialRoughnessUnfused() && volumeRoughnessUnfused() &&
         shiftsUnfused();
}

}  // namespace keltrix
