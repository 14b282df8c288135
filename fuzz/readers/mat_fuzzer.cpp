// libFuzzer target: .mat files through the program's reader and libmatio,
// with and without a variable's name.
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool named = data[0] & 1;
  keltrix::fuzz::readAsFile(data + 1, size - 1, [named](keltrix::cli::InputFile& f) {
    const keltrix::cli::PhaseMap map = keltrix::cli::readMat(f, named ? "phi" : "");
    if (map.values.size() != static_cast<std::size_t>(map.rows * map.cols)) __builtin_trap();
  });
  return 0;
}
