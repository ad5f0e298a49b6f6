// Raster driver: the pieces the driver's files share.
#ifndef KORVANTA_GDAL_KORVANTA_GDAL_H
#define KORVANTA_GDAL_KORVANTA_GDAL_H

#include <array>
#include <string>

#include "gdal_priv.h"
#include "korvanta/reader.h"
#include "ogr_spatialref.h"

namespace korvanta_gdal {

constexpr const char* kDriverName = "KORVANTA";

int Identify(GDALOpenInfo* openInfo);
GDALDataset* Open(GDALOpenInfo* openInfo);
GDALDataset* CreateCopy(const char* fileName, GDALDataset* source, int strict, char** options,
                        GDALProgressFunc progress, void* progressData);

// Georeferencing as GDAL's GeoTIFF driver reads it from the carried GeoTIFF tags.
struct Georeferencing {
  bool hasGeoTransform = false;
  std::array<double, 6> geoTransform{{0, 1, 0, 0, 0, 1}};
  OGRSpatialReference srs;
  std::string areaOrPoint;  // "Area", "Point" or empty
};

// Fills georef from the reader's carried tags; false (nothing set) when there are none.
bool ReadGeoreferencing(const KorvantaReader* reader, Georeferencing& georef);

}  // namespace korvanta_gdal

#endif
