// Test helper: unwraps a raw float32 map or volume with a given start of the
// draw sequence, so front-end tests can compare their results with the
// engine's.
//   unwrap_reference STATE SKIP ROWS COLS IN OUT [SLICES [WRAP [QUALITY]]]
// IN and OUT hold ROWS*COLS*SLICES little-endian float32 values,
// column-major; the draws start SKIP draws after generator state STATE. WRAP
// is three digits 0 or 1: whether the rows, columns and slices wrap around.
// QUALITY, a file laid out as IN, is the quality map; a refused call prints
// the engine's words on standard error and exits with 3.
//   unwrap_reference --can-hold ROWS COLS
// prints "yes" when this machine can give the working memory of such a map
// and its result as the engine judges it (memoryObtainable), "no" when a
// front end refuses it.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <keltrix/phase_unwrap.h>

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--can-hold") {
    const int rows = std::atoi(argv[2]), cols = std::atoi(argv[3]);
    const auto result = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * sizeof(float);
    std::puts(keltrix::preflight({rows, cols}, result).refusal ? "no" : "yes");
    return 0;
  }
  if (argc < 7 || argc > 10 || (argc >= 9 && std::string(argv[8]).size() != 3)) {
    std::fprintf(stderr, "usage: unwrap_reference STATE SKIP ROWS COLS IN OUT [SLICES [WRAP [QUALITY]]]\n");
    return 2;
  }
  const auto state = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto skip = std::strtoull(argv[2], nullptr, 10);
  const int rows = std::atoi(argv[3]);
  const int cols = std::atoi(argv[4]);
  const int slices = argc > 7 ? std::atoi(argv[7]) : 1;
  std::array<bool, 3> periodic{};
  for (int a = 0; a < 3 && argc > 8; ++a) periodic[a] = argv[8][a] == '1';
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) *
                            static_cast<std::size_t>(slices);
  const auto read = [count](const char* path, std::vector<float>& values) {
    values.resize(count);
    std::ifstream file(path, std::ios::binary);
    if (file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)))) {
      return true;
    }
    std::fprintf(stderr, "unwrap_reference: cannot read %zu values from %s\n", count, path);
    return false;
  };
  std::vector<float> in, quality, out(count);
  if (!read(argv[5], in) || (argc == 10 && !read(argv[9], quality))) return 1;
  keltrix::RandSequence draws(state);
  draws.skip(skip);
  try {
    if (argc == 7) {
      keltrix::unwrapPhaseMap(in.data(), out.data(), rows, cols, {.draws = &draws});
    } else {
      keltrix::unwrapPhaseVolume(in.data(), out.data(), rows, cols, slices,
                                 {.draws = &draws, .periodic = periodic,
                                  .quality = quality.empty() ? nullptr : quality.data()});
    }
  } catch (const keltrix::UnwrapError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  std::ofstream output(argv[6], std::ios::binary);
  output.write(reinterpret_cast<const char*>(out.data()),
               static_cast<std::streamsize>(count * sizeof(float)));
  return output ? 0 : 1;
}
