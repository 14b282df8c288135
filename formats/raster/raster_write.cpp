// Writing a raster through GDAL: the map as a float32 band with nodata NaN,
// and what placed the input on the ground, by GDAL's create-copy into the
// pending file beside the target; its companions (a header, a .aux.xml) are
// written beside it under the same hidden stem, and all are put in place
// together. A GeoTIFF keeps a GeoTIFF input's blocks and any input's
// lossless compression where GDAL takes them; creation options given on the
// command line go over those.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <algorithm>
#include <array>
#include <limits>

#include "files/paths.h"
#include "formats/raster/companions.h"
#include "formats/raster/gdal_session.h"
#include "formats/raster/raster.h"
#include "formats/raster/raster_origin.h"

namespace keltrix::formats::raster {

namespace {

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

using Options = std::vector<std::pair<std::string, std::string>>;

bool named(const Options& options, std::initializer_list<const char*> names) {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return EQUAL(o.first.c_str(), n); });
  });
}

// GDAL's first word on creation options it does not take: warnings, which
// GDAL itself lets pass while it ignores the option.
void CPL_STDCALL hear(CPLErr level, CPLErrorNum, const char* message) {
  auto* heard = static_cast<std::string*>(CPLGetErrorHandlerUserData());
  if (level >= CE_Warning && heard->empty()) *heard = message ? message : "";
}

std::string complaintAbout(GDALDriver& driver, const std::string& name, const std::string& value) {
  CPLStringList list;
  list.SetNameValue(name.c_str(), value.c_str());
  std::string heard;
  CPLPushErrorHandlerEx(hear, &heard);
  const int valid = GDALValidateCreationOptions(&driver, list.List());
  CPLPopErrorHandler();
  if (!valid && heard.empty()) heard = "not taken";
  while (!heard.empty() && (heard.back() == '.' || heard.back() == '\n')) heard.pop_back();
  return heard;
}

// Compressions that give back every bit of float32 values.
bool lossless(const std::string& compression) {
  static constexpr std::array kLossless = {"LZW", "DEFLATE", "ZSTD", "LZMA", "PACKBITS", "LERC", "LERC_DEFLATE",
                                           "LERC_ZSTD"};
  return std::any_of(kLossless.begin(), kLossless.end(), [&](const char* c) { return EQUAL(c, compression.c_str()); });
}

// Options that would write other values than the unwrapped ones.
bool changesValues(const std::string& name, const std::string& value) {
  for (const char* n : {"NBITS", "DISCARD_LSB", "PIXELTYPE", "JPEG_QUALITY", "WEBP_LEVEL", "JXL_DISTANCE"}) {
    if (EQUAL(name.c_str(), n)) return true;
  }
  if (EQUAL(name.c_str(), "MAX_Z_ERROR") || EQUAL(name.c_str(), "MAX_Z_ERROR_OVERVIEW")) return CPLAtof(value.c_str()) != 0;
  if (EQUAL(name.c_str(), "JXL_LOSSLESS")) return !CPLTestBool(value.c_str());
  return EQUAL(name.c_str(), "COMPRESS") && !lossless(value) && !EQUAL(value.c_str(), "NONE");
}

GDALDriver& driverNamed(const std::string& name) {
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(name.c_str());
  if (driver == nullptr) throw FileError("this GDAL has no " + name + " driver");
  return *driver;
}

// What a GeoTIFF output keeps of the input's storage: a GeoTIFF's tiles or
// strips, and a lossless compression with its predictor; only what the
// driver takes.
Options keptStorage(GDALDriver& driver, const RasterOrigin& origin, std::int64_t cols) {
  const RasterOrigin::Storage& s = origin.storage;
  Options kept;
  if (EQUAL(s.driver.c_str(), "GTiff") && s.blockCols > 0 && s.blockRows > 0) {
    // Strips are as wide as the raster; tiles are not.
    if (s.blockCols != cols) {
      kept.emplace_back("TILED", "YES");
      kept.emplace_back("BLOCKXSIZE", std::to_string(s.blockCols));
    }
    kept.emplace_back("BLOCKYSIZE", std::to_string(s.blockRows));
  }
  if (lossless(s.compression)) {
    kept.emplace_back("COMPRESS", s.compression);
    if (!s.predictor.empty() && s.predictor != "1") kept.emplace_back("PREDICTOR", s.predictor);
  }
  std::erase_if(kept, [&](const auto& o) { return !complaintAbout(driver, o.first, o.second).empty(); });
  return kept;
}

