// The driver: sizes and obtains the two working arrays, runs the eight stages
// in their fixed order, and releases both arrays.
#include <cstdlib>
#include <limits>
#include <memory>

#include "phase_unwrap.h"

namespace keltrix {

namespace {

struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};

template <typename T>
using Block = std::unique_ptr<T, FreeDeleter>;

template <typename T>
Block<T> obtainZeroed(std::int32_t count) {
  // calloc(0) may legitimately answer null; such a block is never touched.
  if (count <= 0) return Block<T>();
  Block<T> block(static_cast<T*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(T))));
  if (!block) throw UnwrapError(UnwrapErrc::outOfMemory);
  return block;
}

}  // namespace

const char* errorId(UnwrapErrc code) noexcept {
  switch (code) {
    case UnwrapErrc::tooLarge:
      return "tooLarge";
    case UnwrapErrc::outOfMemory:
      return "outOfMemory";
  }
  return "unknown";
}

UnwrapError::UnwrapError(UnwrapErrc code)
    : std::runtime_error(code == UnwrapErrc::tooLarge
                             ? "map too large: its element or pair count "
                               "exceeds 2147483647"
                             : "out of memory: the working arrays for the map "
                               "could not be obtained"),
      code_(code) {}

bool withinLimits(std::int64_t M, std::int64_t N) noexcept {
  if (M <= 0 || N <= 0) return true;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (M > kMax || N > kMax) return false;
  const std::int64_t elements = M * N;
  const std::int64_t pairs = M * (N - 1) + N * (M - 1);
  return elements <= kMax && pairs <= kMax;
}

void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N) {
  unwrapPhaseMap(input, output, M, N, UnwrapOptions{});
}

void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, const UnwrapOptions& options) {
  if (M <= 0 || N <= 0) return;
  if (!withinLimits(M, N)) throw UnwrapError(UnwrapErrc::tooLarge);
  const std::int32_t elementCount = N * M;
  const std::int32_t pairCount = (N - 1) * M + (M - 1) * N;

  // Declared pixels first so that the pair array is released first.
  Block<Pixel> pixels = obtainZeroed<Pixel>(elementCount);
  Block<PixelPair> pairs = obtainZeroed<PixelPair>(pairCount);

  // Draws are taken only once the call is sure to run.
  RandSequence processDraws(0);
  DrawSource* draws = options.draws;
  if (draws == nullptr) {
    processDraws = RandSequence(reserveProcessDraws(
        static_cast<std::uint64_t>(elementCount)));
    draws = &processDraws;
  }

  initPixels(input, pixels.get(), M, N, *draws);
  computeRoughness(input, pixels.get(), M, N);
  buildDownPairs(pixels.get(), pairs.get(), M, N);
  buildAcrossPairs(pixels.get(), pairs.get(), M, N);
  sortPairs(pairs.get(), 0, static_cast<std::ptrdiff_t>(pairCount) - 1);
  joinGroups(pairs.get(), M, N);
  applyCycles(pixels.get(), M, N);
  writeUnwrapped(pixels.get(), output, M, N);
}

}  // namespace keltrix
