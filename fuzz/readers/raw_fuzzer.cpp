// libFuzzer target: raw files of any declared size: the first 16 bytes are
// the rows and columns (as --size would give them), the rest the file.
#include <cstring>

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  std::int64_t rows, cols;
  std::memcpy(&rows, data, 8);
  std::memcpy(&cols, data + 8, 8);
  keltrix::fuzz::readAsFile(data + 16, size - 16, [rows, cols](keltrix::files::InputFile& f) {
    const keltrix::formats::PhaseMap map =
        keltrix::fuzz::readThrough("f32", f, {.size = std::pair{rows, cols}});
    if (map.rows != rows || map.cols != cols) __builtin_trap();
  });
  return 0;
}
