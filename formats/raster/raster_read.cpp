// Reading a raster through GDAL. GDAL opens files by name, so the program's
// rules are kept around it: the input is first opened as a regular file by
// the program, GDAL is shown only the files beside it that are regular files,
// and a header that describes more data than its file holds is refused
// before anything is read. A band is read as the map: complex values as
// their argument, the band's nodata value and complex zeros as NaN.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <keltrix/phase_unwrap.h>

#include "formats/array_shape.h"
#include "formats/raster/companions.h"
#include "formats/raster/gdal_session.h"
#include "formats/raster/layout_checks.h"
#include "formats/raster/raster.h"
#include "formats/raster/raster_origin.h"

namespace keltrix::formats::raster {

namespace {

// The subdataset `variable` names, as GDAL spells it, or "".
std::string subdatasetNamed(char** subdatasets, const std::string& variable, std::vector<std::string>& names) {
  std::string found;
  for (char** p = subdatasets; p && *p; ++p) {
    const std::string item = *p;
    const auto eq = item.find('=');
    if (eq == std::string::npos || item.compare(eq - 5, 5, "_NAME") != 0) continue;
    const std::string name = item.substr(eq + 1);
    const auto colon = name.find_last_of(":/");
    const std::string last = colon == std::string::npos ? name : name.substr(colon + 1);
    names.push_back(last);
    if (last == variable) found = name;
  }
  return found;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

Dataset openRaster(const std::string& path, const ReadOptions& options) {
  const std::string name = absolute(path);
  if (name.rfind("/vsi", 0) == 0) throw FileError("names one of GDAL's virtual file systems, not a file");
  const CPLStringList siblings = siblingsOf(name);
  const CPLStringList drivers = inputDrivers();
  Dataset ds(GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                               drivers.List(), nullptr, siblings.List()));
  if (!ds) throw gdalError("not a raster GDAL reads");
  char** subdatasets = ds->GetMetadata("SUBDATASETS");
  const int count = CSLCount(subdatasets) / 2;
  const bool tiff = EQUAL(ds->GetDriver()->GetDescription(), "GTiff");
  if (tiff && count > 1) {
    throw FileError("holds " + std::to_string(count) + " images (pages); only a TIFF file of one image is read");
  }
  if (count > 0 && !tiff) {
    std::vector<std::string> names;
    const std::string chosen = subdatasetNamed(subdatasets, options.variable, names);
    if (options.variable.empty()) {
      throw FileError("holds " + std::to_string(count) + " variables (" + joined(names) + ")" +
                      (options.mask ? "; a mask must hold one (--var names the input's)" : "; choose one with --var NAME"));
    }
    if (chosen.empty()) throw FileError("holds no variable \"" + options.variable + "\" (it holds " + joined(names) + ")");
    ds.reset(GDALDataset::Open(chosen.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                               drivers.List(), nullptr, siblings.List()));
    if (!ds) throw gdalError("cannot open its variable \"" + options.variable + "\"");
  } else if (!options.variable.empty()) {
    throw FileError("--var " + options.variable + ": it holds no variables to choose from");
  }
  return ds;
}

GDALRasterBand& chosenBand(GDALDataset& ds, const ReadOptions& options) {
  const int bands = ds.GetRasterCount();
  if (bands == 0) throw FileError("holds no raster band");
  if (options.band > bands) {
    throw FileError("has " + std::to_string(bands) + (bands == 1 ? " band" : " bands") + "; --band " +
                    std::to_string(options.band) + " is not one of them");
  }
  if (options.band == 0 && bands > 1) {
    std::string list;
    for (int b = 1; b <= bands; ++b) {
      GDALRasterBand* band = ds.GetRasterBand(b);
      const std::string description = band->GetDescription();
      list += (b > 1 ? ", " : "") + std::to_string(b) + " " + typeName(band->GetRasterDataType()) +
              (description.empty() ? "" : " \"" + description + "\"");
    }
    throw FileError("holds " + std::to_string(bands) + " bands (" + list + ")" +
                    (options.mask ? "; a mask must hold one (--band chooses the input's)" : "; choose one with --band N"));
  }
  return *ds.GetRasterBand(options.band == 0 ? 1 : options.band);
}

// How a band's values become phases.
enum class Kind { float32, real, complex32, complex64 };

Kind kindOf(GDALDataType t) {
  switch (t) {
    case GDT_Float32: return Kind::float32;
    case GDT_CInt16: case GDT_CInt32: case GDT_CFloat32: return Kind::complex32;
    case GDT_CFloat64: return Kind::complex64;
    case GDT_Unknown: case GDT_TypeCount: throw FileError("its band has no data type GDAL knows");
    default: return Kind::real;
  }
}

GDALDataType bufferType(Kind k) {
  switch (k) {
    case Kind::float32: return GDT_Float32;
    case Kind::real: return GDT_Float64;
    case Kind::complex32: return GDT_CFloat32;
    case Kind::complex64: return GDT_CFloat64;
  }
  return GDT_Float64;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One value of the buffer as a phase; `invalid` counts what became NaN.
// Complex values give their argument: atan2 in double of the components as
// read (GDAL reads CInt16 and CInt32 as complex64), rounded once to float32.
// That is the correctly rounded float32 argument on every machine; atan2f is
// not (vector libraries, NumPy's float32 angle() on AVX-512 among them,
// differ from libm's in the last bit).
struct Converter {
  Kind kind;
  bool hasNodata;
  double nodata;
  float nodata32;
  std::int64_t invalid = 0;

  float phase(const unsigned char* p, float* magnitude) {
    switch (kind) {
      case Kind::float32: {
        float v;
        std::memcpy(&v, p, 4);
        if (hasNodata && v == nodata32) {
          ++invalid;
          return kNaN;
        }
        return v;
      }
      case Kind::real: {
        double v;
        std::memcpy(&v, p, 8);
        if (hasNodata && v == nodata) {
          ++invalid;
          return kNaN;
        }
        return static_cast<float>(v);
      }
      case Kind::complex32: {
        float z[2];
        std::memcpy(z, p, 8);
        if (magnitude) *magnitude = std::hypot(z[0], z[1]);
        // GDAL's rule for complex nodata: the real part is compared.
        if ((hasNodata && z[0] == nodata32) || (z[0] == 0 && z[1] == 0)) {
          ++invalid;
          return kNaN;
        }
        return static_cast<float>(std::atan2(double{z[1]}, double{z[0]}));
      }
      case Kind::complex64: {
        double z[2];
        std::memcpy(z, p, 16);
        if (magnitude) *magnitude = static_cast<float>(std::hypot(z[0], z[1]));
        if ((hasNodata && z[0] == nodata) || (z[0] == 0 && z[1] == 0)) {
          ++invalid;
          return kNaN;
        }
        return static_cast<float>(std::atan2(z[1], z[0]));
      }
    }
    return kNaN;
  }
};

// Windows of about a mebipixel of whole rows, or, in a tiled file, of a
// row of whole tiles (up to four), so that no block is decoded twice.
constexpr std::int64_t kWindowPixels = std::int64_t{1} << 20;

void readValues(GDALRasterBand& band, Converter& convert, PhaseMap& map, std::vector<float>* magnitudes) {
  const std::int64_t rows = map.rows, cols = map.cols;
  int blockWidth = 0, blockHeight = 0;
  band.GetBlockSize(&blockWidth, &blockHeight);
  const std::int64_t bw = std::max(1, blockWidth), bh = std::max(1, blockHeight);
  std::int64_t winRows = 0, winCols = 0;
  if (bw < cols && bh > 1) {
    winRows = std::min(rows, bh);
    winCols = std::min(cols, std::max(bw, 4 * kWindowPixels / winRows / bw * bw));
  } else {
    winCols = std::min(cols, kWindowPixels);
    winRows = std::max<std::int64_t>(1, std::min(rows, kWindowPixels / winCols));
    if (bh > winRows && bh * winCols <= 4 * kWindowPixels) winRows = std::min(bh, rows);  // whole strips
  }
  const GDALDataType type = bufferType(convert.kind);
  const std::size_t bytes = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(static_cast<std::size_t>(winRows * winCols) * bytes);
  } catch (const std::bad_alloc&) {
    throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  }
  for (std::int64_t r0 = 0; r0 < rows; r0 += winRows) {
    const std::int64_t h = std::min(winRows, rows - r0);
    for (std::int64_t c0 = 0; c0 < cols; c0 += winCols) {
      const std::int64_t w = std::min(winCols, cols - c0);
      if (band.RasterIO(GF_Read, static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(w),
                        static_cast<int>(h), buffer.data(), static_cast<int>(w), static_cast<int>(h), type, 0, 0,
                        nullptr) != CE_None) {
        throw gdalError("cannot read its data");
      }
      for (std::int64_t i = 0; i < h; ++i) {
        for (std::int64_t j = 0; j < w; ++j) {
          const auto at = static_cast<std::size_t>((r0 + i) + rows * (c0 + j));
          map.values[at] = convert.phase(buffer.data() + static_cast<std::size_t>(i * w + j) * bytes,
                                         magnitudes ? &(*magnitudes)[at] : nullptr);
        }
      }
    }
  }
}

std::string countText(std::int64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::shared_ptr<const OGRSpatialReference> cloned(const OGRSpatialReference* srs) {
  if (srs == nullptr) return nullptr;
  return std::shared_ptr<const OGRSpatialReference>(srs->Clone(), [](const OGRSpatialReference* s) {
    OGRSpatialReference::DestroySpatialReference(const_cast<OGRSpatialReference*>(s));
  });
}

// What places the raster and what describes it; not what describes its
// storage (IMAGE_STRUCTURE, the subdatasets, a format's own header domain).
std::shared_ptr<RasterOrigin> originOf(GDALDataset& ds, GDALRasterBand& band) {
  auto origin = std::make_shared<RasterOrigin>();
  origin->srs = cloned(ds.GetSpatialRef());
  origin->hasTransform = ds.GetGeoTransform(origin->transform) == CE_None;
  if (ds.GetGCPCount() > 0) {
    const GDAL_GCP* gcps = ds.GetGCPs();
    for (int i = 0; i < ds.GetGCPCount(); ++i) {
      origin->gcps.push_back({gcps[i].pszId ? gcps[i].pszId : "", gcps[i].pszInfo ? gcps[i].pszInfo : "",
                              gcps[i].dfGCPPixel, gcps[i].dfGCPLine, gcps[i].dfGCPX, gcps[i].dfGCPY,
                              gcps[i].dfGCPZ});
    }
    origin->gcpSrs = cloned(ds.GetGCPSpatialRef());
  }
  for (const char* domain : {"", "RPC", "GEOLOCATION", "IMAGERY", "xml:XMP"}) {
    std::vector<std::string> items = listOf(ds.GetMetadata(domain));
    if (!items.empty()) origin->metadata.emplace_back(domain, std::move(items));
  }
  origin->bandMetadata = listOf(band.GetMetadata());
  char** files = ds.GetFileList();
  origin->files = listOf(files);
  CSLDestroy(files);
  origin->bandDescription = band.GetDescription();
  origin->storage.driver = ds.GetDriver()->GetDescription();
  band.GetBlockSize(&origin->storage.blockCols, &origin->storage.blockRows);
  const char* compression = ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
  const char* predictor = ds.GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE");
  origin->storage.compression = compression ? compression : "";
  origin->storage.predictor = predictor ? predictor : "";
  gdalErrors = {};  // a missing item is no failure
  return origin;
}

}  // namespace

PhaseMap readRaster(files::InputFile& file, const ReadOptions& options) {
  startGdal();
  // No folder listings of GDAL's own while it reads: the files beside the
  // input are the ones the program shows it.
  struct NoListings {
    NoListings() { CPLSetThreadLocalConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR"); }
    ~NoListings() { CPLSetThreadLocalConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", nullptr); }
  } noListings;
  Dataset ds = openRaster(file.path(), options);
  GDALRasterBand& band = chosenBand(*ds, options);
  const GDALDataType type = band.GetRasterDataType();
  const Kind kind = kindOf(type);
  const bool complex = kind == Kind::complex32 || kind == Kind::complex64;
  const bool integers = kind == Kind::real && type != GDT_Float64;
  if (options.mask ? complex || (integers && GDALGetDataTypeSizeBytes(type) > 4) : integers) {
    throw FileError("wrong data type (" + typeInWords(type) + "); float32 or float64 is expected" +
                    (options.mask ? " for a mask, or 8, 16 or 32-bit integers" : " (8, 16 or 32-bit integers for a mask)") +
                    (complex || options.mask ? "" : ", or complex values"));
  }
  int hasScale = 0, hasOffset = 0;
  const double scale = band.GetScale(&hasScale), offset = band.GetOffset(&hasOffset);
  if ((hasScale && scale != 1) || (hasOffset && offset != 0)) {
    throw FileError("its values are stored scaled (scale " + std::string(CPLSPrintf("%.17g", scale)) + ", offset " +
                    CPLSPrintf("%.17g", offset) + "); unscale them first, as gdal_translate -unscale -ot Float32 does");
  }
  const std::int64_t rows = ds->GetRasterYSize(), cols = ds->GetRasterXSize();
  checkShape(rows, cols);
  checkRawLayout(*ds, band.GetBand() - 1, rows, cols);
  if (EQUAL(ds->GetDriver()->GetDescription(), "GTiff")) checkTiffBlocks(*ds, band, file.size(), rows, cols);
  if (EQUAL(ds->GetDriver()->GetDescription(), "netCDF")) checkClassicNetcdf(file, *ds, band, rows, cols);
  gdalErrors = {};

  int hasNodata = 0;
  const double nodata = band.GetNoDataValue(&hasNodata);
  // A mask's values count as they are: its nodata value (often 0) says
  // nothing of the map.
  Converter convert{kind, hasNodata != 0 && !std::isnan(nodata) && !options.mask, nodata, static_cast<float>(nodata)};
  std::shared_ptr<RasterOrigin> origin = originOf(*ds, band);

  PhaseMap map;
  map.values = allocateValues(rows, cols, 1, options);
  map.rows = rows;
  map.cols = cols;
  if (complex && options.keepMagnitudes) {
    try {
      origin->magnitudes.resize(map.values.size());
    } catch (const std::bad_alloc&) {
      throw FileError(errorMessage(UnwrapErrc::outOfMemory));
    }
  }
  readValues(band, convert, map, origin->magnitudes.empty() ? nullptr : &origin->magnitudes);

  std::vector<std::string> notes;
  if (ds->GetRasterCount() > 1) notes.push_back("band " + std::to_string(band.GetBand()) + " of " + std::to_string(ds->GetRasterCount()));
  if (complex) notes.push_back("the phase of its complex values (" + typeName(type) + ")");
  if (convert.invalid > 0) {
    notes.push_back(countText(convert.invalid, "pixel") + (complex ? " of zero magnitude or nodata" : " of nodata") +
                    " made invalid (NaN)");
  }
  map.note = joined(notes);
  map.origin = std::move(origin);
  return map;
}

}  // namespace keltrix::formats::raster
