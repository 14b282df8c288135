// Reading a raster through GDAL. GDAL opens files by name, so the program's
// rules are kept around it: the input is first opened as a regular file by
// the program, GDAL is shown only the files beside it that are regular files,
// and a header that describes more data than its file holds is refused
// before anything is read. A band is read as the map: real values as they
// are, complex values as their argument; a pixel its mask band (GDAL's own
// answer to "is this pixel valid": its nodata value, a mask in the file or
// in a .msk beside it, an alpha band) says is not valid, and a complex
// zero, as NaN.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include <keltrix/phase_unwrap.h>

#include "files/paths.h"
#include "formats/array_shape.h"
#include "formats/mask_values.h"
#include "formats/nifti/nifti_pair.h"
#include "formats/phase_range.h"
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

// Why GDAL does not read a raster whose format needs a header beside it:
// the header is missing, or (for .img) it is a NIfTI pair's.
void explainUnread(const std::string& path, const HeadersBeside& headers) {
  const std::string extension = files::extensionOf(path);
  const std::string stem = path.substr(0, path.size() - extension.size() - (extension.empty() ? 0 : 1));
  if (extension == "img" && isPairHeader(stem + ".hdr")) throw FileError(niftiPairAdvice(path));
  if (headers.names.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < headers.names.size(); ++i) {
    const std::string name = headers.names[i].starts_with('+') ? path + std::string(headers.names[i].substr(1))
                                                               : stem + std::string(headers.names[i]);
    struct stat st;
    if (stat(name.c_str(), &st) == 0) return;  // there: GDAL's own words say what is wrong
    list += std::string(i == 0 ? "" : i + 1 == headers.names.size() ? " or " : ", ") + files::baseOf(name);
  }
  throw FileError("its header beside it (" + list + ") is missing" +
                  (headers.certain ? std::string("; ") + std::string(headers.needs) : ", or it is not a raster GDAL reads"));
}

Dataset openRaster(const std::string& path, const ReadOptions& options, const HeadersBeside& headers) {
  const std::string name = absolute(path);
  if (name.rfind("/vsi", 0) == 0) throw FileError("names one of GDAL's virtual file systems, not a file");
  const CPLStringList siblings = siblingsOf(name);
  const CPLStringList drivers = inputDrivers();
  Dataset ds(GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                               drivers.List(), nullptr, siblings.List()));
  if (!ds) {
    const FileError gdal = gdalError("not a raster GDAL reads");
    explainUnread(name, headers);
    throw gdal;
  }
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
      throw FileError("holds " + std::to_string(count) + (count == 1 ? " variable (" : " variables (") + joined(names) + ")" +
                      (options.mask ? std::string("; a ") + options.maskName() + " must hold one (--var names the input's)" : std::string("; choose one with --var NAME")));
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
                    (options.mask ? std::string("; a ") + options.maskName() + " must hold one (--band chooses the input's)" : std::string("; choose one with --band N")));
  }
  return *ds.GetRasterBand(options.band == 0 ? 1 : options.band);
}

// How a band's values become phases: in the buffer type GDAL reads them
// into, which holds each exactly.
enum class Kind { float32, real, int64, uint64, complex32, complex64 };

Kind kindOf(GDALDataType t) {
  switch (t) {
    case GDT_Float32: return Kind::float32;
    case GDT_Int64: return Kind::int64;
    case GDT_UInt64: return Kind::uint64;
    case GDT_CInt16: case GDT_CInt32: case GDT_CFloat32: return Kind::complex32;
    case GDT_CFloat64: return Kind::complex64;
    case GDT_Unknown: case GDT_TypeCount: throw FileError("its band has no data type GDAL knows");
    default: return Kind::real;  // integers of up to 32 bits and Float64, exact in double
  }
}

