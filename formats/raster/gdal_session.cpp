#include "formats/raster/gdal_session.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include <cstring>

namespace keltrix::formats::raster {

thread_local GdalErrors gdalErrors;

namespace {

void CPL_STDCALL keepError(CPLErr level, CPLErrorNum, const char* message) {
  if (level == CE_Warning && message && std::strstr(message, "Bogus") && std::strstr(message, "ByteCounts")) {
    if (gdalErrors.guessed.empty()) gdalErrors.guessed = std::strstr(message, "Bogus");
  }
  if (level < CE_Failure || gdalErrors.failed) return;
  gdalErrors.failed = true;
  gdalErrors.message = message ? message : "";
}

// GDAL's block cache holds blocks of the input while it is read and of the
// output while it is written; the map itself is held by the program.
constexpr GIntBig kCacheBytes = GIntBig{16} << 20;

}  // namespace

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
namespace {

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

}  // namespace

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

std::string typeName(GDALDataType t) { return GDALGetDataTypeName(t) ? GDALGetDataTypeName(t) : "unknown"; }

std::string typeInWords(GDALDataType t) {
  if (GDALDataTypeIsFloating(t) || GDALDataTypeIsComplex(t)) return typeName(t);
  return std::to_string(GDALGetDataTypeSizeBits(t)) + "-bit " + (GDALDataTypeIsSigned(t) ? "signed" : "unsigned") +
         " integers";
}

std::vector<std::string> listOf(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p && *p; ++p) out.emplace_back(*p);
  return out;
}

}  // namespace keltrix::formats::raster
