// Unweighted least-squares phase unwrapping (Ghiglia and Romero, 1994), the
// yardstick the benchmarks hold keltrix against. It is another method with
// other results: the solution whose gradients are closest, in the least
// squares sense, to the wrapped gradients of the input. Not part of the
// engine and not installed.
//
// The wrapped differences between neighbours along each axis (zero across
// the outer faces) give a divergence; the Poisson equation with Neumann
// boundaries is solved for it through FFTW's type-II cosine transform
// (REDFT10), a division by the eigenvalues of the discrete Laplacian, and
// the inverse (REDFT01). The mean of the result is zero. Single precision
// throughout (fftw3f), the transforms on `threads` threads (fftw3f_threads),
// the element-wise passes on as many.
//
// A non-finite input value comes back as it went in, and the differences
// that touch it count as zero.
#pragma once

#include <cstdint>

namespace keltrix::lsq {

enum class Planning {
  estimate,  // FFTW_ESTIMATE: a plan in well under a millisecond, without trying any
  measure,   // FFTW_MEASURE: transforms tried and timed first, seconds for a large map
};

struct Options {
  // 0: one for each of the hardware's cores.
  int threads = 0;
  Planning planning = Planning::estimate;
  // Each output value made the input value plus the nearest whole multiple
  // of 2*pi to the least-squares solution (the result stays congruent to
  // the input, as keltrix's is).
  bool congruent = false;
};

// Where a call's time went, in seconds.
struct Timing {
  double planning = 0;  // making and destroying the two plans
  double total = 0;     // the whole call, planning included
};

// An M x N map, column-major (element (r, c) at r + M*c), into `out` (which
// may not be `in`). An empty map (M or N <= 0) is left as it is.
void unwrapMap(const float* in, float* out, std::int32_t M, std::int32_t N,
               const Options& options = {}, Timing* timing = nullptr);

// An M x N x K volume (element (r, c, s) at r + M*c + M*N*s), the same
// method in three dimensions. K = 1 gives the map's result.
void unwrapVolume(const float* in, float* out, std::int32_t M, std::int32_t N, std::int32_t K,
                  const Options& options = {}, Timing* timing = nullptr);

}  // namespace keltrix::lsq
