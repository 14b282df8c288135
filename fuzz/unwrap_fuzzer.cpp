// libFuzzer target: maps of random shape and random bit patterns. Every call
// must finish inside its buffers (the sanitizers watch), and its output must
// equal the plain implementation's bit for bit, for any thread count.
//
// Input: byte 0 and 1 give the shape (1 ... 48 rows and columns, with 1 x N
// and M x 1 common), bytes 2-5 the generator's start state, byte 6 the thread
// count and grain (low two bits: 1 ... 4 threads; the rest: pixels per
// thread, 1 ... 64, so that the maps really run on that many threads), the
// rest the values' bit patterns (repeated to fill the map).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "oracle.h"
#include "phase_unwrap.h"

namespace {

std::int32_t sideOf(std::uint8_t byte) {
  // A quarter of the shapes have a single row or column.
  return (byte & 3) == 0 ? 1 : 1 + byte % 48;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const std::int32_t M = sideOf(data[0]);
  const std::int32_t N = sideOf(data[1]);
  std::uint32_t state;
  std::memcpy(&state, data + 2, sizeof state);
  const int threads = 1 + (data[6] & 3);
  const std::int32_t grain = 1 + (data[6] >> 2);
  const std::uint8_t* values = data + 7;
  const std::size_t valueBytes = size - 7;

  const std::size_t count = static_cast<std::size_t>(M) * static_cast<std::size_t>(N);
  std::vector<float> map(count, 0.0f);
  if (valueBytes >= sizeof(float)) {
    const std::size_t available = valueBytes / sizeof(float);
    for (std::size_t k = 0; k < count; ++k) {
      std::memcpy(&map[k], values + (k % available) * sizeof(float), sizeof(float));
    }
  }

  std::vector<float> expected(count), actual(count);
  keltrix::RandSequence oracleDraws(state);
  keltrix::oracle::unwrapPhaseMap(map.data(), expected.data(), M, N, oracleDraws);
  keltrix::RandSequence draws(state);
  keltrix::unwrapPhaseMap(map.data(), actual.data(), M, N, {.draws = &draws, .threads = threads, .grain = grain});
  if (std::memcmp(expected.data(), actual.data(), count * sizeof(float)) != 0) __builtin_trap();
  if (draws.state() != oracleDraws.state()) __builtin_trap();
  return 0;
}
