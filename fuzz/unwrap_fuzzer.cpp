// libFuzzer target: maps and volumes of random shape, periodic axes and bit
// patterns. Every call must finish inside its buffers (the sanitizers
// watch), and its output must equal the plain implementation's bit for bit,
// for any thread count; a call with a periodic axis shorter than 3 must be
// refused with nothing drawn or written.
//
// Input: bytes 0 and 1 give the rows and columns, bytes 2-5 the generator's
// start state, byte 6 the thread count (bits 0-1), the periodic axes (bits
// 2-4: rows, columns, slices) and whether it is a volume (bits 5-7 not all
// 0). A map's sides are 1 ... 48; a volume's, 1 ... 24, its slices from
// byte 7; a quarter of the sides are 1. The state's top six bits also give
// the grain, 1 ... 64 elements per thread, so that small grids really run
// on that many threads; when its bit 15 is set, bits 16-21 give the joining
// rounds a window of 1 ... 64 pairs (many rounds on a small grid; with bit
// 14 set too, the window is the engine's own, halved and doubled as rounds
// retry, between 1 and that many pairs) and bits 22-23 let a member go or
// take one back every 1 ... 3 rounds (0: only for late members). The rest are the values' bit patterns, repeated to fill
// the grid.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "oracle.h"
#include <keltrix/phase_unwrap.h>
#include "internal/parallel_joining.h"
#include "internal/unwrap_knobs.h"

namespace {

std::int32_t sideOf(std::uint8_t byte, int longest) {
  // A quarter of the sides are 1; below that, every side is reached.
  return byte >= 192 ? 1 : 1 + byte % longest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const bool volume = (data[6] >> 5) != 0;
  if (volume && size < 8) return 0;
  const int longest = volume ? 24 : 48;
  const std::int32_t M = sideOf(data[0], longest);
  const std::int32_t N = sideOf(data[1], longest);
  const std::int32_t K = volume ? sideOf(data[7], longest) : 1;
  std::uint32_t state;
  std::memcpy(&state, data + 2, sizeof state);
  const int threads = 1 + data[6] % 4;
  const std::array<bool, 3> periodic{(data[6] & 4) != 0, (data[6] & 8) != 0,
                                     (data[6] & 16) != 0};
  const std::size_t header = volume ? 8 : 7;
  const std::uint8_t* values = data + header;
  const std::size_t valueBytes = size - header;

  const std::size_t count =
      static_cast<std::size_t>(M) * static_cast<std::size_t>(N) * static_cast<std::size_t>(K);
  std::vector<float> map(count, 0.0f);
  if (valueBytes >= sizeof(float)) {
    const std::size_t available = valueBytes / sizeof(float);
    for (std::size_t k = 0; k < count; ++k) {
      std::memcpy(&map[k], values + (k % available) * sizeof(float), sizeof(float));
    }
  }

  const std::int32_t grain = 1 + static_cast<std::int32_t>(state >> 26);
  keltrix::JoinRounds rounds;
  if ((state >> 15) & 1u) {
    const std::int32_t window = 1 + static_cast<std::int32_t>((state >> 16) % 64);
    if ((state >> 14) & 1u) {
      rounds.window = 0;
      rounds.leastWindow = 1;
      rounds.mostWindow = window;
    } else {
      rounds.window = window;
    }
    rounds.teamChurn = static_cast<std::int32_t>((state >> 22) & 3u);
  }
  const keltrix::UnwrapKnobs knobs{.grain = grain, .rounds = &rounds};
  std::vector<float> actual(count, 1.5f);
  keltrix::RandSequence draws(state);
  const keltrix::Grid grid{M, N, K, periodic};
  const keltrix::UnwrapOptions options{.draws = &draws, .threads = threads};
  if (!keltrix::periodicAxesValid(grid)) {
    try {
      keltrix::unwrapPhaseWith(map.data(), actual.data(), grid, options, knobs);
    } catch (const keltrix::UnwrapError& e) {
      if (e.code() != keltrix::UnwrapErrc::periodicAxisTooShort) __builtin_trap();
      if (draws.state() != state) __builtin_trap();
      for (float v : actual) {
        if (v != 1.5f) __builtin_trap();
      }
      return 0;
    }
    __builtin_trap();
  }

  std::vector<float> expected(count);
  keltrix::RandSequence oracleDraws(state);
  keltrix::oracle::unwrap(map.data(), expected.data(),
                          keltrix::oracle::Grid{M, N, K, {periodic[0], periodic[1], periodic[2]}},
                          oracleDraws);
  keltrix::unwrapPhaseWith(map.data(), actual.data(), grid, options, knobs);
  if (std::memcmp(expected.data(), actual.data(), count * sizeof(float)) != 0) __builtin_trap();
  if (draws.state() != oracleDraws.state()) __builtin_trap();
  return 0;
}
