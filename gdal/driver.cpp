// Registration of the raster driver plugin.
#include "korvanta_gdal.h"

namespace {

// Registers the format with GDAL when the plugin is loaded. The two XML lists declare options that
// the copy and open code look up by the same names, so a change must be made on both sides. The
// registration function fills in one driver's metadata and its three entry points, and a repeated
// call finds the name taken and changes nothing.
constexpr const char kCreationOptions[] =
    "<CreationOptionList>"
    "  <Option name='LOSSLESS' type='boolean' default='YES' description='Lossless coding (ratio 1)'/>"
    "  <Option name='RATIO' type='float' min='1' description='Compression ratio'/>"
    "  <Option name='QUALITY' type='float' min='1' max='10' description='Quality level, 10 is lossless'/>"
    "  <Option name='NUM_THREADS' type='string' default='ALL_CPUS' description='Worker threads or ALL_CPUS'/>"
    "</CreationOptionList>";

constexpr const char kOpenOptions[] =
    "<OpenOptionList>"
    "  <Option name='CACHE_TILES' type='int' min='0' default='8' description='Decoded tiles kept for neighbouring "
    "reads'/>"
    "</OpenOptionList>";

}  // namespace

// GDAL looks this function up by name in the plugin library, so it needs C linkage and must stay
// exported.
extern "C" __attribute__((visibility("default"))) void GDALRegister_KORVANTA() {
  using namespace korvanta_gdal;
  if (!GDAL_CHECK_VERSION(kDriverName)) return;
  if (GDALGetDriverByName(kDriverName) != nullptr) return;
  GDALDriver* driver = new GDALDriver();
  driver->SetDescription(kDriverName);
  driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "Korvanta wavelet compressed image");
  driver->SetMetadataItem(GDAL_DMD_EXTENSION, "cmp");
  driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, "Byte");
  driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST, kCreationOptions);
  driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST, kOpenOptions);
  driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
  driver->pfnIdentify = Identify;
  driver->pfnOpen = Open;
  driver->pfnCreateCopy = CreateCopy;
  // Comes last, once the driver is complete; the manager owns it from here.
  GetGDALDriverManager()->RegisterDriver(driver);
}
