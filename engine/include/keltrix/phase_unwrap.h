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
// Periodic axes (Grid::periodic). On an axis that wraps around, the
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
// A quality map (UnwrapOptions::quality): the caller's own measure of how
// far each pixel's phase can be trusted, larger = more reliable (coherence,
// magnitude, SNR; any unit, since only ratios count). Pairs are then joined
// in the order of their roughness times their unreliability, a pixel's
// unreliability being the map's largest quality divided by its own: a pair
// of pixels half as reliable as the best counts as twice as rough. Exactly:
//  - qmax is the largest quality of a valid pixel. A quality that is NaN,
//    +-Inf or negative at a valid pixel refuses the call (invalidQuality,
//    naming the first such element); -0 counts as +0. The quality of an
//    invalid pixel is never used. With qmax = 0 (or no map) the call is the
//    call without one, bit for bit.
//  - A pixel is lined when its roughness comes from its lines (a valid
//    interior pixel with at least one whole line). Its roughness r is held
//    to at most 2^22 (r <= 4194304 ? r : 4194304, NaN included), which input
//    within [-pi, pi] never reaches. Border pixels and pixels with no whole
//    line keep their border roughness.
//  - A pixel's unreliability is s = qmax / |q| (one division: 1 at the
//    largest quality, +infinity at 0).
//  - The key of a pair (a, b) of two lined pixels is t = r_a + r_b,
//    u = s_a + s_b, key = t * u, held to at most 2^23
//    (key <= 8388608 ? key : 8388608, so 0 * infinity too). Every other pair
//    keeps the key r_a + r_b, and so still comes after every pair of two
//    lined pixels.
// A constant quality map changes nothing; scaling a map by a power of two
// changes nothing either. A quality of 0 makes a pixel's pairs join last
// among the interior ones.
//
// This header, draws.h, system_memory.h (what the system says can be had),
// watched_call.h (a call the host's thread can cancel), batch.h (many jobs
// on a few threads), stack.h (stacks of maps or volumes) and input_range.h
// (input beyond one turn) are the engine's public face; the stages and their records live in internal/ and are not
// installed. Consumers include them as <keltrix/phase_unwrap.h>.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "keltrix/draws.h"

namespace keltrix {

// pi and 2*pi as single values (bits 0x40490FDB and 0x40C90FDB); no wider
// value of either is ever used.
inline constexpr float kPi = 3.14159274f;
inline constexpr float kTwoPi = 6.28318548f;

// Added to one draw (0 ... 32767) for every pixel's initial roughness, so a
// border pixel's roughness lies far above any interior one.
inline constexpr std::int32_t kBorderRoughnessBase = 9999999;

// Why a map was refused. The identifiers are stable; front ends build their
// own error identifiers from them.
enum class UnwrapErrc {
  tooLarge,              // element or pair count beyond signed 32 bits
  outOfMemory,           // the working arrays could not be obtained
  cancelled,             // the caller's cancel flag was set during the call
  miscompiled,           // this build fuses multiply-adds (or uses fast-math): other bits
  periodicAxisTooShort,  // an axis shorter than 3 was to wrap around
  invalidQuality,        // a quality value at a valid pixel is NaN, infinite or negative
};

// Stable short identifier: "tooLarge", "outOfMemory", "cancelled",
// "miscompiled", "periodicAxisTooShort" or "invalidQuality".
const char* errorId(UnwrapErrc code) noexcept;

// What went wrong, in words for the user; a static text, so it can be
// reported without allocating.
const char* errorMessage(UnwrapErrc code) noexcept;

// Thrown by unwrapPhase (and unwrapPhaseMap, unwrapPhaseVolume) for a
// refused or cancelled call. When it is thrown nothing has been written to the output, nothing is
// held, and no draw has been taken (for a cancelled call, see
// UnwrapOptions::cancel). what() is errorMessage(code()), or for a refusal
// of one element's value (invalidQuality) words that name the element and
// its value.
class UnwrapError : public std::runtime_error {
 public:
  explicit UnwrapError(UnwrapErrc code);
  UnwrapError(UnwrapErrc code, const std::string& what, std::int64_t element);
  UnwrapErrc code() const noexcept { return code_; }
  // The element refused (its index, column-major), or -1.
  std::int64_t element() const noexcept { return element_; }

