// How right the result is next to invalid pixels: smooth noisy surfaces with
// invalid regions of several shapes (set to NaN), unwrapped, and compared
// with the known surface.
//   keltrix_invalid_quality [ROWS COLS [MAPS [NOISE]]]
// For each shape it prints the valid pixels, the connected regions of valid
// pixels, and the valid pixels off by a whole turn or more once each region's
// own shift (its most common multiple of 2*pi) is taken away.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <keltrix/phase_unwrap.h>

namespace {

// Both vectors are column-major, element (r, c) at r + M*c, since smoothSurface pushes the rows
// innermost. main marks invalid pixels in `wrapped` alone, so `truth` stays finite everywhere.
struct Map {
  std::int32_t M, N;
  std::vector<double> truth;  // the surface with its noise, never wrapped
  std::vector<float> wrapped;
};

// The same surface whatever the size: at most about one radian from pixel to
// pixel, with noise of `sigma` radians.
Map smoothSurface(std::int32_t M, std::int32_t N, double sigma, std::mt19937& rng) {
  Map map{M, N, {}, {}};
  std::normal_distribution<double> noise(0.0, sigma);
  // The shorter side spans about -3 to 3 in x or y, so the bowl's slope does not depend on the
  // size: 0.14 * scale * x * x changes by about 0.28 * x per pixel, or 0.84 rad at x = 3. Staying
  // well below pi is what makes the known surface recoverable.
  const double scale = std::min(M, N) / 6.0;
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  const double a = phase(rng), b = phase(rng);
  for (std::int32_t c = 0; c < N; ++c) {
    for (std::int32_t r = 0; r < M; ++r) {
      const double x = (c - N / 2.0) / scale, y = (r - M / 2.0) / scale;
      const double v = 0.14 * scale * (x * x + 0.7 * y * y) +
                       6.0 * std::sin(0.8 * x + a) * std::cos(0.6 * y + b) + noise(rng);
      map.truth.push_back(v);
      map.wrapped.push_back(static_cast<float>(std::remainder(v, 2 * std::numbers::pi)));
    }
  }
  return map;
}

using Shape = std::function<bool(std::int32_t r, std::int32_t c, std::int32_t M, std::int32_t N,
                                 std::mt19937& rng)>;

double distance(double r, double c, double r0, double c0) {
  return std::hypot(r - r0, c - c0);
}

// Each predicate returns true for an invalid pixel. The generator passed in is the map's own, so
// the random shapes depend on being asked once per pixel in a fixed order.
const std::vector<std::pair<std::string, Shape>>& shapes() {
  static const std::vector<std::pair<std::string, Shape>> list = {
      {"none", [](auto, auto, auto, auto, auto&) { return false; }},
      {"hole of radius 50",
       [](auto r, auto c, auto M, auto N, auto&) { return distance(r, c, M / 2.0, N / 2.0) < 50; }},
      {"outside a circle",
       [](auto r, auto c, auto M, auto N, auto&) {
         return distance(r, c, M / 2.0, N / 2.0) > 0.45 * std::min(M, N);
       }},
      {"2 % random specks",
       [](auto, auto, auto, auto, auto& rng) { return rng() % 50 == 0; }},
      {"two-pixel wall with a gap",
       [](auto r, auto c, auto M, auto N, auto&) {
         // Leaves seven rows open, 189 to 195 for M = 384, so the two halves remain one region
         // joined only through the gap.
         return (c == N / 2 || c == N / 2 + 1) && !(r > M / 2 - 4 && r < M / 2 + 4);
       }},
      {"grid of 6 x 6 holes",
       [](auto r, auto c, auto M, auto N, auto&) {
         const double cellR = M / 6.0, cellC = N / 6.0;
         // Offsets from the centre of the pixel's own cell. With M = 384 and N = 448 the cells are
         // 64 by 74.7 pixels and each hole has a radius of 19.2.
         const double dr = std::fmod(r, cellR) - cellR / 2, dc = std::fmod(c, cellC) - cellC / 2;
         return std::hypot(dr, dc) < 0.3 * std::min(cellR, cellC);
       }},
      {"mostly invalid (valid: a ring and two disks)",
       [](auto r, auto c, auto M, auto N, auto&) {
         const double d = distance(r, c, M / 2.0, N / 2.0);
         // The ring scales with the rows only. At 384 x 448 it lies between 115.2 and 138.2 pixels
         // from the centre, and the disks, centred 177 pixels out, do not touch it: three separate
         // regions.
         const bool ring = d > 0.3 * M && d < 0.36 * M;
         const bool disks = distance(r, c, M * 0.2, N * 0.2) < 25 || distance(r, c, M * 0.8, N * 0.8) < 18;
         return !(ring || disks);
       }},
      {"regions one pixel wide (combs)",
       [](auto r, auto c, auto, auto N, auto&) { return !(r % 4 == 0 || c == N / 3); }},
      {"30 % random specks",
       [](auto, auto, auto, auto, auto& rng) { return rng() % 10 < 3; }},
      {"infinities and NaN in lines",
       [](auto r, auto c, auto, auto, auto&) { return (r + 3 * c) % 97 == 0 || (r % 61 == 5 && c % 3 != 0); }},
  };
  return list;
}

// Regions of valid pixels connected through 4-neighbours.
std::vector<std::int32_t> regionsOf(const std::vector<bool>& invalid, std::int32_t M, std::int32_t N,
                                    std::int32_t& count) {
  // -1 means not labelled yet. Invalid pixels keep it, so callers must test for them before using
  // the label as an index.
  std::vector<std::int32_t> region(invalid.size(), -1);
  count = 0;
  std::vector<std::int64_t> stack;
  for (std::int64_t start = 0; start < static_cast<std::int64_t>(invalid.size()); ++start) {
    if (invalid[start] || region[start] >= 0) continue;
    // Labelled when pushed, not when popped, so no pixel enters the stack twice.
    region[start] = count;
    stack.push_back(start);
    // An explicit stack, because one region can hold nearly the whole map (172032 pixels at the
    // default size), too deep for recursion.
    while (!stack.empty()) {
      const std::int64_t k = stack.back();
      stack.pop_back();
      const std::int64_t r = k % M, c = k / M;
      const std::int64_t next[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
      for (const auto& n : next) {
        // Must come before the index is formed: with M = 384, stepping down from row 383 of column
        // 0 would give index 384, which is row 0 of column 1 and no neighbour.
        if (n[0] < 0 || n[0] >= M || n[1] < 0 || n[1] >= N) continue;
        const std::int64_t j = n[0] + M * n[1];
        if (invalid[j] || region[j] >= 0) continue;
        region[j] = count;
        stack.push_back(j);
      }
    }
    ++count;
  }
  return region;
}

}  // namespace

int main(int argc, char** argv) {
  // Rows and columns count only as a pair; a single argument leaves both defaults in place.
  const std::int32_t M = argc > 2 ? std::atoi(argv[1]) : 384;
  const std::int32_t N = argc > 2 ? std::atoi(argv[2]) : 448;
  const int maps = argc > 3 ? std::atoi(argv[3]) : 5;
  const double sigma = argc > 4 ? std::atof(argv[4]) : 0.3;
  std::printf("%d maps of %d x %d, noise %.2f rad\n\n", maps, M, N, sigma);
  std::printf("| invalid region | maps | valid pixels | regions | valid pixels off by a turn or more |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const auto& [name, shape] : shapes()) {
    std::int64_t valid = 0, regions = 0, off = 0;
    for (int m = 0; m < maps; ++m) {
      // Seeded by the map's number alone, and the surface is drawn before the shape uses the
      // generator, so every shape is tried on the same surfaces and the table's rows can be
      // compared.
      std::mt19937 rng(1000 + m);
      Map map = smoothSurface(M, N, sigma, rng);
      std::vector<bool> invalid(map.wrapped.size());
      for (std::int32_t c = 0; c < N; ++c) {
        for (std::int32_t r = 0; r < M; ++r) {
          const std::int64_t k = r + std::int64_t{M} * c;
          invalid[k] = shape(r, c, M, N, rng);
          // Mixes both kinds of non-finite value into each region, with infinity on every fifth
          // diagonal and NaN elsewhere.
          if (invalid[k]) map.wrapped[k] = (r + c) % 5 == 0 ? INFINITY : NAN;
        }
      }
      std::vector<float> out(map.wrapped.size());
      keltrix::RandSequence draws(1);
      keltrix::unwrapPhaseMap(map.wrapped.data(), out.data(), M, N, {.draws = &draws});
      std::int32_t count = 0;
      const std::vector<std::int32_t> region = regionsOf(invalid, M, N, count);
      // Turns the result is off by, per pixel; each region's most common
      // value is its own shift.
      std::vector<std::map<long, std::int64_t>> shifts(static_cast<std::size_t>(count));
      std::vector<long> turns(out.size());
      for (std::size_t k = 0; k < out.size(); ++k) {
        if (invalid[k]) continue;
        // The truth includes the noise, so at a correct pixel the difference is a whole number of
        // turns apart from rounding: 12.57 gives 2.
        turns[k] = std::lround((out[k] - map.truth[k]) / (2 * std::numbers::pi));
        ++shifts[region[k]][turns[k]];
      }
      std::vector<long> mode(shifts.size());
      for (std::size_t g = 0; g < shifts.size(); ++g) {
        std::int64_t best = -1;
        for (auto [t, n] : shifts[g]) {
          // The strict comparison gives a tie to the smallest shift, as the map iterates in
          // ascending order. Each region has at least one pixel, so its mode is always set.
          if (n > best) best = n, mode[g] = t;
        }
      }
      for (std::size_t k = 0; k < out.size(); ++k) {
        if (invalid[k]) continue;
        ++valid;
        // Adds one however many turns the pixel is off. In a region with 990 pixels at shift 3 and
        // 10 at shift 4, the mode is 3 and 10 are counted.
        off += turns[k] != mode[region[k]];
      }
      regions += count;
    }
    std::printf("| %s | %d | %lld | %lld | %lld |\n", name.c_str(), maps,
                static_cast<long long>(valid), static_cast<long long>(regions),
                static_cast<long long>(off));
  }
  return 0;
}
