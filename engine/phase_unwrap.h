// keltrix: quality-guided phase unwrapping of maps and volumes.
//
// The engine turns an M x N map of wrapped phase values (single precision,
// column-major: element (r, c) at index r + M*c), or an M x N x K volume
// (element (r, c, s) at r + M*c + M*N*s), into the unwrapped map or volume,
// each value plus a whole multiple of 2*pi. Every operation on phase,
// roughness and key values is one IEEE single-precision operation, so the
// result is the same bits on every platform and for every thread count.
//
// How: every interior pixel gets a roughness from the wrapped second
// differences along the lines of three pixels through it; border pixels
// (those on a face of the map or volume) get kBorderRoughnessBase plus a
// pseudo-random draw. Every pair of neighbours (along a row, a column or,
// in a volume, across slices) is keyed by the sum of its two roughness
// values; the pairs are ordered by key with a quicksort of fixed rules and
// visited in that order, joining groups of pixels and fixing the multiples
// of 2*pi between them.
//
// Roughness. A second difference along a line a, k, b is
// fold(v[a] - v[k]) - fold(v[k] - v[b]), each difference folded once
// towards [-pi, pi]. A map has four lines through a pixel, a volume
// thirteen; their squares are added one by one from the first, in this
// order, each line given by its step (rows, columns, slices):
//   the map's: (0,1,0) along the row, (1,0,0) along the column,
//     (1,1,0) the diagonal, (-1,1,0) the anti-diagonal, so a map's roughness
//     is ((row^2 + column^2) + diagonal^2) + anti-diagonal^2;
//   a volume's: those four, then (0,0,1) along the slices, (1,0,1),
//     (-1,0,1), (0,1,1), (0,-1,1), and the space diagonals (1,1,1),
//     (-1,1,1), (1,-1,1), (-1,-1,1).
// A volume of one slice (K = 1) is a map and gives a map's result, draws
// included: it has no slice faces and no lines across slices.
//
// Periodic axes (UnwrapOptions::periodic). On an axis that wraps around, the
// last row (column, slice) and the first are neighbours: pairs join across
// that seam, and lines reach through it, so pixels on those faces are
// interior along that axis. An axis must be at least 3 long to wrap around.
// A map or volume with no periodic axis is unwrapped exactly as without the
// option.
//
// Invalid pixels. A pixel whose value is not finite (NaN, +Inf or -Inf) is
// invalid:
//  - it comes back exactly as it went in, bit for bit (a signalling NaN
//    too), and is never joined;
//  - no pair that touches it joins anything, so each connected region of
//    valid pixels (through their 4 neighbours in a map, 6 in a volume) is
//    unwrapped on its own, with a whole shift of its own;
//  - a valid interior pixel with an invalid one in its neighbourhood (3 x 3,
//    or 3 x 3 x 3 in a volume, through the seams of periodic axes) takes its
//    roughness from the lines through it whose two ends are valid: their
//    squared second differences summed from 0 in the order above, times the
//    number of lines (4, or 13 in a volume), divided by their number; with no
//    such line it keeps a border pixel's roughness, kBorderRoughnessBase plus
//    its own draw.
// Every call still takes one draw per element, in element order, and a map
// without an invalid pixel is unwrapped exactly as the rules above say.
//
// This header and draws.h are the engine's whole public face; the stages
// behind the two entries live in internal/ and are not installed.
#pragma once

#include <array>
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

// One pair of neighbours as the ordering moves it, packed into one 64-bit
// word: the key in the top 31 bits (so words compare as their keys do), the
// pair's storage position in the next 31, its 2*pi step in the lowest 2.
// In a map, position p < N*(M-1) is the down pair of column p / (M-1), row
// p % (M-1); position N*(M-1) + q is the across pair (q, q + M). A volume
// stores the slice pairs (k, k + M*N) behind its down and across pairs; the
// pairs across the seams of periodic axes come last (internal/grid_shape.h).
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
  tooLarge,              // element or pair count beyond signed 32 bits
  outOfMemory,           // the working arrays could not be obtained
  cancelled,             // the caller's cancel flag was set during the call
  miscompiled,           // this build fuses multiply-adds (or uses fast-math): other bits
  periodicAxisTooShort,  // an axis shorter than 3 was to wrap around
};

// Stable short identifier: "tooLarge", "outOfMemory", "cancelled",
// "miscompiled" or "periodicAxisTooShort".
const char* errorId(UnwrapErrc code) noexcept;

// What went wrong, in words for the user; a static text, so it can be
// reported without allocating.
const char* errorMessage(UnwrapErrc code) noexcept;

// Thrown by unwrapPhaseMap and unwrapPhaseVolume for a refused or cancelled
// call. When it is thrown nothing has been written to the output, nothing is
// held, and no draw has been taken (for a cancelled call, see
// UnwrapOptions::cancel). what() is errorMessage(code()).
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
  // The axes that wrap around: rows, columns, slices. Each must be at least
  // 3 long (a map has one slice, so its slices never wrap around).
  std::array<bool, 3> periodic{};
};

// True when an M x N map, or an M x N x K volume with these periodic axes
// (M, N, K >= 1), has element and pair counts that fit signed 32 bits, the
// engine's limits. Grids with M, N or K <= 0 are empty and always accepted.
bool withinLimits(std::int64_t M, std::int64_t N) noexcept;
bool withinLimits(std::int64_t M, std::int64_t N, std::int64_t K,
                  std::array<bool, 3> periodic = {}) noexcept;

// True when every periodic axis of an M x N x K grid is at least 3 long
// (an empty grid always passes).
bool periodicAxesValid(std::int64_t M, std::int64_t N, std::int64_t K,
                       std::array<bool, 3> periodic) noexcept;

// Bytes of working memory a map or volume within the limits needs, beside
// its input and output: 12 per element and 8 per pair (about 2 pairs per
// element in a map, 3 in a volume).
std::size_t workingBytes(std::int32_t M, std::int32_t N) noexcept;
std::size_t workingBytes(std::int32_t M, std::int32_t N, std::int32_t K,
                         std::array<bool, 3> periodic = {}) noexcept;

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
// memory cannot be obtained (outOfMemory), with a periodic axis shorter than
// 3 (periodicAxisTooShort; a map's slices are always too short), or when
// options.cancel is set during the call (cancelled); and on every call of an
// engine built so that it rounds otherwise, fusing multiply-adds or with
// fast-math (miscompiled; it checks itself once per process).
void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, const UnwrapOptions& options = {});

// The same for the M x N x K volume `input` (M*N*K values, column-major,
// element (r, c, s) at r + M*c + M*N*s); M, N or K <= 0: nothing is read,
// written or drawn. K = 1 gives exactly the map's result.
void unwrapPhaseVolume(const float* input, float* output, std::int32_t M, std::int32_t N,
                       std::int32_t K, const UnwrapOptions& options = {});

}  // namespace keltrix
