// The map kinds of the benchmarks, square and column-major.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace keltrix::bench {

enum class Kind { smooth, noise, constant, plane };

inline const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::smooth: return "smooth";
    case Kind::noise: return "noise";
    case Kind::constant: return "constant";
    case Kind::plane: return "plane";
  }
  return "?";
}

inline Kind kindNamed(const std::string& name) {
  for (Kind k : {Kind::smooth, Kind::noise, Kind::constant, Kind::plane}) {
    if (name == nameOf(k)) return k;
  }
  throw std::invalid_argument("unknown map kind " + name);
}

// smooth: a surface of some hundred turns with noise of 0.3 rad; noise:
// uniform in [-pi, pi]; constant: large constant patches beside a noisy
// smooth surface; plane: a wrapped tilted plane.
inline std::vector<float> makeMap(Kind kind, std::int32_t side_m, std::int32_t side_n) {
  const std::size_t M = static_cast<std::size_t>(side_m), N = static_cast<std::size_t>(side_n);
  std::vector<float> map(M * N);
  std::mt19937 rng(20261230);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::uniform_real_distribution<double> uniform(-M_PI, M_PI);
  const double scale = static_cast<double>(side_m) / 8.0;
  for (std::size_t c = 0; c < N; ++c) {
    for (std::size_t r = 0; r < M; ++r) {
      const double x = (c + 0.5) / N - 0.5, y = (r + 0.5) / M - 0.5;
      const double surface = scale * (x * x + 0.6 * y * y + 0.2 * std::sin(6 * x) * std::cos(4 * y));
      double v = 0;
      switch (kind) {
        case Kind::smooth: v = surface + noise(rng); break;
        case Kind::noise: v = uniform(rng); break;
        case Kind::constant:
          v = (std::fmod(std::floor(6 * x + 3) + std::floor(6 * y + 3), 2.0) == 0)
                  ? 0.5
                  : surface + noise(rng);
          break;
        case Kind::plane: v = 0.9 * static_cast<double>(r) - 1.3 * static_cast<double>(c); break;
      }
      map[r + M * c] = static_cast<float>(std::remainder(v, 2 * M_PI));
    }
  }
  return map;
}

}  // namespace keltrix::bench
