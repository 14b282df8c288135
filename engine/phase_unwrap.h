// keltrix: quality-guided two-dimensional phase unwrapping.
//
// The engine turns an M x N map of wrapped phase values (single precision,
// column-major: element (r, c) at index r + M*c) into the unwrapped map, each
// value plus a whole multiple of 2*pi. Every operation on phase, roughness and
// key values is one IEEE single-precision operation, so the result is the same
// bits on every platform and for every thread count.
//
// Non-finite input. Input values are copied, not checked: a NaN comes back as
// the same NaN (payload included) and an infinity as the same infinity. Around
// a non-finite value the roughness of the (up to nine) interior pixels whose
// 3 x 3 neighbourhood holds it is NaN; pairs with a NaN key are visited after
// every pair with a finite key, as if their key were +infinity, and a pair
// whose phase difference is NaN carries no 2*pi step. So the rest of the map
// is unwrapped first and the non-finite pixels join last, with counts that
// depend on where they join.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "draws.h"

namespace keltrix {

// pi and 2*pi as single values (bits 0x40490FDB and 0x40C90FDB); no wider
// value of either is ever used.
inline constexpr float kPi = 3.14159274f;
inline constexpr float kTwoPi = 6.28318548f;

// Added to one draw (0 ... 32767) for every pixel's initial roughness, so a
// border pixel's roughness lies far above any interior one.
inline constexpr std::int32_t kBorderRoughnessBase = 9999999;

// Per-element state. Groups of pixels already unwrapped together are chains
// from a leader through `follower` links; `tail` and `groupSize` are kept up
// to date at the leader only.
struct Pixel {
  std::int32_t cycles;     // multiples of kTwoPi added to phase at the end
  std::int32_t groupSize;  // members of the group (at the leader)
  float phase;             // wrapped phase, then unwrapped by applyCycles
  float roughness;         // quality: lower is smoother
  std::int32_t tag;        // -1; read by no stage
  std::int32_t mark;       // 0; read by no stage
  Pixel* leader;           // first member of the group; itself at the leader
  Pixel* tail;             // last member of the chain (at the leader)
  Pixel* follower;         // next member; null at the last one
};

// One pair of 4-adjacent pixels: `first` has the lower element index.
struct PixelPair {
  float key;               // roughness of first + roughness of second
  Pixel* first;
  Pixel* second;
  std::int32_t cycleStep;  // -1, 0 or +1: wanted cycles(first) - cycles(second)
};

// Why a map was refused. The identifiers are stable; front ends build their
// own error identifiers from them.
enum class UnwrapErrc {
  tooLarge,     // element or pair count beyond signed 32 bits
  outOfMemory,  // the working arrays could not be obtained
};

// Stable short identifier: "tooLarge" or "outOfMemory".
const char* errorId(UnwrapErrc code) noexcept;

// Thrown by unwrapPhaseMap for a refused map. When it is thrown nothing has
// been written to the output, no draw has been made and nothing is held.
class UnwrapError : public std::runtime_error {
 public:
  explicit UnwrapError(UnwrapErrc code);
  UnwrapErrc code() const noexcept { return code_; }

 private:
  UnwrapErrc code_;
};

struct UnwrapOptions {
  // Where the M*N draws come from. Null: the process-wide sequence, from which
  // the call takes one contiguous block atomically (see draws.h).
  DrawSource* draws = nullptr;
  // Worker threads; 0 means the hardware's cores. The result never depends
  // on it.
  int threads = 0;
};

// True when an M x N map (M, N >= 1) has element and pair counts that fit
// signed 32 bits, the engine's limits. Maps with M <= 0 or N <= 0 are empty
// and always accepted.
bool withinLimits(std::int64_t M, std::int64_t N) noexcept;

// Unwraps the M x N map `input` into `output` (both M*N values, column-major;
// they may not overlap). M <= 0 or N <= 0: nothing is read, written or drawn.
// Throws UnwrapError for a map beyond the limits (tooLarge) or whose working
// memory cannot be obtained (outOfMemory).
void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N);
void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, const UnwrapOptions& options);

// The stages, in the order the driver runs them. Each takes M and N (not
// counts) and derives the counts it needs in signed 32-bit arithmetic; they
// are defined for maps within the limits.

// Every pixel: its input value (bit for bit), cycles 0, a group of its own,
// roughness kBorderRoughnessBase + one draw, in element order.
void initPixels(const float* input, Pixel* pixels, std::int32_t M,
                std::int32_t N, DrawSource& draws);

// a - b folded once towards [-kPi, kPi] (strict tests: exactly +-kPi stays).
float foldDifference(float a, float b) noexcept;

// Interior pixels get the sum of four squared wrapped second differences.
void computeRoughness(const float* input, Pixel* pixels, std::int32_t M,
                      std::int32_t N);

// -1 when d > kPi, +1 when d < -kPi, else 0 (NaN included).
std::int32_t cycleStepOf(float difference) noexcept;

// Positions 0 ... N*(M-1)-1: pixel k with k+1, column by column.
void buildDownPairs(Pixel* pixels, PixelPair* pairs, std::int32_t M,
                    std::int32_t N);

// Positions N*(M-1) ... P-1: pixel k with k+M, boundary by boundary.
void buildAcrossPairs(Pixel* pixels, PixelPair* pairs, std::int32_t M,
                      std::int32_t N);

// Orders pairs[first ... last] (both included; empty when last < first) by
// ascending key with the engine's own quicksort rules, whose exact
// arrangement (equal keys and early-finished ranges included) decides the
// result. NaN keys order as +infinity.
void sortPairs(PixelPair* pairs, std::ptrdiff_t first, std::ptrdiff_t last);

// True when pairs[first ... last] is finished; otherwise writes the pivot.
bool choosePivot(const PixelPair* pairs, std::ptrdiff_t first,
                 std::ptrdiff_t last, float& pivot);

// Splits the range around `pivot` (keys below it to the left) and returns the
// position of the first element of the right part.
std::ptrdiff_t partitionPairs(PixelPair* pairs, std::ptrdiff_t first,
                              std::ptrdiff_t last, float pivot);

// Visits the P pairs in array order, joining groups and setting cycles.
void joinGroups(PixelPair* pairs, std::int32_t M, std::int32_t N);

// phase <- single(cycles) * kTwoPi + phase, rounded after each operation.
void applyCycles(Pixel* pixels, std::int32_t M, std::int32_t N);

// Copies every phase to the output, bit for bit.
void writeUnwrapped(const Pixel* pixels, float* output, std::int32_t M,
                    std::int32_t N);

}  // namespace keltrix
