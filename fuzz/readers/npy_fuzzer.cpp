// libFuzzer target: .npy files, header and data, through the program's
// reader, as a map and as a stack along any of four axes. Besides its header
// parser alone on the same bytes.
#include "npy_header.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    keltrix::cli::parseNpyHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const keltrix::cli::FileError&) {
  }
  keltrix::fuzz::readAsFile(data, size, [](keltrix::cli::InputFile& f) {
    const keltrix::cli::PhaseMap map = keltrix::cli::readNpy(f);
    if (map.values.size() != static_cast<std::size_t>(map.rows * map.cols * map.slices * map.frames)) __builtin_trap();
  });
  // The same bytes as a stack of maps.
  keltrix::fuzz::readAsFile(data, size, [size](keltrix::cli::InputFile& f) {
    const keltrix::cli::PhaseMap stack = keltrix::cli::readNpy(f, false, static_cast<int>(size % 4));
    if (stack.values.size() != static_cast<std::size_t>(stack.rows * stack.cols * stack.slices * stack.frames)) __builtin_trap();
  });
  return 0;
}
