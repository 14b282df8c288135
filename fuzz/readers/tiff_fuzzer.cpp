// libFuzzer target: TIFF files through the program's raster reader and GDAL.
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keltrix::fuzz::readAsFile(data, size, [](keltrix::files::InputFile& f) {
    const keltrix::formats::PhaseMap map = keltrix::fuzz::readThrough("tif", f, {});
    if (map.rank != 2) __builtin_trap();
  });
  return 0;
}
