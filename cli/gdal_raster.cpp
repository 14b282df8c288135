// Rasters through GDAL. GDAL opens files by name, so the program's rules
// are kept around it: the input is first opened as a regular file by the
// program, GDAL is shown only the files beside it that are regular files
// (a FIFO or a device among them is refused), and a header that describes
// more data than its file holds is refused before anything is read. The
// output is written by GDAL's create-copy into the pending file beside the
// target, its companions (a header, a .aux.xml) beside it under the same
// hidden stem, and all are put in place together.
#include "gdal_raster.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "array_shape.h"
#include <keltrix/phase_unwrap.h>
#include "safe_file.h"

namespace keltrix::cli {

namespace {

// ---- GDAL's session: quiet, with its errors kept ----

struct GdalErrors {
  bool failed = false;
  std::string message;  // the first failure's
};
thread_local GdalErrors gdalErrors;

void CPL_STDCALL keepError(CPLErr level, CPLErrorNum, const char* message) {
  if (level < CE_Failure || gdalErrors.failed) return;
  gdalErrors.failed = true;
  gdalErrors.message = message ? message : "";
}

// GDAL's block cache holds blocks of the input while it is read and of the
// output while it is written; the map itself is held by the program.
constexpr GIntBig kCacheBytes = GIntBig{16} << 20;

void startGdal() {
  static const bool started = [] {
    CPLSetErrorHandler(keepError);
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) GDALSetCacheMax64(kCacheBytes);
    GDALAllRegister();
    return true;
  }();
  (void)started;
  gdalErrors = {};
}

// `what`, with GDAL's words when it gave any.
FileError gdalError(const std::string& what) {
  std::string message = gdalErrors.message;
  // GDAL names the file, which the program names already.
  while (!message.empty() && (message.back() == '\n' || message.back() == '.')) message.pop_back();
  return FileError(message.empty() ? what : what + " (GDAL: " + message + ")");
}

// Drivers that open other files or the network by what a file says, or
// memory by what its name says: never for inputs.
bool refusedForInput(const char* driver) {
  static const char* const refused[] = {
      "VRT",     "Derived", "GTI",      "MEM",    "WMS",     "WMTS",     "WCS",  "HTTP",   "DAAS",
      "EEDA",    "EEDAI",   "OGCAPI",   "PLMOSAIC", "PLSCENES", "STACIT", "STACTA", "NGW", "ESRIC",
      "PostGISRaster", "Rasterlite", "JPIPKAK", "GNMFile", "GNMDatabase", "TileDB", "Zarr"};
  for (const char* r : refused) {
    if (EQUAL(driver, r)) return true;
  }
  return false;
}

CPLStringList inputDrivers() {
  CPLStringList names;
  GDALDriverManager* manager = GetGDALDriverManager();
  for (int i = 0; i < manager->GetDriverCount(); ++i) {
    GDALDriver* d = manager->GetDriver(i);
    if (d->GetMetadataItem(GDAL_DCAP_RASTER) == nullptr || refusedForInput(d->GetDescription())) continue;
    names.AddString(d->GetDescription());
  }
  return names;
}

struct DatasetClose {
  void operator()(GDALDataset* d) const noexcept { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetClose>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) throw FileError("cannot open it: " + reasonOf(errno));
  return std::string(here) + "/" + path;
}

// Names beside the input that GDAL may read with it: its name or stem
// followed by "." or "_" (in.hdr, in.int.rsc, in.tif.aux.xml, in_RPC.TXT).
bool companionOf(const std::string& name, const std::string& base) {
  const std::string n = lower(name), b = lower(base);
  const auto dot = b.find_last_of('.');
  for (const std::string& stem : {b, dot == std::string::npos ? b : b.substr(0, dot)}) {
    if (n.size() > stem.size() && n.compare(0, stem.size(), stem) == 0 &&
        (n[stem.size()] == '.' || n[stem.size()] == '_')) {
      return true;
    }
  }
  return false;
}

// Headers and sidecars that GDAL reads whole: larger ones are refused.
constexpr std::uint64_t kLargestSidecar = std::uint64_t{64} << 20;

bool readWhole(const std::string& name) {
  const std::string n = lower(name);
  for (const char* end : {".hdr", ".rsc", ".xml", ".aux", ".prj", ".tfw", ".wld", ".txt", ".imd", ".rpb"}) {
    if (n.size() >= std::strlen(end) && n.compare(n.size() - std::strlen(end), std::string::npos, end) == 0) {
      return true;
    }
  }
  return false;
}

// The names in a folder, but "." and "..".
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, closedir);
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// The files beside the input that GDAL is shown: regular files only.
CPLStringList siblingsOf(const std::string& path) {
  CPLStringList names;
  const std::string folder = folderOf(path), base = baseOf(path);
  for (const std::string& name : namesIn(folder)) {
    if (name == base) {
      names.AddString(name.c_str());
      continue;
    }
    if (!companionOf(name, base)) continue;
    struct stat st;
    const std::string full = folder + "/" + name;
    if (stat(full.c_str(), &st) != 0) continue;  // a dangling link names nothing
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      throw FileError("the file beside it " + name + " is " +
                      (S_ISFIFO(st.st_mode) ? std::string("a FIFO (named pipe)")
                                            : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                                         : "not a regular file") +
                      ", not a regular file, and GDAL would read it");
    }
    if (readWhole(name) && static_cast<std::uint64_t>(st.st_size) > kLargestSidecar) {
      throw FileError("the file beside it " + name + " holds " + bytesInWords(static_cast<std::uint64_t>(st.st_size)) +
                      ", too much for a header");
    }
    names.AddString(name.c_str());
  }
  return names;
}

