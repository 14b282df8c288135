// libFuzzer target: .npy files, header and data, through the program's
// reader, as a map, as a stack along any of four axes, as a mask and with a
// --phase-range. Besides its header parser alone on the same bytes.
#include "formats/npy/npy_header.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    keltrix::formats::parseNpyHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const keltrix::files::FileError&) {
  }
  for (const keltrix::formats::ReadOptions options :
       {keltrix::formats::ReadOptions{}, keltrix::formats::ReadOptions{.stackAxis = static_cast<int>(size % 4)},
        keltrix::formats::ReadOptions{.mask = true, .maskLimit = 1u << 20, .maskFor = "the map"},
        keltrix::formats::ReadOptions{.phaseRange = keltrix::formats::parsePhaseRange("siemens")}}) {
    keltrix::fuzz::readAsFile(data, size, [&](keltrix::files::InputFile& f) {
      keltrix::fuzz::readThrough("npy", f, options);
    });
  }
  return 0;
}
