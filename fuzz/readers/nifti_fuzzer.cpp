// libFuzzer target: NIfTI-1 and NIfTI-2 files, compressed or not, header,
// extensions and values, through the program's reader, as phase and as a
// mask.
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const bool mask : {false, true}) {
    keltrix::fuzz::readAsFile(data, size, [mask](keltrix::cli::InputFile& f) {
      const keltrix::cli::PhaseMap map = keltrix::cli::readNifti(f, mask);
      if (map.values.size() != static_cast<std::size_t>(map.rows * map.cols * map.slices)) __builtin_trap();
      if (!map.nifti || map.nifti->bytes.size() < 348) __builtin_trap();
    });
  }
  return 0;
}
