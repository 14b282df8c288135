// libFuzzer target: MAT version 5 files (compressed or not) through the
// program's own reader, with and without a variable's name, as a map, as
// a stack along any of four axes, as a mask (sparse ones among them) and with
// a --phase-range. Version 7.3 files go to libmatio and HDF5, which are not
// fuzzed here.
#include "formats/mat/mat_v5_reader.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string variable = data[0] & 1 ? "phi" : "";
  for (const keltrix::formats::ReadOptions options :
       {keltrix::formats::ReadOptions{.variable = variable},
        keltrix::formats::ReadOptions{.variable = variable, .stackAxis = static_cast<int>(size % 4)},
        keltrix::formats::ReadOptions{.variable = variable, .mask = true, .maskLimit = 1u << 20, .maskFor = "the map"},
        keltrix::formats::ReadOptions{.variable = variable, .phaseRange = keltrix::formats::parsePhaseRange("12bit")}}) {
    keltrix::fuzz::readAsFile(data + 1, size - 1, [&](keltrix::files::InputFile& f) {
      if (keltrix::formats::matVersionOf(f) != 5) return;
      keltrix::fuzz::readThrough("mat", f, options);
    });
  }
  return 0;
}
