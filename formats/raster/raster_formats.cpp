// The raster rows of the table of formats: each a GDAL driver that writes
// its extension (and the extensions it is only read from), all read as
// whatever GDAL finds the file to be.
#include "formats/format_table.h"
#include "formats/raster/raster.h"

namespace keltrix::formats {

namespace {

template <const char* Driver>
void checkWritableBy(files::PendingFile& out, const PhaseMap& map, const std::vector<FilesRead>& read,
                     const WriteOptions& options) {
  raster::checkRasterWritable(out, map, read, options, Driver);
}

template <const char* Driver>
void writeBy(files::PendingFile& out, const PhaseMap& map, const WriteOptions& options) {
  raster::writeRaster(out, map, options, Driver);
}

template <const char* Driver>
void checkOptionsOf(const WriteOptions& options) {
  raster::checkCreationOptions(options, Driver);
}

constexpr char kGTiff[] = "GTiff", kEnvi[] = "ENVI", kEhdr[] = "EHdr", kNetcdf[] = "netCDF", kRoiPac[] = "ROI_PAC";

}  // namespace

extern const MapFormat geoTiffFormat = {
    .name = "GeoTIFF",
    .extensions = {"tif", "tiff"},
    .read = raster::readRaster,
    .checkWritable = checkWritableBy<kGTiff>,
    .write = writeBy<kGTiff>,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .checkCreationOptions = checkOptionsOf<kGTiff>,
    .help = "GeoTIFF through GDAL (BigTIFF past 4 GiB)",
};

extern const MapFormat enviFormat = {
    .name = "ENVI",
    .extensions = {"envi"},
    .read = raster::readRaster,
    .checkWritable = checkWritableBy<kEnvi>,
    .write = writeBy<kEnvi>,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .stemHeader = true,
    .checkCreationOptions = checkOptionsOf<kEnvi>,
    .help = "ENVI, its header .hdr beside",
};

extern const MapFormat ehdrFormat = {
    .name = "ESRI BIL",
    .extensions = {"bil"},
    .read = raster::readRaster,
    .checkWritable = checkWritableBy<kEhdr>,
    .write = writeBy<kEhdr>,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .stemHeader = true,
    .checkCreationOptions = checkOptionsOf<kEhdr>,
    .help = "ESRI BIL (EHdr), its header .hdr beside",
};

extern const MapFormat netcdfFormat = {
    .name = "netCDF",
    .extensions = {"nc"},
    .read = raster::readRaster,
    .checkWritable = checkWritableBy<kNetcdf>,
    .write = writeBy<kNetcdf>,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .checkCreationOptions = checkOptionsOf<kNetcdf>,
    .help = "netCDF (--var picks a variable of several)",
};

extern const MapFormat roiPacFormat = {
    .name = "ROI_PAC",
    .extensions = {"unw"},
    .readOnlyExtensions = {"int", "cor", "amp", "slc"},
    .read = raster::readRaster,
    .checkWritable = checkWritableBy<kRoiPac>,
    .write = writeBy<kRoiPac>,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .writesAmplitude = true,
    .checkCreationOptions = checkOptionsOf<kRoiPac>,
    .help = "radar rasters (ROI_PAC's .rsc or ISCE's .xml beside); .unw\n"
            "written as amplitude and unwrapped phase, the others read only",
};

extern const MapFormat otherRasterFormat = {
    .name = "raster",
    .readOnlyExtensions = {"img", "dat", "bip", "bsq"},
    .read = raster::readRaster,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .help = "read only: whatever raster GDAL finds them to be.\n"
            "Of a raster, the band --band is read (needed when there are\n"
            "several); complex bands are unwrapped from their argument;\n"
            "nodata and complex zeros are invalid. Written float32 with\n"
            "nodata NaN, keeping the input's coordinate system,\n"
            "geotransform or ground control points, and metadata (maps only)",
};

}  // namespace keltrix::formats
