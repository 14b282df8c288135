// Single-channel floating-point TIFF through libtiff: float32, or float64
// read as float32; strips or tiles. Written as float32 strips.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include "map_file.h"

namespace keltrix::cli {

namespace {

// libtiff reports through handlers; the last message becomes the error.
thread_local std::string lastTiffMessage;

void keepMessage(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  lastTiffMessage = (module ? std::string(module) + ": " : std::string()) + text;
}

void quiet(const char*, const char*, va_list) {}

struct TiffClose {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffFile = std::unique_ptr<TIFF, TiffClose>;

TiffFile open(const std::string& path, const char* mode) {
  TIFFSetErrorHandler(keepMessage);
  TIFFSetWarningHandler(quiet);
  lastTiffMessage.clear();
  return TiffFile(TIFFOpen(path.c_str(), mode));
}

FileError tiffError(const std::string& what) {
  return FileError(lastTiffMessage.empty() ? what : what + " (" + lastTiffMessage + ")");
}

}  // namespace

PhaseMap readTiff(const std::string& path) {
  TiffFile tif = open(path, "r");
  if (!tif) throw tiffError("not a readable TIFF file");
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 0, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  if (samples != 1) {
    throw FileError("not single-channel: " + std::to_string(samples) + " samples per pixel");
  }
  if (format != SAMPLEFORMAT_IEEEFP || (bits != 32 && bits != 64)) {
    throw FileError("wrong sample type (" + std::to_string(bits) + "-bit " +
                    (format == SAMPLEFORMAT_IEEEFP ? "float" : "integer") +
                    "); float32 or float64 is expected");
  }
  PhaseMap map;
  map.values = allocateValues(height, width);
  map.rows = height;
  map.cols = width;
  const std::size_t bytes = bits / 8;
  auto store = [&](std::uint32_t r, std::uint32_t c, const unsigned char* p) {
    float v;
    if (bytes == 4) {
      std::memcpy(&v, p, 4);
    } else {
      double d;
      std::memcpy(&d, p, 8);
      v = static_cast<float>(d);
    }
    map.values[static_cast<std::size_t>(r) + static_cast<std::size_t>(height) * c] = v;
  };
  if (TIFFIsTiled(tif.get())) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
    std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif.get())));
    for (std::uint32_t y = 0; y < height; y += th) {
      for (std::uint32_t x = 0; x < width; x += tw) {
        if (TIFFReadTile(tif.get(), tile.data(), x, y, 0, 0) < 0) throw tiffError("truncated or malformed tile");
        for (std::uint32_t r = y; r < std::min(height, y + th); ++r) {
          for (std::uint32_t c = x; c < std::min(width, x + tw); ++c) {
            store(r, c, tile.data() + ((r - y) * static_cast<std::size_t>(tw) + (c - x)) * bytes);
          }
        }
      }
    }
  } else {
    std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(tif.get())));
    if (line.size() < static_cast<std::size_t>(width) * bytes) throw tiffError("malformed scanline");
    for (std::uint32_t r = 0; r < height; ++r) {
      if (TIFFReadScanline(tif.get(), line.data(), r, 0) < 0) throw tiffError("truncated or malformed image data");
      for (std::uint32_t c = 0; c < width; ++c) store(r, c, line.data() + static_cast<std::size_t>(c) * bytes);
    }
  }
  return map;
}

void writeTiff(const std::string& path, const PhaseMap& map) {
  TiffFile tif = open(path, "w");
  if (!tif) throw tiffError("cannot open it for writing");
  const auto width = static_cast<std::uint32_t>(map.cols);
  const auto height = static_cast<std::uint32_t>(map.rows);
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));
  std::vector<float> line(width);
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t c = 0; c < width; ++c) {
      line[c] = map.values[static_cast<std::size_t>(r) + static_cast<std::size_t>(height) * c];
    }
    if (TIFFWriteScanline(tif.get(), line.data(), r, 0) < 0) throw tiffError("cannot write it");
  }
  if (!TIFFFlush(tif.get())) throw tiffError("cannot write it");
}

}  // namespace keltrix::cli