GDALDataType bufferType(Kind k) {
  switch (k) {
    case Kind::float32: return GDT_Float32;
    case Kind::real: return GDT_Float64;
    case Kind::int64: return GDT_Int64;
    case Kind::uint64: return GDT_UInt64;
    case Kind::complex32: return GDT_CFloat32;
    case Kind::complex64: return GDT_CFloat64;
  }
  return GDT_Float64;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <typename T>
T loaded(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One value of the buffer as a phase, or of a mask as 1 or 0, tested in
// its own type. Complex values give their argument: atan2 in double of the
// components as read (GDAL reads CInt16 and CInt32 as complex64), rounded
// once to float32. That is the correctly rounded float32 argument on every
// machine; atan2f is not (vector libraries, NumPy's float32 angle() on
// AVX-512 among them, differ from libm's in the last bit). `zero` is set
// for a complex value of zero magnitude.
// A real value goes through `range` when one is given.
struct Converter {
  Kind kind;
  bool mask;
  const PhaseRange* range = nullptr;

  template <typename T>
  float real(T v) const {
    if (mask) return maskValue(v);
    if constexpr (std::is_same_v<T, float>) {
      return range ? range->phaseOf(v) : v;
    } else if constexpr (std::is_same_v<T, double>) {
      return range ? range->phaseOf(v) : static_cast<float>(v);
    } else {
      return range ? range->phaseOf(static_cast<double>(v)) : static_cast<float>(v);
    }
  }

  float phase(const unsigned char* p, float* magnitude, bool& zero) const {
    switch (kind) {
      case Kind::float32: return real(loaded<float>(p));
      case Kind::real: return real(loaded<double>(p));
      case Kind::int64: return real(loaded<std::int64_t>(p));
      case Kind::uint64: return real(loaded<std::uint64_t>(p));
      case Kind::complex32: {
        float z[2];
        std::memcpy(z, p, 8);
        if (magnitude) *magnitude = std::hypot(z[0], z[1]);
        zero = z[0] == 0 && z[1] == 0;
        return static_cast<float>(std::atan2(double{z[1]}, double{z[0]}));
      }
      case Kind::complex64: {
        double z[2];
        std::memcpy(z, p, 16);
        if (magnitude) *magnitude = static_cast<float>(std::hypot(z[0], z[1]));
        zero = z[0] == 0 && z[1] == 0;
        return static_cast<float>(std::atan2(z[1], z[0]));
      }
    }
    return kNaN;
  }
};

// The band's mask band, when GDAL says some pixels may be invalid, and in
// words why a pixel it marks is.
struct Validity {
  GDALRasterBand* band = nullptr;  // null: every pixel is valid
  std::string why;
  std::int64_t invalid = 0;
  std::int64_t zeros = 0;  // complex values of zero magnitude
};

// Windows of about a mebipixel of whole rows, or, in a tiled file, of a
// row of whole tiles (up to four), so that no block is decoded twice.
constexpr std::int64_t kWindowPixels = std::int64_t{1} << 20;

void readValues(GDALRasterBand& band, const Converter& convert, Validity& validity, PhaseMap& map,
                std::vector<float>* magnitudes) {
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
  std::vector<unsigned char> buffer, valid;
  try {
    buffer.resize(static_cast<std::size_t>(winRows * winCols) * bytes);
    if (validity.band) valid.resize(static_cast<std::size_t>(winRows * winCols));
  } catch (const std::bad_alloc&) {
    throw FileError(errorMessage(UnwrapErrc::outOfMemory));
  }
  for (std::int64_t r0 = 0; r0 < rows; r0 += winRows) {
    const std::int64_t h = std::min(winRows, rows - r0);
    for (std::int64_t c0 = 0; c0 < cols; c0 += winCols) {
      const std::int64_t w = std::min(winCols, cols - c0);
      // The mask first: a nodata mask reads the band's blocks, which the
      // values then find in GDAL's cache.
      if (validity.band &&
          validity.band->RasterIO(GF_Read, static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(w),
                                  static_cast<int>(h), valid.data(), static_cast<int>(w), static_cast<int>(h),
                                  GDT_Byte, 0, 0, nullptr) != CE_None) {
        throw gdalError("cannot read its mask band");
      }
      if (band.RasterIO(GF_Read, static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(w),
                        static_cast<int>(h), buffer.data(), static_cast<int>(w), static_cast<int>(h), type, 0, 0,
                        nullptr) != CE_None) {
        throw gdalError("cannot read its data");
      }
      for (std::int64_t i = 0; i < h; ++i) {
        for (std::int64_t j = 0; j < w; ++j) {
          const auto at = static_cast<std::size_t>((r0 + i) + rows * (c0 + j));
          const auto k = static_cast<std::size_t>(i * w + j);
          bool zero = false;
          float v = convert.phase(buffer.data() + k * bytes, magnitudes ? &(*magnitudes)[at] : nullptr, zero);
          if (validity.band && valid[k] == 0) {
            ++validity.invalid;
            v = kNaN;
          } else if (zero) {
            ++validity.zeros;
            v = kNaN;
          }
          map.values[at] = v;
        }
      }
    }
  }
}

// A TIFF whose strip byte counts libtiff found short of its image (or
// beyond its file), and guessed: the guesses read whatever lies there.
void refuseGuesses(const std::string& whose) {
  if (gdalErrors.guessed.empty()) return;
  throw FileError(whose + "truncated: the TIFF's strip byte counts hold less than its image (libtiff: " +
                  gdalErrors.guessed + ")");
}

// The band's mask band as GDAL gives it. Its files are checked as the
// input's are: a .msk beside the input (a regular file, siblingsOf saw to
// that) no larger than a mask of the raster can be, and a TIFF mask's
// blocks inside its file.
Validity validityOf(GDALDataset& ds, GDALRasterBand& band, const files::InputFile& file, std::int64_t rows,
                    std::int64_t cols) {
  Validity v;
  const int flags = band.GetMaskFlags();
  GDALRasterBand* mask = (flags & GMF_ALL_VALID) ? nullptr : band.GetMaskBand();
  const std::string guessed = gdalErrors.guessed, words = gdalErrors.message;
  gdalErrors = {};
  gdalErrors.guessed = guessed;
  // A .msk beside it that GDAL does not take for its mask (not a TIFF, of
  // another size) would leave the pixels it masks as valid, unsaid.
  if (flags & (GMF_ALL_VALID | GMF_NODATA | GMF_ALPHA)) {
    for (const char* suffix : {".msk", ".MSK"}) {
      const std::string msk = std::string(ds.GetDescription()) + suffix;
      struct stat st;
      if (stat(msk.c_str(), &st) == 0) {
        throw FileError("the file beside it " + files::baseOf(msk) + " is no mask GDAL reads for it" +
                        (words.empty() ? "" : " (GDAL: " + words + ")"));
      }
    }
  }
  if (mask == nullptr) return v;
  v.band = mask;
  if (flags & GMF_NODATA) {
    v.why = "nodata";
    return v;
  }
  if (flags & GMF_ALPHA) {
    v.why = "transparent in its alpha band";
    return v;
  }
  v.why = "masked by its internal mask";
  GDALDataset* owner = mask->GetDataset();
  if (owner == nullptr || owner->GetDriver() == nullptr) return v;
  const std::string name = owner->GetDescription();
  std::uint64_t bytes = file.size();
  std::string whose = "its internal mask";
  if (owner != &ds && name != ds.GetDescription()) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw FileError("the file beside it " + files::baseOf(name) + " is not a regular file, and GDAL would read it");
    }
    bytes = static_cast<std::uint64_t>(st.st_size);
    // A byte per pixel and band, uncompressed, and room for the TIFF's tags.
    const std::uint64_t most = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) *
                                   static_cast<std::uint64_t>(std::max(1, owner->GetRasterCount())) +
                               (std::uint64_t{16} << 20);
    if (bytes > most) {
      throw FileError("the file beside it " + files::baseOf(name) + " holds " + files::bytesInWords(bytes) +
                      ", more than a mask of " + shapeText(std::vector{rows, cols}) + " can need");
    }
    whose = files::baseOf(name);
    v.why = "masked by " + whose;
  }
  if (mask->GetXSize() != cols || mask->GetYSize() != rows) {
    throw FileError((whose == files::baseOf(name) ? "the file beside it " + whose : whose) +
                    " is no mask GDAL reads for it: it is " +
                    shapeText(std::vector<std::int64_t>{mask->GetYSize(), mask->GetXSize()}) + ", the raster " +
                    shapeText(std::vector{rows, cols}));
  }
  if (EQUAL(owner->GetDriver()->GetDescription(), "GTiff")) {
    try {
      checkTiffBlocks(*owner, *mask, bytes, rows, cols);
    } catch (const FileError& e) {
      throw FileError(whose + " is " + e.what());
    }
  }
  return v;
}