 private:
  UnwrapErrc code_;
  std::int64_t element_ = -1;
};

// The grid a call unwraps: M rows, N columns and K slices, column-major
// (element (r, c, s) at r + M*c + M*N*s), and the axes that wrap around
// (rows, columns, slices), each of which must be at least 3 long. K = 1 is a
// map; its slices never wrap around. A grid with M, N or K <= 0 is empty:
// nothing is read, written or drawn.
struct Grid {
  std::int64_t M = 0;
  std::int64_t N = 0;
  std::int64_t K = 1;
  std::array<bool, 3> periodic{};
};

// How far a call has come, for a progress display: the engine writes it as
// it goes (at each stage, and every few thousand pairs joined) and any thread
// may read it meanwhile. Writing it costs nothing measurable.
struct UnwrapProgress {
  enum Stage : int {
    notStarted,
    preparing,  // the pixels, their roughness and the pairs
    joining,    // the pairs ordered by key and joined; pairsJoined counts
    writing,    // the output
    finished,   // the call has returned or thrown
  };
  std::atomic<int> stage{notStarted};
  // Pairs the joining pass has finished (joined, or found within one group),
  // out of pairCount, the pairs it visits (those between valid pixels).
  std::atomic<std::int64_t> pairsJoined{0};
  std::atomic<std::int64_t> pairCount{0};
};

struct UnwrapOptions {
  // Where the draws come from (one per element). Null: the process-wide
  // sequence, from which the call takes one contiguous block atomically (see
  // draws.h).
  DrawSource* draws = nullptr;
  // The most threads to work with, the calling one included; 0 means one
  // for each core the process may run on, less (on Linux, for a million
  // elements or more) those that other runnable tasks hold as the call
  // starts. A call uses fewer on a small map (one for each 32768 pixels,
  // and at least one). The result never depends on it.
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
  // Where the call reports how far it has come; null: nowhere.
  UnwrapProgress* progress = nullptr;
  // The axes that wrap around, for unwrapPhaseMap and unwrapPhaseVolume,
  // whose grids are given by their extents; unwrapPhase takes them from its
  // Grid and ignores these.
  std::array<bool, 3> periodic{};
  // A quality map (see above): one value per element, laid out as the
  // input is, larger where the phase is more reliable; looked over before
  // the first draw. Its values at invalid pixels are never used. Null: none.
  const float* quality = nullptr;
};

// True when the grid's element and pair counts fit signed 32 bits, the
// engine's limits (an empty grid always does).
bool withinLimits(const Grid& grid) noexcept;

// True when every periodic axis of the grid is at least 3 long (an empty
// grid always passes).
bool periodicAxesValid(const Grid& grid) noexcept;

// Bytes of working memory a grid within the limits needs, beside its input
// and output: 12 per element and 8 per pair (about 2 pairs per element in a
// map, 3 in a volume, one more per element for each axis that wraps around);
// the most a size_t holds beyond the limits.
std::size_t workingBytes(const Grid& grid) noexcept;

// What a front end asks before it obtains anything for a call: whether the
// grid would be refused, and why, when `extraBytes` of its own (a converted
// copy of the input, the output) are to be had beside the engine's working
// memory. The checks, in this order: the periodic axes
// (periodicAxisTooShort), the limits (tooLarge), and the memory by what the
// system says is available (outOfMemory; see system_memory.h). An empty grid
// passes and needs nothing.
struct Preflight {
  std::optional<UnwrapErrc> refusal;  // empty: the call can go ahead
  std::uint64_t bytesNeeded = 0;      // working memory plus extraBytes
};
Preflight preflight(const Grid& grid, std::uint64_t extraBytes = 0) noexcept;

// Unwraps `input` into `output` (both grid.M * grid.N * grid.K values,
// column-major; they may not overlap). Empty grids read, write and draw
// nothing. Throws UnwrapError for a grid beyond the limits (tooLarge), whose
// working memory cannot be obtained (outOfMemory), with a periodic axis
// shorter than 3 (periodicAxisTooShort), or when options.cancel is set
// during the call (cancelled); and on every call of an engine built so that
// it rounds otherwise, fusing multiply-adds or with fast-math (miscompiled;
// it checks itself once per process); with a quality map, for a quality
// that is NaN, infinite or negative at a valid pixel (invalidQuality, before
// any draw).
void unwrapPhase(const float* input, float* output, const Grid& grid,
                 const UnwrapOptions& options = {});

// The M x N map `input` into `output` (M*N values each): unwrapPhase of the
// grid {M, N, 1, options.periodic}.
void unwrapPhaseMap(const float* input, float* output, std::int32_t M,
                    std::int32_t N, const UnwrapOptions& options = {});

// The M x N x K volume (M*N*K values each): unwrapPhase of the grid
// {M, N, K, options.periodic}. K = 1 gives exactly the map's result.
void unwrapPhaseVolume(const float* input, float* output, std::int32_t M, std::int32_t N,
                       std::int32_t K, const UnwrapOptions& options = {});

}  // namespace keltrix
