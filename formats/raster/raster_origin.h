// What a raster output keeps of the raster its map came from: what places
// it on the ground (coordinate system, geotransform or ground control
// points), its metadata, a complex band's magnitudes for a .unw output, and
// the files it was read from, and how it stored its values.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/phase_map.h"

class OGRSpatialReference;

namespace keltrix::formats {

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
  // How the input stored the band: its driver, its blocks (tiles, or strips
  // as wide as the raster) and its compression and predictor, as GDAL's
  // IMAGE_STRUCTURE domain names them (empty: none said).
  struct Storage {
    std::string driver;
    int blockCols = 0, blockRows = 0;
    std::string compression, predictor;
  } storage;
};

}  // namespace keltrix::formats
