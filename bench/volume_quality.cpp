// How right a volume comes back: a smooth field with noise, sampled on a
// SIDE^3 grid, wrapped, and unwrapped as a volume and slice by slice (each
// slice a map of its own, the draws continuing one sequence as a loop over
// slices in MATLAB does); both compared with the known field.
//   keltrix_volume_quality [SIDE [NOISE [VOLUMES]]]
// Counted: voxels off by a whole turn or more once the most common multiple
// of 2*pi over the whole volume is taken away, and slices whose own most
// common multiple differs from it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <random>
#include <vector>

#include <keltrix/phase_unwrap.h>

namespace {

struct Volume {
  int side;
  std::vector<double> truth;  // the field with its noise, never wrapped
  std::vector<float> wrapped;
};

// At most about one radian from voxel to voxel, with noise of `sigma`.
Volume smoothField(int side, double sigma, std::mt19937& rng) {
  Volume v{side, {}, {}};
  std::normal_distribution<double> noise(0.0, sigma);
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  const double a = phase(rng), b = phase(rng);
  const double scale = side / 6.0;
  for (int s = 0; s < side; ++s) {
    for (int c = 0; c < side; ++c) {
      for (int r = 0; r < side; ++r) {
        const double x = (c - side / 2.0) / scale, y = (r - side / 2.0) / scale, z = (s - side / 2.0) / scale;
        const double value = 0.14 * scale * (x * x + 0.7 * y * y + 0.5 * z * z) +
                             6.0 * std::sin(0.8 * x + a) * std::cos(0.6 * y + b) * std::cos(0.5 * z) +
                             noise(rng);
        v.truth.push_back(value);
        v.wrapped.push_back(static_cast<float>(std::remainder(value, 2 * std::numbers::pi)));
      }
    }
  }
  return v;
}

long turnsOff(float out, double truth) { return std::lround((out - truth) / (2 * std::numbers::pi)); }

long modeOf(const std::map<long, std::int64_t>& counts) {
  long best = 0;
  std::int64_t most = -1;
  for (auto [t, n] : counts) {
    if (n > most) most = n, best = t;
  }
  return best;
}

struct Figures {
  std::int64_t off = 0;
  std::int64_t slicesApart = 0;
};

Figures compare(const Volume& v, const std::vector<float>& out) {
  const std::size_t sliceSize = static_cast<std::size_t>(v.side) * v.side;
  std::map<long, std::int64_t> all;
  std::vector<std::map<long, std::int64_t>> perSlice(static_cast<std::size_t>(v.side));
  for (std::size_t k = 0; k < out.size(); ++k) {
    const long t = turnsOff(out[k], v.truth[k]);
    ++all[t];
    ++perSlice[k / sliceSize][t];
  }
  const long mode = modeOf(all);
  Figures f;
  for (std::size_t k = 0; k < out.size(); ++k) f.off += turnsOff(out[k], v.truth[k]) != mode;
  for (const auto& slice : perSlice) f.slicesApart += modeOf(slice) != mode;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 256;
  const double sigma = argc > 2 ? std::atof(argv[2]) : 0.3;
  const int volumes = argc > 3 ? std::atoi(argv[3]) : 1;
  std::printf("%d volume(s) of %d^3, noise %.2f rad\n\n", volumes, side, sigma);
  std::printf("| volume | unwrapped | voxels | voxels off by a turn or more | slices with a shift of their own |\n");
  std::printf("|---:|---|---:|---:|---:|\n");
  for (int n = 0; n < volumes; ++n) {
    std::mt19937 rng(1400 + n);
    const Volume v = smoothField(side, sigma, rng);
    std::vector<float> out(v.wrapped.size());
    keltrix::RandSequence draws(1);
    keltrix::unwrapPhaseVolume(v.wrapped.data(), out.data(), side, side, side, {.draws = &draws});
    const Figures whole = compare(v, out);
    std::printf("| %d | as a volume | %zu | %lld | %lld |\n", n + 1, out.size(),
                static_cast<long long>(whole.off), static_cast<long long>(whole.slicesApart));
    keltrix::RandSequence sliceDraws(1);
    const std::size_t sliceSize = static_cast<std::size_t>(side) * side;
    for (int s = 0; s < side; ++s) {
      keltrix::unwrapPhaseMap(v.wrapped.data() + sliceSize * s, out.data() + sliceSize * s, side, side,
                              {.draws = &sliceDraws});
    }
    const Figures slices = compare(v, out);
    std::printf("| %d | slice by slice | %zu | %lld | %lld |\n", n + 1, out.size(),
                static_cast<long long>(slices.off), static_cast<long long>(slices.slicesApart));
    std::fflush(stdout);
  }
  return 0;
}
