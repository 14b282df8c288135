// libFuzzer target: NIfTI-1 and NIfTI-2 files, compressed or not, header,
// extensions and values, through the program's reader, as phase, as a mask
// and as a stack along any of four axes.
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  struct Read {
    bool mask;
    std::optional<int> stackAxis;
  };
  for (const Read read : {Read{false, {}}, Read{true, {}}, Read{false, static_cast<int>(size % 4)}}) {
    keltrix::fuzz::readAsFile(data, size, [read](keltrix::cli::InputFile& f) {
      const keltrix::cli::PhaseMap map = keltrix::cli::readNifti(f, read.mask, read.stackAxis);
      if (map.values.size() != static_cast<std::size_t>(map.rows * map.cols * map.slices * map.frames)) {
        __builtin_trap();
      }
      if (!map.nifti || map.nifti->bytes.size() < 348) __builtin_trap();
    });
  }
  return 0;
}
