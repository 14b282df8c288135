// Rasters through GDAL: GeoTIFF, ENVI and the other header-beside formats,
// the .int/.unw rasters of radar processing chains, netCDF, and any other
// raster GDAL opens. A band is read as the map (complex values as their
// argument, the band's nodata value and complex zeros as NaN), and what
// places it on the ground is kept for the output: its coordinate system,
// geotransform or ground control points, and metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "map_file.h"

class OGRSpatialReference;

namespace keltrix::cli {

// What an output keeps of the raster the map came from.
struct RasterOrigin {
  struct Gcp {
    std::string id, info;
    double pixel = 0, line = 0, x = 0, y = 0, z = 0;
  };
  std::shared_ptr<const OGRSpatialReference> srs;
  bool hasTransform = false;
  double transform[6] = {0, 1, 0, 0, 0, 1};
  std::vector<Gcp> gcps;
  std::shared_ptr<const OGRSpatialReference> gcpSrs;
  // The dataset's metadata by domain, then the band's (default domain).
  std::vector<std::pair<std::string, std::vector<std::string>>> metadata;
  std::vector<std::string> bandMetadata;
  std::string bandDescription;
  // The magnitudes of a complex band, float32 in the map's order, for a
  // .unw output's amplitude band; empty for a real band.
  std::vector<float> magnitudes;
  // The files the raster was read from (its data, its header, sidecars).
  std::vector<std::string> files;
};

// Refuses an output whose header or sidecars (in.hdr for in.bil) would
// replace one of these files, the files of an input. Throws FileError.
void checkRasterCompanions(const PendingFile& out, const std::vector<std::string>& files, const std::string& whose);

// The GDAL driver that writes an extension ("GTiff" for "tif"), or "" when
// GDAL reads it but the program does not write it.
std::string rasterDriverForOutput(const std::string& extension);

}  // namespace keltrix::cli
