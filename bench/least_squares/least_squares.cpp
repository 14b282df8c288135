#include "least_squares.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace keltrix::lsq {
namespace {

constexpr float kPi = 3.14159274f;
constexpr float kTwoPi = 6.28318548f;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// FFTW's planner is not thread-safe, and its threads are set up once.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}

void initThreadsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_init_threads(); });
}

int threadsFor(int requested) {
  if (requested > 0) return requested;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// body(first, last) over [0, count) in up to `threads` contiguous pieces.
template <class Body>
void inPieces(int threads, std::int64_t count, const Body& body) {
  const std::int64_t pieces = std::min<std::int64_t>(threads, count);
  if (pieces <= 1) {
    body(std::int64_t{0}, count);
    return;
  }
  std::vector<std::thread> team;
  team.reserve(static_cast<std::size_t>(pieces - 1));
  for (std::int64_t p = 1; p < pieces; ++p) {
    team.emplace_back([&body, p, pieces, count] {
      body(count * p / pieces, count * (p + 1) / pieces);
    });
  }
  body(std::int64_t{0}, count / pieces);
  for (std::thread& t : team) t.join();
}

// The difference b - a folded into [-pi, pi]; zero when either is not finite.
inline float wrappedDifference(float a, float b) {
  float d = b - a;
  if (!std::isfinite(d)) return 0.0f;
  if (d > kPi) {
    d -= kTwoPi;
    if (d > kPi) d = std::remainder(d, kTwoPi);
  } else if (d < -kPi) {
    d += kTwoPi;
    if (d < -kPi) d = std::remainder(d, kTwoPi);
  }
  return d;
}

struct Axis {
  std::int64_t extent;
  std::int64_t stride;
};

// The divergence of the wrapped gradients: at each element, the difference
// to the next neighbour along each axis minus the difference from the
// previous one (none across an outer face).
void divergence(const float* in, float* out, const Axis (&axes)[3], int threads) {
  const std::int64_t M = axes[0].extent;
  const std::int64_t lines = axes[1].extent * axes[2].extent;
  inPieces(threads, lines, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t line = first; line < last; ++line) {
      const std::int64_t c = line % axes[1].extent, s = line / axes[1].extent;
      const std::int64_t base = M * line;
      for (std::int64_t r = 0; r < M; ++r) {
        const std::int64_t k = base + r;
        const float v = in[k];
        float sum = 0.0f;
        const std::int64_t at[3] = {r, c, s};
        for (int a = 0; a < 3; ++a) {
          const std::int64_t step = axes[a].stride;
          if (at[a] + 1 < axes[a].extent) sum += wrappedDifference(v, in[k + step]);
          if (at[a] > 0) sum -= wrappedDifference(in[k - step], v);
        }
        out[k] = sum;
      }
    }
  });
}

// 2*cos(pi*i/n) - 2 for i in [0, n): the eigenvalues of the second
// difference with Neumann boundaries, one axis.
std::vector<float> eigenvalues(std::int64_t n) {
  std::vector<float> values(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    values[static_cast<std::size_t>(i)] =
        static_cast<float>(2.0 * std::cos(std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(n)) -
                           2.0);
  }
  return values;
}

// Divides each transformed value by its eigenvalue and by the transforms'
// scale (2n per axis); the constant term, free in the Neumann problem, is 0.
void solveInSpectrum(float* data, const Axis (&axes)[3], float scale, int threads) {
  const std::vector<float> e0 = eigenvalues(axes[0].extent), e1 = eigenvalues(axes[1].extent),
                           e2 = eigenvalues(axes[2].extent);
  const std::int64_t M = axes[0].extent;
  const std::int64_t lines = axes[1].extent * axes[2].extent;
  inPieces(threads, lines, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t line = first; line < last; ++line) {
      const float across = e1[static_cast<std::size_t>(line % axes[1].extent)] +
                           e2[static_cast<std::size_t>(line / axes[1].extent)];
      float* column = data + M * line;
      for (std::int64_t r = 0; r < M; ++r) {
        const float denominator = (e0[static_cast<std::size_t>(r)] + across) * scale;
        column[r] = denominator == 0.0f ? 0.0f : column[r] / denominator;
      }
    }
  });
}

void finish(const float* in, float* out, std::int64_t count, bool congruent, int threads) {
  inPieces(threads, count, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t k = first; k < last; ++k) {
      if (!std::isfinite(in[k])) {
        out[k] = in[k];
      } else if (congruent) {
        out[k] = in[k] + kTwoPi * std::nearbyint((out[k] - in[k]) / kTwoPi);
      }
    }
  });
}

}  // namespace

void unwrapVolume(const float* in, float* out, std::int32_t M, std::int32_t N, std::int32_t K,
                  const Options& options, Timing* timing) {
  const Clock::time_point start = Clock::now();
  const int threads = threadsFor(options.threads);
  const Axis axes[3] = {{M, 1}, {N, std::int64_t{M}}, {K, std::int64_t{M} * N}};
  const std::int64_t count = std::int64_t{M} * N * K;
  if (count <= 0) {
    if (timing) *timing = {0.0, secondsSince(start)};
    return;
  }

  // FFTW takes the slowest axis first; axes of length 1 carry no pairs.
  int dims[3];
  int rank = 0;
  float scale = 1.0f;
  for (int a = 2; a >= 0; --a) {
    if (axes[a].extent > 1) {
      dims[rank++] = static_cast<int>(axes[a].extent);
      scale *= 2.0f * static_cast<float>(axes[a].extent);
    }
  }
  if (rank == 0) {
    out[0] = 0.0f;
    finish(in, out, count, options.congruent, 1);
    if (timing) *timing = {0.0, secondsSince(start)};
    return;
  }

  // Planned first, since measuring overwrites the array it plans on.
  const Clock::time_point planStart = Clock::now();
  const unsigned flags = options.planning == Planning::measure ? FFTW_MEASURE : FFTW_ESTIMATE;
  fftwf_plan forward, backward;
  {
    std::lock_guard<std::mutex> lock(plannerMutex());
    initThreadsOnce();
    fftwf_plan_with_nthreads(threads);
    const fftw_r2r_kind dct2[3] = {FFTW_REDFT10, FFTW_REDFT10, FFTW_REDFT10};
    const fftw_r2r_kind dct3[3] = {FFTW_REDFT01, FFTW_REDFT01, FFTW_REDFT01};
    forward = fftwf_plan_r2r(rank, dims, out, out, dct2, flags);
    backward = fftwf_plan_r2r(rank, dims, out, out, dct3, flags);
  }
  double planning = secondsSince(planStart);

  divergence(in, out, axes, threads);
  fftwf_execute(forward);
  solveInSpectrum(out, axes, scale, threads);
  fftwf_execute(backward);
  finish(in, out, count, options.congruent, threads);

  const Clock::time_point destroyStart = Clock::now();
  {
    std::lock_guard<std::mutex> lock(plannerMutex());
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(backward);
  }
  planning += secondsSince(destroyStart);
  if (timing) *timing = {planning, secondsSince(start)};
}

void unwrapMap(const float* in, float* out, std::int32_t M, std::int32_t N,
               const Options& options, Timing* timing) {
  unwrapVolume(in, out, M, N, 1, options, timing);
}

}  // namespace keltrix::lsq
