#include "formats/raster/layout_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "files/paths.h"
#include "formats/raster/gdal_session.h"

namespace keltrix::formats::raster {

namespace {

std::uint64_t fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw FileError("its data file " + files::baseOf(path) + " is not a regular file");
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// A header that describes more values than its file holds is refused: GDAL
// reads the missing part of some raw formats as zeros.
void checkRawLayout(GDALDataset& ds, int bandIndex, std::int64_t rows, std::int64_t cols) {
  GDALDataset::RawBinaryLayout layout;
  if (!ds.GetRawBinaryLayout(layout) || layout.eDataType == GDT_Unknown) return;
  if (layout.osRawFilename.empty()) layout.osRawFilename = ds.GetDescription();
  const int typeBytes = GDALGetDataTypeSizeBytes(layout.eDataType);
  using Wide = __int128;
  const Wide start = static_cast<Wide>(layout.nImageOffset) + static_cast<Wide>(bandIndex) * layout.nBandOffset;
  const Wide lineSpan = static_cast<Wide>(rows - 1) * layout.nLineOffset;
  const Wide pixelSpan = static_cast<Wide>(cols - 1) * layout.nPixelOffset;
  const Wide first = start + std::min<Wide>(0, lineSpan) + std::min<Wide>(0, pixelSpan);
  const Wide end = start + std::max<Wide>(0, lineSpan) + std::max<Wide>(0, pixelSpan) + typeBytes;
  const std::uint64_t size = fileSize(layout.osRawFilename);
  if (first < 0 || end > static_cast<Wide>(size)) {
    const Wide needed = end < 0 ? 0 : end;
    const std::string where = layout.osRawFilename == ds.GetDescription() ? "the file" : files::baseOf(layout.osRawFilename);
    throw FileError("truncated: its header describes " + shapeText(std::vector{rows, cols}) + " " + typeName(layout.eDataType) +
                    " values ending at byte " +
                    (needed > static_cast<Wide>(std::numeric_limits<std::uint64_t>::max())
                         ? std::string("beyond 2^64")
                         : std::to_string(static_cast<std::uint64_t>(needed))) +
                    ", but " + where + " holds " + files::bytesInWords(size));
  }
}

// Every strip or tile of a TIFF must lie inside the file, and uncompressed
// ones must hold the whole image.
void checkTiffBlocks(GDALDataset& ds, GDALRasterBand& band, std::uint64_t fileBytes, std::int64_t rows,
                     std::int64_t cols) {
  int bw = 0, bh = 0;
  band.GetBlockSize(&bw, &bh);
  if (bw <= 0 || bh <= 0) return;
  const std::int64_t across = (cols + bw - 1) / bw, down = (rows + bh - 1) / bh;
  if (across * down > (std::int64_t{1} << 22)) return;
  const std::string piece = bw == cols ? "strip " : "tile ";
  std::uint64_t total = 0;
  for (std::int64_t y = 0; y < down; ++y) {
    for (std::int64_t x = 0; x < across; ++x) {
      const char* offset = band.GetMetadataItem(CPLSPrintf("BLOCK_OFFSET_%d_%d", static_cast<int>(x), static_cast<int>(y)), "TIFF");
      const char* size = band.GetMetadataItem(CPLSPrintf("BLOCK_SIZE_%d_%d", static_cast<int>(x), static_cast<int>(y)), "TIFF");
      const std::uint64_t o = offset ? std::strtoull(offset, nullptr, 10) : 0;
      const std::uint64_t s = size ? std::strtoull(size, nullptr, 10) : 0;
      if (s == 0 || o > fileBytes || s > fileBytes - o) {
        throw FileError("truncated: " + piece + std::to_string(y * across + x) + " of " +
                        std::to_string(across * down) + " lies beyond the end of the file (" + files::bytesInWords(fileBytes) +
                        ")");
      }
      total += s;
    }
  }
  const char* compression = ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
  // Rows of whole bytes, of fewer bits a sample where NBITS says so (a .msk
  // holds one bit a pixel).
  const char* nbits = band.GetMetadataItem("NBITS", "IMAGE_STRUCTURE");
  const std::uint64_t bits = nbits ? std::strtoull(nbits, nullptr, 10)
                                   : static_cast<std::uint64_t>(GDALGetDataTypeSizeBits(band.GetRasterDataType()));
  const auto rawBytes = static_cast<std::uint64_t>(rows) * ((static_cast<std::uint64_t>(cols) * bits + 7) / 8);
  if (compression == nullptr && total < rawBytes) {
    throw FileError("truncated: the image needs " + files::bytesInWords(rawBytes) + " of data, but its strips hold " +
                    files::bytesInWords(total));
  }
}

// A classic netCDF file stores its variables' values as they are, and the
// netCDF library reads what is missing as zeros: a file smaller than the
// band's values is refused. (A file short of a few values past its header's
// size is not found so.)
void checkClassicNetcdf(const files::InputFile& file, GDALDataset& ds, GDALRasterBand& band, std::int64_t rows,
                        std::int64_t cols) {
  unsigned char magic[4] = {};
  if (file.size() < 4) return;
  file.readAt(0, magic, 4);
  if (std::memcmp(magic, "CDF", 3) != 0 || (magic[3] != 1 && magic[3] != 2 && magic[3] != 5)) return;
  const auto needed = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) *
                      static_cast<std::uint64_t>(ds.GetRasterCount()) *
                      static_cast<std::uint64_t>(GDALGetDataTypeSizeBytes(band.GetRasterDataType()));
  if (file.size() < needed) {
    throw FileError("truncated: its variable holds " + shapeText(std::vector{rows, cols}) + " x " +
                    std::to_string(ds.GetRasterCount()) + " " + typeName(band.GetRasterDataType()) + " values (" +
                    files::bytesInWords(needed) + "), but the file holds " + files::bytesInWords(file.size()));
  }
}

}  // namespace keltrix::formats::raster
