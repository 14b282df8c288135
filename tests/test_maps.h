// Synthetic wrapped-phase maps for the tests and the benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace keltrix::test {

enum class MapKind {
  smoothNoisy,   // a smooth surface of many turns, wrapped, with noise
  pureNoise,     // uniform in [-pi, pi]
  constantAreas, // large constant patches (many equal keys) in noise
  plane,         // a tilted plane, wrapped
  outOfRange,    // values beyond [-pi, pi], some far beyond
  coarse,        // few distinct values: many equal keys everywhere
  invalid,       // smooth with noise, and holes, walls and specks of NaN and infinities
};

inline const std::vector<MapKind>& allMapKinds() {
  static const std::vector<MapKind> kinds = {MapKind::smoothNoisy, MapKind::pureNoise,
                                             MapKind::constantAreas, MapKind::plane,
                                             MapKind::outOfRange, MapKind::coarse,
                                             MapKind::invalid};
  return kinds;
}

inline const char* nameOf(MapKind kind) {
  switch (kind) {
    case MapKind::smoothNoisy: return "smooth";
    case MapKind::pureNoise: return "noise";
    case MapKind::constantAreas: return "constant";
    case MapKind::plane: return "plane";
    case MapKind::outOfRange: return "range";
    case MapKind::coarse: return "coarse";
    case MapKind::invalid: return "invalid";
  }
  return "?";
}

// The kind of a name from nameOf, as the benchmarks take it.
inline MapKind kindNamed(const std::string& name) {
  for (MapKind kind : allMapKinds()) {
    if (name == nameOf(kind)) return kind;
  }
  throw std::invalid_argument("unknown map kind " + name);
}

inline std::string describe(MapKind kind, std::int32_t M, std::int32_t N, std::int32_t K = 1) {
  std::string text = std::string(nameOf(kind)) + " " + std::to_string(M) + "x" + std::to_string(N);
  if (K != 1) text += "x" + std::to_string(K);
  return text;
}

inline float wrap(double v) { return static_cast<float>(std::remainder(v, 2 * std::numbers::pi)); }

// Column-major M x N x K (element (r, c, s) at r + M*c + M*N*s). With K = 1
// the terms of the third axis vanish and the values are those of the map.
inline std::vector<float> makeVolume(MapKind kind, std::int32_t M, std::int32_t N,
                                     std::int32_t K, std::mt19937& rng) {
  std::vector<float> map(static_cast<std::size_t>(M) * static_cast<std::size_t>(N) *
                         static_cast<std::size_t>(K));
  std::normal_distribution<double> noise(0.0, 0.4);
  std::uniform_real_distribution<double> uniform(-std::numbers::pi, std::numbers::pi);
  const double turns = 0.02 * (M + N + (K > 1 ? K : 0)) + 1;
  for (std::int32_t s = 0; s < K; ++s) {
    for (std::int32_t c = 0; c < N; ++c) {
      for (std::int32_t r = 0; r < M; ++r) {
        const double x = (c + 0.5) / N - 0.5, y = (r + 0.5) / M - 0.5;
        const double z = (s + 0.5) / K - 0.5;
        double v = 0;
        switch (kind) {
          case MapKind::smoothNoisy:
          case MapKind::invalid:
            v = turns * 6.0 *
                    (x * x + 0.6 * y * y + 0.3 * std::sin(5 * x * y) + 0.8 * z * z +
                     0.2 * std::sin(4 * x * z)) +
                noise(rng);
            break;
          case MapKind::pureNoise:
            v = uniform(rng);
            break;
          case MapKind::constantAreas:
            v = (std::fmod(std::floor(4 * x + 2) + std::floor(4 * y + 2) +
                               (K > 1 ? std::floor(4 * z + 2) : 0.0),
                           3.0) == 0)
                    ? 1.25
                    : uniform(rng);
            break;
          case MapKind::plane:
            v = 0.7 * r - 1.9 * c + 1.3 * s;
            break;
          case MapKind::outOfRange:
            v = uniform(rng) * ((r + c + s) % 7 == 0 ? 40.0 : 2.0);
            break;
          case MapKind::coarse:
            v = 0.5 * static_cast<int>(rng() % 5) - 1.0;
            break;
        }
        const bool raw = kind == MapKind::outOfRange || kind == MapKind::coarse;
        float& value = map[static_cast<std::size_t>(r) + static_cast<std::size_t>(M) * c +
                           static_cast<std::size_t>(M) * N * s];
        value = raw ? static_cast<float>(v) : wrap(v);
        if (kind == MapKind::invalid) {
          const bool hole =
              (K > 1 ? std::hypot(x - 0.2, y + 0.1, z) : std::hypot(x - 0.2, y + 0.1)) < 0.15;
          const bool wall = std::abs(x + 0.25) < 0.02 && std::abs(y) > 0.05;
          const bool speck = rng() % 40 == 0;
          if (hole || wall || speck) {
            value = (r + c + s) % 4 == 0 ? std::numeric_limits<float>::infinity()
                                         : std::numeric_limits<float>::quiet_NaN();
          }
        }
      }
    }
  }
  return map;
}

// Column-major M x N.
inline std::vector<float> makeMap(MapKind kind, std::int32_t M, std::int32_t N,
                                  std::mt19937& rng) {
  return makeVolume(kind, M, N, 1, rng);
}

}  // namespace keltrix::test