std::string typeName(GDALDataType t) { return GDALGetDataTypeName(t) ? GDALGetDataTypeName(t) : "unknown"; }

std::string typeInWords(GDALDataType t) {
  if (GDALDataTypeIsFloating(t) || GDALDataTypeIsComplex(t)) return typeName(t);
  return std::to_string(GDALGetDataTypeSizeBits(t)) + "-bit " + (GDALDataTypeIsSigned(t) ? "signed" : "unsigned") +
         " integers";
}

std::string shapeText(std::int64_t rows, std::int64_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

std::uint64_t fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw FileError("its data file " + baseOf(path) + " is not a regular file");
  }
  return static_cast<std::uint64_t>(st.st_size);
}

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
    const std::string where = layout.osRawFilename == ds.GetDescription() ? "the file" : baseOf(layout.osRawFilename);
    throw FileError("truncated: its header describes " + shapeText(rows, cols) + " " + typeName(layout.eDataType) +
                    " values ending at byte " +
                    (needed > static_cast<Wide>(std::numeric_limits<std::uint64_t>::max())
                         ? std::string("beyond 2^64")
                         : std::to_string(static_cast<std::uint64_t>(needed))) +
                    ", but " + where + " holds " + bytesInWords(size));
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
                        std::to_string(across * down) + " lies beyond the end of the file (" + bytesInWords(fileBytes) +
                        ")");
      }
      total += s;
    }
  }
  const char* compression = ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
  const auto rawBytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) *
                        static_cast<std::uint64_t>(GDALGetDataTypeSizeBytes(band.GetRasterDataType()));
  if (compression == nullptr && total < rawBytes) {
    throw FileError("truncated: the image needs " + bytesInWords(rawBytes) + " of data, but its strips hold " +
                    bytesInWords(total));
  }
}

// A classic netCDF file stores its variables' values as they are, and the
// netCDF library reads what is missing as zeros: a file smaller than the
// band's values is refused. (A file short of a few values past its header's
// size is not found so.)
void checkClassicNetcdf(const InputFile& file, GDALDataset& ds, GDALRasterBand& band, std::int64_t rows,
                        std::int64_t cols) {
  unsigned char magic[4] = {};
  if (file.size() < 4) return;
  file.readAt(0, magic, 4);
  if (std::memcmp(magic, "CDF", 3) != 0 || (magic[3] != 1 && magic[3] != 2 && magic[3] != 5)) return;
  const auto needed = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) *
                      static_cast<std::uint64_t>(ds.GetRasterCount()) *
                      static_cast<std::uint64_t>(GDALGetDataTypeSizeBytes(band.GetRasterDataType()));
  if (file.size() < needed) {
    throw FileError("truncated: its variable holds " + shapeText(rows, cols) + " x " +
                    std::to_string(ds.GetRasterCount()) + " " + typeName(band.GetRasterDataType()) + " values (" +
                    bytesInWords(needed) + "), but the file holds " + bytesInWords(file.size()));
  }
}

