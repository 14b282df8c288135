// A raster's header against its file, before anything is read: GDAL reads
// what a header describes beyond the end of a file as zeros in some
// formats, without a word. Each throws FileError("truncated: ...").
#pragma once

#include <gdal_priv.h>

#include <cstdint>

#include "files/input_file.h"

namespace keltrix::formats::raster {

// A raw layout (ENVI, EHdr, ROI_PAC, ...) whose values end beyond the file.
void checkRawLayout(GDALDataset& ds, int bandIndex, std::int64_t rows, std::int64_t cols);

// A TIFF strip or tile beyond the end of the file, or uncompressed ones that
// do not hold the whole image.
void checkTiffBlocks(GDALDataset& ds, GDALRasterBand& band, std::uint64_t fileBytes, std::int64_t rows,
                     std::int64_t cols);

// A classic netCDF file smaller than the band's values.
void checkClassicNetcdf(const files::InputFile& file, GDALDataset& ds, GDALRasterBand& band, std::int64_t rows,
                        std::int64_t cols);

}  // namespace keltrix::formats::raster
