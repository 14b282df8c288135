// The raster rows of the table of formats: each a GDAL driver that writes
// its extension (and the extensions it is only read from), all read as
// whatever GDAL finds the file to be.
#include <sys/stat.h>

#include <string>

#include "files/paths.h"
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

// The headers beside a raw raster that give its size and type.
const raster::HeadersBeside kRoiPacHeaders{
    {"+.rsc", "+.xml"}, true, "ROI_PAC's .rsc or ISCE's .xml gives its size and type"};
const raster::HeadersBeside kEnviHeaders{{".hdr", "+.hdr"}, true, "ENVI's header gives its size and type"};
const raster::HeadersBeside kEhdrHeaders{{".hdr"}, true, "ESRI's header gives its size and type"};
const raster::HeadersBeside kRawHeaders{{".hdr", "+.hdr"}, false, ""};

template <const raster::HeadersBeside* Headers>
PhaseMap readBy(files::InputFile& file, const ReadOptions& options) {
  if constexpr (Headers == nullptr) {
    return raster::readRaster(file, options);
  } else {
    return raster::readRaster(file, options, *Headers);
  }
}

constexpr char kGTiff[] = "GTiff", kEnvi[] = "ENVI", kEhdr[] = "EHdr", kNetcdf[] = "netCDF", kRoiPac[] = "ROI_PAC";

// A raster's header named where its data is expected (a NIfTI pair's .hdr
// is the NIfTI row's, which comes first): the file it describes instead.
template <const char* Ending, const char* Example>
std::string headerNamed(const std::string& path) {
  struct stat st;
  if (files::extensionOf(path) != Ending || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return std::string("a raster's header, not its data: give the file it describes (such as ") + Example + ")";
}

constexpr char kHdr[] = "hdr", kHdrExample[] = "in.envi or in.bil for in.hdr";
constexpr char kRsc[] = "rsc", kRscExample[] = "in.int for in.int.rsc";

}  // namespace

extern const MapFormat geoTiffFormat = {
    .name = "GeoTIFF",
    .extensions = {"tif", "tiff"},
    .read = readBy<nullptr>,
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
    .read = readBy<&kEnviHeaders>,
    .checkWritable = checkWritableBy<kEnvi>,
    .write = writeBy<kEnvi>,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .stemHeader = true,
    .checkCreationOptions = checkOptionsOf<kEnvi>,
    .besideData = headerNamed<kHdr, kHdrExample>,
    .help = "ENVI, its header .hdr beside",
};

extern const MapFormat ehdrFormat = {
    .name = "ESRI BIL",
    .extensions = {"bil"},
    .read = readBy<&kEhdrHeaders>,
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
    .read = readBy<nullptr>,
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
    .read = readBy<&kRoiPacHeaders>,
    .checkWritable = checkWritableBy<kRoiPac>,
    .write = writeBy<kRoiPac>,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .writesAmplitude = true,
    .checkCreationOptions = checkOptionsOf<kRoiPac>,
    .besideData = headerNamed<kRsc, kRscExample>,
    .help = "radar rasters (ROI_PAC's .rsc or ISCE's .xml beside); .unw\n"
            "written as amplitude and unwrapped phase, the others read only",
};

extern const MapFormat otherRasterFormat = {
    .name = "raster",
    .readOnlyExtensions = {"img", "dat", "bip", "bsq"},
    .read = readBy<&kRawHeaders>,
    .takesVariable = true,  // subdatasets, where GDAL finds any
    .takesBand = true,
    .help = "read only: whatever raster GDAL finds them to be.\n"
            "Of a raster, the band --band is read (needed when there are\n"
            "several), real values of any type as they are; complex bands\n"
            "are unwrapped from their argument; what its mask band marks\n"
            "(nodata, a mask, an alpha band) and complex zeros are invalid.\n"
            "Written float32 with nodata NaN, keeping the input's\n"
            "coordinate system, geotransform or ground control points, and\n"
            "metadata (maps only)",
};

}  // namespace keltrix::formats