std::vector<std::string> listOf(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p && *p; ++p) out.emplace_back(*p);
  return out;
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
  gdalErrors = {};  // a missing item is no failure
  return origin;
}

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

}  // namespace

PhaseMap readRaster(InputFile& file, const ReadOptions& options) {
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
  map.values = allocateValues(rows, cols);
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

// ---- writing ----

std::string rasterDriverForOutput(const std::string& extension) {
  const std::string e = lower(extension);
  if (e == "tif" || e == "tiff") return "GTiff";
  if (e == "envi") return "ENVI";
  if (e == "bil") return "EHdr";
  if (e == "nc") return "netCDF";
  if (e == "unw") return "ROI_PAC";
  return "";
}

namespace {

// The companions each driver may write beside its file, as suffixes of the
// pending stem (".hdr" replaces the extension, ".EXT.aux.xml" follows it).
std::vector<std::string> companionsOf(const std::string& driver, const std::string& extension) {
  std::vector<std::string> out = {"." + extension + ".aux.xml"};
  if (driver == "ENVI" || driver == "EHdr") {
    out.push_back(".hdr");
    out.push_back(".prj");
    out.push_back(".stx");
  }
  if (driver == "ROI_PAC") out.push_back("." + extension + ".rsc");
  return out;
}

// Files under the pending stem that GDAL wrote and no list foresaw.
std::vector<std::string> writtenUnder(const std::string& stem) {
  std::vector<std::string> suffixes;
  const std::string prefix = baseOf(stem);
  for (const std::string& name : namesIn(folderOf(stem))) {
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      suffixes.push_back(name.substr(prefix.size()));
    }
  }
  return suffixes;
}

std::vector<GDAL_GCP> gcpsOf(const RasterOrigin& o) {
  std::vector<GDAL_GCP> gcps(o.gcps.size());
  for (std::size_t i = 0; i < o.gcps.size(); ++i) {
    gcps[i].pszId = const_cast<char*>(o.gcps[i].id.c_str());
    gcps[i].pszInfo = const_cast<char*>(o.gcps[i].info.c_str());
    gcps[i].dfGCPPixel = o.gcps[i].pixel;
    gcps[i].dfGCPLine = o.gcps[i].line;
    gcps[i].dfGCPX = o.gcps[i].x;
    gcps[i].dfGCPY = o.gcps[i].y;
    gcps[i].dfGCPZ = o.gcps[i].z;
  }
  return gcps;
}

CPLStringList stringList(const std::vector<std::string>& items) {
  CPLStringList list;
  for (const std::string& s : items) list.AddString(s.c_str());
  return list;
}

// A band over float32 values held by the program, column by column.
void addBand(GDALDataset& ds, const float* values, std::int64_t rows) {
  char pointer[64] = {};
  CPLPrintPointer(pointer, const_cast<float*>(values), sizeof pointer - 1);
  CPLStringList options;
  options.SetNameValue("DATAPOINTER", pointer);
  options.SetNameValue("PIXELOFFSET", CPLSPrintf("%lld", static_cast<long long>(rows) * 4));
  options.SetNameValue("LINEOFFSET", "4");
  if (ds.AddBand(GDT_Float32, options.List()) != CE_None) throw gdalError("cannot write it");
  ds.GetRasterBand(ds.GetRasterCount())->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
}

struct Progress {
  PendingFile* out;
  std::uint64_t bytes;
  bool reserved = false;
  std::string failure;
};

// At GDAL's first word of progress its file exists: the room for the
// values is reserved in it, so that a full disk is found, and named, at
// once.
int CPL_STDCALL onProgress(double, const char*, void* data) {
  auto* p = static_cast<Progress*>(data);
  if (p->reserved) return TRUE;
  p->reserved = true;
  struct stat mine, named;
  if (fstat(p->out->fd(), &mine) != 0 || stat(p->out->path().c_str(), &named) != 0 || mine.st_ino != named.st_ino) {
    return TRUE;
  }
  try {
    p->out->reserve(p->bytes);
  } catch (const FileError& e) {
    p->failure = e.what();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void checkRasterCompanions(const PendingFile& out, const std::vector<std::string>& files, const std::string& whose) {
  const std::string extension = out.target().substr(std::min(out.target().size(), out.targetStem().size() + 1));
  for (const std::string& suffix : companionsOf(rasterDriverForOutput(extension), extension)) {
    const std::string name = out.targetStem() + suffix;
    struct stat mine;
    if (stat(name.c_str(), &mine) != 0) continue;
    for (const std::string& f : files) {
      struct stat theirs;
      if (stat(f.c_str(), &theirs) == 0 && theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino) {
        throw FileError("it would replace " + baseOf(name) + ", a file of " + whose + "; the inputs are never overwritten");
      }
    }
  }
}

void checkRasterWritable(const std::string& path, const PhaseMap& map) {
  const std::string driver = rasterDriverForOutput(extensionOf(path));
  if (driver == "ROI_PAC" && (!map.origin || map.origin->magnitudes.empty())) {
    throw FileError("a .unw file holds the amplitude beside the phase, which only a complex input has; "
                    "write .tif, .envi or .nc instead");
  }
}

void writeRaster(PendingFile& out, const PhaseMap& map) {
  startGdal();
  // The extension as the pending name spells it.
  const std::string ownSuffix = out.path().substr(out.pendingStem().size());
  const std::string extension = ownSuffix.empty() ? "" : ownSuffix.substr(1);
  const std::string driverName = rasterDriverForOutput(extension);
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName.c_str());
  GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
  if (driver == nullptr || memory == nullptr) throw FileError("this GDAL has no " + driverName + " driver");
  checkRasterWritable(out.target(), map);

  Dataset source(memory->Create("", static_cast<int>(map.cols), static_cast<int>(map.rows), 0, GDT_Float32, nullptr));
  if (!source) throw gdalError("cannot write it");
  const RasterOrigin* o = map.origin.get();
  if (driverName == "ROI_PAC") addBand(*source, o->magnitudes.data(), map.rows);
  addBand(*source, map.values.data(), map.rows);
  if (o) {
    if (o->srs) source->SetSpatialRef(o->srs.get());
    if (o->hasTransform) source->SetGeoTransform(const_cast<double*>(o->transform));
    if (!o->gcps.empty()) {
      const std::vector<GDAL_GCP> gcps = gcpsOf(*o);
      source->SetGCPs(static_cast<int>(gcps.size()), gcps.data(), o->gcpSrs.get());
    }
    for (const auto& [domain, items] : o->metadata) source->SetMetadata(stringList(items).List(), domain.c_str());
    GDALRasterBand* phase = source->GetRasterBand(source->GetRasterCount());
    phase->SetMetadata(stringList(o->bandMetadata).List());
    phase->SetDescription(o->bandDescription.c_str());
    if (driverName == "ROI_PAC") source->GetRasterBand(1)->SetDescription("amplitude");
  }
  if (gdalErrors.failed) throw gdalError("cannot write it");

  CPLStringList options;
  if (driverName == "GTiff") options.SetNameValue("BIGTIFF", needsBigTiff(map.rows, map.cols) ? "YES" : "NO");
  if (driverName == "netCDF" && map.values.size() * 4 >= (std::uint64_t{2} << 30)) {
    options.SetNameValue("FORMAT", "NC4");
  }
  for (const std::string& c : companionsOf(driverName, extension)) out.addCompanion(c, c.ends_with(".aux.xml"));

  Progress progress{&out, static_cast<std::uint64_t>(map.values.size()) * 4 * static_cast<std::uint64_t>(source->GetRasterCount())};
  Dataset written(driver->CreateCopy(out.path().c_str(), source.get(), FALSE, options.List(), onProgress, &progress));
  if (!progress.failure.empty()) throw FileError(progress.failure);
  if (!written || gdalErrors.failed) throw gdalError("cannot write it");
  // GDAL writes what it holds back, and its sidecars, when it closes.
  written.reset();
  if (gdalErrors.failed) throw gdalError("cannot write it");
  for (const std::string& suffix : writtenUnder(out.pendingStem())) {
    if (suffix != ownSuffix) out.addCompanion(suffix);
  }
}

}  // namespace keltrix::cli