// Dataset metadata that describes the input's bands (ENVI's Band_N, netCDF's
// extra dimensions): an output of its own bands does not keep it. The
// band's own metadata and description, which say what it is, are kept.
bool describesBands(const std::string& item) {
  const std::string key = item.substr(0, item.find('='));
  if (key.rfind("Band_", 0) == 0 && key.size() > 5 && key.find_first_not_of("0123456789", 5) == std::string::npos) {
    return true;
  }
  return key == "NETCDF_DIM_EXTRA" ||
         (key.rfind("NETCDF_DIM_", 0) == 0 && (key.ends_with("_DEF") || key.ends_with("_VALUES")));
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
    if (*domain == '\0') std::erase_if(items, describesBands);
    if (!items.empty()) origin->metadata.emplace_back(domain, std::move(items));
  }
  origin->bandMetadata = listOf(band.GetMetadata());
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

PhaseMap readRaster(files::InputFile& file, const ReadOptions& options, const HeadersBeside& headers) {
  startGdal();
  // No folder listings of GDAL's own while it reads: the files beside the
  // input are the ones the program shows it.
  struct NoListings {
    NoListings() { CPLSetThreadLocalConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR"); }
    ~NoListings() { CPLSetThreadLocalConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", nullptr); }
  } noListings;
  Dataset ds = openRaster(file.path(), options, headers);
  GDALRasterBand& band = chosenBand(*ds, options);
  const GDALDataType type = band.GetRasterDataType();
  const Kind kind = kindOf(type);
  const bool complex = kind == Kind::complex32 || kind == Kind::complex64;
  if (options.mask && complex) {
    throw FileError("wrong data type (" + typeInWords(type) + ") for a " + options.maskName() +
                    ": booleans, integers or floats are expected");
  }
  const PhaseRange* range = options.mask || !options.phaseRange ? nullptr : &*options.phaseRange;
  if (range && complex) throw rangeNotForComplex();
  int hasScale = 0, hasOffset = 0;
  const double scale = band.GetScale(&hasScale), offset = band.GetOffset(&hasOffset);
  if ((hasScale && scale != 1) || (hasOffset && offset != 0)) {
    throw FileError("its values are stored scaled (scale " + std::string(CPLSPrintf("%.17g", scale)) + ", offset " +
                    CPLSPrintf("%.17g", offset) + "); unscale them first, as gdal_translate -unscale -ot Float32 does");
  }
  const std::int64_t rows = ds->GetRasterYSize(), cols = ds->GetRasterXSize();
  checkShape(rows, cols);
  refuseGuesses("");
  checkRawLayout(*ds, band.GetBand() - 1, rows, cols);
  if (EQUAL(ds->GetDriver()->GetDescription(), "GTiff")) checkTiffBlocks(*ds, band, file.size(), rows, cols);
  if (EQUAL(ds->GetDriver()->GetDescription(), "netCDF")) checkClassicNetcdf(file, *ds, band, rows, cols);
  gdalErrors = {};

  // A mask's values count as they are: its own nodata value (often 0) and
  // mask band say nothing of the map.
  Validity validity = options.mask ? Validity{} : validityOf(*ds, band, file, rows, cols);
  refuseGuesses("its mask: ");
  const Converter convert{kind, options.mask && !options.quality, range};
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
  readValues(band, convert, validity, map, origin->magnitudes.empty() ? nullptr : &origin->magnitudes);

  std::vector<std::string> notes;
  if (ds->GetRasterCount() > 1) notes.push_back("band " + std::to_string(band.GetBand()) + " of " + std::to_string(ds->GetRasterCount()));
  if (complex) notes.push_back("the phase of its complex values (" + typeName(type) + ")");
  if (!complex && !GDALDataTypeIsFloating(type) && !options.mask && !range) {
    notes.push_back("its " + typeName(type) + " values taken as radians; --phase-range LO,HI maps a scanner's units");
  }
  if (validity.invalid > 0) map.invalid.push_back({validity.why, validity.invalid});
  if (validity.zeros > 0) map.invalid.push_back({"of zero magnitude", validity.zeros});
  map.note = joined(notes);
  // The files GDAL read it from (its data, its header, sidecars): no output
  // may replace them.
  char** files = ds->GetFileList();
  map.filesRead = listOf(files);
  CSLDestroy(files);
  map.origin = std::move(origin);
  return map;
}

}  // namespace keltrix::formats::raster