// The creation options: the program's own, then what is kept of the input's
// storage, then the given ones over both.
CPLStringList creationOptions(GDALDriver& driver, const std::string& driverName, const PhaseMap& map,
                              const WriteOptions& given) {
  CPLStringList options;
  if (driverName == "GTiff") options.SetNameValue("BIGTIFF", needsBigTiff(map.rows, map.cols) ? "YES" : "NO");
  if (driverName == "netCDF" && map.values.size() * 4 >= (std::uint64_t{2} << 30)) {
    options.SetNameValue("FORMAT", "NC4");
  }
  // Its history would name the pending file: GDAL's line is left out.
  if (driverName == "netCDF") options.SetNameValue("WRITE_GDAL_HISTORY", "NO");
  if (driverName == "GTiff" && map.origin) {
    Options kept = keptStorage(driver, *map.origin, map.cols);
    // Blocks given replace the kept ones, and so does a compression with
    // its predictor.
    if (named(given.creationOptions, {"TILED", "BLOCKXSIZE", "BLOCKYSIZE"})) {
      std::erase_if(kept, [](const auto& o) { return named({o}, {"TILED", "BLOCKXSIZE", "BLOCKYSIZE"}); });
    }
    if (named(given.creationOptions, {"COMPRESS"})) {
      std::erase_if(kept, [](const auto& o) { return named({o}, {"COMPRESS", "PREDICTOR"}); });
    }
    for (const auto& [name, value] : kept) options.SetNameValue(name.c_str(), value.c_str());
  }
  for (const auto& [name, value] : given.creationOptions) options.SetNameValue(name.c_str(), value.c_str());
  return options;
}

struct Progress {
  files::PendingFile* out;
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

// Drivers write the name they were given into their text companions (ENVI's
// description, a .aux.xml): the pending name becomes the final one, so that
// an output tells nothing of how it was written.
void renameWithin(const files::PendingFile& out, const std::string& suffix) {
  static const char* const kText[] = {".hdr", ".rsc", ".xml", ".prj", ".txt"};
  if (std::none_of(std::begin(kText), std::end(kText), [&](const char* t) { return suffix.ends_with(t); })) return;
  const std::string name = out.pendingStem() + suffix;
  const std::string pending = files::baseOf(out.pendingStem()), final = files::baseOf(out.targetStem());
  const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;  // not written
  struct Closing {
    int fd;
    ~Closing() { close(fd); }
  } closing{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (std::int64_t{64} << 20)) return;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) files::PendingFile::failWrite(errno);
  bool changed = false;
  for (std::size_t at = text.find(pending); at != std::string::npos; at = text.find(pending, at + final.size())) {
    text.replace(at, pending.size(), final);
    changed = true;
  }
  if (!changed) return;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    files::PendingFile::failWrite(errno == 0 ? EIO : errno);
  }
}

}  // namespace

bool needsBigTiff(std::int64_t rows, std::int64_t cols) {
  // Classic TIFF has 32-bit offsets; leave room for the tags.
  const auto bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4;
  return bytes > (std::uint64_t{1} << 32) - (std::uint64_t{64} << 20);
}

void checkCreationOptions(const WriteOptions& options, const std::string& driverName) {
  if (options.creationOptions.empty()) return;
  startGdal();
  GDALDriver& driver = driverNamed(driverName);
  if (driver.GetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST) == nullptr) {
    throw FileError("GDAL's " + driverName + " driver takes no creation options (--co)");
  }
  for (const auto& [name, value] : options.creationOptions) {
    const std::string given = "--co " + name + "=" + value;
    const std::string complaint = complaintAbout(driver, name, value);
    if (!complaint.empty()) throw FileError(given + ": GDAL's " + driverName + " driver does not take it (" + complaint + ")");
    if (changesValues(name, value)) {
      throw FileError(given + " would write other values than the unwrapped ones, which are kept bit for bit");
    }
  }
}

void checkRasterWritable(files::PendingFile& out, const PhaseMap& map, const std::vector<FilesRead>& read,
                         const WriteOptions& options, const std::string& driver) {
  checkCreationOptions(options, driver);
  for (const FilesRead& r : read) checkCompanions(out, driver, r);
  if (driver == "ROI_PAC" && (!map.origin || map.origin->magnitudes.empty())) {
    throw FileError("a .unw file holds the amplitude beside the phase, which only a complex input has; "
                    "write .tif, .envi or .nc instead");
  }
}

void writeRaster(files::PendingFile& out, const PhaseMap& map, const WriteOptions& given,
                 const std::string& driverName) {
  startGdal();
  // The extension as the pending name spells it.
  const std::string ownSuffix = out.path().substr(out.pendingStem().size());
  const std::string extension = ownSuffix.empty() ? "" : ownSuffix.substr(1);
  GDALDriver* driver = &driverNamed(driverName);
  GDALDriver* memory = &driverNamed("MEM");
  checkRasterWritable(out, map, {}, given, driverName);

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

  const CPLStringList options = creationOptions(*driver, driverName, map, given);
  for (const std::string& c : companionsOf(driverName, extension)) out.addCompanion(c, c.ends_with(".aux.xml"));

  Progress progress{&out, static_cast<std::uint64_t>(map.values.size()) * 4 * static_cast<std::uint64_t>(source->GetRasterCount())};
  Dataset written(driver->CreateCopy(out.path().c_str(), source.get(), FALSE, options.List(), onProgress, &progress));
  if (!progress.failure.empty()) throw FileError(progress.failure);
  if (!written || gdalErrors.failed) throw gdalError("cannot write it");
  // GDAL writes what it holds back, and its sidecars, when it closes.
  written.reset();
  if (gdalErrors.failed) throw gdalError("cannot write it");
  for (const std::string& suffix : writtenUnder(out.pendingStem())) {
    if (suffix == ownSuffix) continue;
    out.addCompanion(suffix);
    renameWithin(out, suffix);
  }
}

}  // namespace keltrix::formats::raster
