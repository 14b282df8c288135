// keltrix: quality-guided two-dimensional phase unwrapping.
//
// The engine turns an M x N map of wrapped phase values (single precision,
// column-major: element (r, c) at index r + M*c) into the unwrapped map, each
// value plus a whole multiple of 2*pi. Every operation on phase, roughness and
// key values is one IEEE single-precision operation, so the result is the same
// bits on every platform and for every thread count.
//
// How: every interior pixel gets a roughness from four wrapped second
// differences; border pixels get kBorderRoughnessBase plus a pseudo-random
// draw. Every pair of 4-adjacent pixels is keyed by the sum of its two
// roughness values; the pairs are ordered by key with a quicksort of fixed
// rules and visited in that order, joining groups of pixels and fixing the
// multiples of 2*pi between them.
//
// Invalid pixels. A pixel whose value is not finite (NaN, +Inf or -Inf) is
// invalid:
//  - it comes back exactly as it went in, bit for bit (a signalling NaN
//    too), and is never joined;
//  - no pair that touches it joins anything, so each connected region of
//    valid pixels (through their four neighbours) is unwrapped on its own,
//    with a whole shift of its own;
//  - a valid interior pixel with an invalid one in its 3 x 3 neighbourhood
//    takes its roughness from the lines through it (row, column, diagonal,
//    anti-diagonal) whose two ends are valid: their squared second
//    differences summed from 0 in that order, times 4, divided by their
//    number; with no such line it keeps a border pixel's roughness,
//    kBorderRoughnessBase plus its own draw.
// Every call still takes one draw per element, in element order, and a map
// without an invalid pixel is unwrapped exactly as the rules above say.
//
// This header and draws.h are the engine's whole public face; the stages
// behind unwrapPhaseMap live in internal/ and are not installed.
#pragma once

#include <atomic>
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

// Per-element group state. Each group of pixels already unwrapped together is
// a tree over the pixel array whose root is the group's leader.
struct alignas(8) Pixel {
  // The parent in the group's tree; at the leader, minus the group's size.
  std::int32_t link;
  // Multiples of kTwoPi relative to the parent (wrapping 32-bit arithmetic);
  // 0 at the leader. A pixel's count is the sum along its path to the leader.
  std::uint32_t cycles;
};

// One pair of 4-adjacent pixels as the ordering moves it, packed into one
// 64-bit word: the key in the top 31 bits (so words compare as their keys
// do), the pair's storage position in the next 31, its 2*pi step in the
// lowest 2. Position p < N*(M-1) is the down pair of column p / (M-1), row
// p % (M-1); position N*(M-1) + q is the across pair (q, q + M).
struct PixelPair {
  std::uint64_t bits;

  static constexpr int kKeyShift = 33;
  static constexpr int kPositionShift = 2;

  // The key (roughness of first + roughness of second) as the bits of a
  // non-negative single, whose unsigned order is the key's order; a NaN key
  // is held as +infinity.
  std::uint32_t key() const noexcept {
    return static_cast<std::uint32_t>(bits >> kKeyShift);
  }
  std::int32_t position() const noexcept {
    return static_cast<std::int32_t>((bits >> kPositionShift) & 0x7FFFFFFFu);
  }
  // -1, 0 or +1: the wanted count of the first pixel minus the second's.
  std::int32_t cycleStep() const noexcept {
    return static_cast<std::int32_t>(bits & 3u) - 1;
  }
  static PixelPair make(std::uint32_t key, std::int32_t position,
                        std::int32_t cycleStep) noexcept {
    return PixelPair{(std::uint64_t{key} << kKeyShift) |
                     (static_cast<std::uint64_t>(position) << kPositionShift) |
                     static_cast<std::uint64_t>(cycleStep + 1)};
  }
};

// Why a map was refused. The identifiers are stable; front ends build their
// own error identifiers from them.
enum class UnwrapErrc {
  tooLarge,     // element or pair count beyond signed 32 bits
  outOfMemory,  // the working arrays could not be obtained
  cancelled,    // the caller's cancel flag was set during the call
  miscompiled,  // this build fuses multiply-adds (or uses fast-math): other bits
};

// Stable short identifier: "tooLarge", "outOfMemory", "cancelled" or
// "miscompiled".
const char* errorId(UnwrapErrc code) noexcept;

// What went wrong, in words for the user; a static text, so it can be
// reported without allocating.
const char* errorMessage(UnwrapErrc code) noexcept;

// Thrown by unwrapPhaseMap for a refused or cancelled map. When it is thrown
// nothing has been written to the output, nothing is held, and no draw has
// been taken (for a cancelled call, see UnwrapOptions::cancel).
// what() is errorMessage(code()).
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
  // The most threads to work with, the calling one included; 0 means one
  // for each of the hardware's cores. A call uses fewer on a small map: one
  // for each `grain` pixels (and at least one). The result never depends on
  // either.
  int threads = 0;
  // When set (from any thread, a signal handler included) while the call
  // runs, the call stops within a short while and throws UnwrapError
  // (cancelled), having written nothing to the output. Its draws are given
  // back: a RandSequence of the caller's is left at the state it had, and
  // the process-wide sequence is set back to where the call found it, unless
  // another call has taken draws from it meanwhile (then the block stays
  // taken, so no two calls ever share a draw). Any other DrawSource keeps
  // what it has handed out. Once the output is being written the call
  // finishes normally.
  const std::atomic<bool>* cancel = nullptr;
  // Pixels per thread below which another thread is not started; the same
  // grain sets where the ordering stops sharing a range among threads. 0
  // means the engine's own, 32768. Tests set it small, so that small maps
  // run on several threads.
  std::int32_t grain = 0;
};

// True when an M x N map (M, N >= 1) has element and pair counts that fit
// signed 32 bits, the engine's limits. Maps with M <= 0 or N <= 0 are empty
// and always accepted.
bool withinLimits(std::int64_t M, std::int64_t N) noexcept;

// Bytes of working memory an M x N map within the limits needs, beside its
// input and output.
std::size_t workingBytes(std::int32_t M, std::int32_t N) noexcept;

// True when `bytes` more memory can be had now, by what the system says is
// available: on Linux the available memory and free swap, the limit of the
// process's memory cgroup, and its address-space and data limits. The engine
// asks it for its working memory; front ends ask it for their own buffers
// (input copies, outputs) plus workingBytes before they allocate them, since
// memory that is granted but not yet touched counts nowhere. Below 64 MiB the
// system is not asked (the answer would cost more than a small map's call).
bool memoryObtainable(std::size_t bytes) noexcept;

// Unwraps the M x N map `input` into `output` (both M*N values, column-major;
// they may not overlap). M <= 0 or N <= 0: nothing is read, written or drawn.
// Throws UnwrapError for a map beyond the limits (tooLarge), whose working
// memory cannot be obtained (outOfMemory), or when options.cancel is set
// during the call (cancelled); and on every call of an engine built so that
// it rounds otherwise, fusing multiply-adds or with fast-math (miscompiled;
// it checks itself once per process).
void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, const UnwrapOptions& options = {});

}  // namespace keltrix
