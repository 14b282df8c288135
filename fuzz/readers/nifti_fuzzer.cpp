// libFuzzer target: NIfTI-1 and NIfTI-2 files, compressed or not, header,
// extensions and values, through the program's reader, as phase, as a mask,
// as a stack along any of four axes and as phase in a scanner's units.
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const keltrix::formats::ReadOptions options :
       {keltrix::formats::ReadOptions{}, keltrix::formats::ReadOptions{.mask = true},
        keltrix::formats::ReadOptions{.stackAxis = static_cast<int>(size % 4)},
        keltrix::formats::ReadOptions{.phaseRange = keltrix::formats::parsePhaseRange("siemens")}}) {
    keltrix::fuzz::readAsFile(data, size, [&](keltrix::files::InputFile& f) {
      const keltrix::formats::PhaseMap map = keltrix::fuzz::readThrough("nii", f, options);
      if (!map.nifti || map.nifti->bytes.size() < 348) __builtin_trap();
    });
  }
  return 0;
}
