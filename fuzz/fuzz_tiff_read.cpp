// TIFF and GeoTIFF open and band reading, every compression. The last byte picks the band height:
// the driver's bands, or small bands that begin inside strips.
#include "image_read_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t last = data[size - 1];
  const uint32_t bandRows = (last & 0x80) ? 1 + (last & 0x3F) : 0;
  kvfuzz::OpenAndRead(data, size, korvanta::kKindTiff, bandRows);
  return 0;
}
