// libFuzzer target: TIFF files through the program's raster reader and GDAL.
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keltrix::fuzz::readAsFile(data, size, [](keltrix::cli::InputFile& f) {
    const keltrix::cli::PhaseMap map = keltrix::cli::readRaster(f, {});
    if (map.values.size() != static_cast<std::size_t>(map.rows * map.cols * map.slices)) __builtin_trap();
  });
  return 0;
}
