// libFuzzer target: MAT version 5 files (compressed or not) through the
// program's own reader, with and without a variable's name, as a map and as
// a stack along any of four axes. Version 7.3 files go to libmatio and HDF5, which are not fuzzed
// here.
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool named = data[0] & 1;
  keltrix::fuzz::readAsFile(data + 1, size - 1, [named](keltrix::cli::InputFile& f) {
    if (keltrix::cli::matVersionOf(f) != 5) return;
    const keltrix::cli::PhaseMap map = keltrix::cli::readMatV5(f, named ? "phi" : "");
    if (map.values.size() != static_cast<std::size_t>(map.rows * map.cols * map.slices * map.frames)) __builtin_trap();
  });
  // The same bytes as a stack of maps.
  keltrix::fuzz::readAsFile(data + 1, size - 1, [named, size](keltrix::cli::InputFile& f) {
    if (keltrix::cli::matVersionOf(f) != 5) return;
    const keltrix::cli::PhaseMap stack = keltrix::cli::readMatV5(f, named ? "phi" : "", false, static_cast<int>(size % 4));
    if (stack.values.size() != static_cast<std::size_t>(stack.rows * stack.cols * stack.slices * stack.frames)) __builtin_trap();
  });
  return 0;
}
