// Images passed between the import readers and the baseline writers, one row at a time.
#ifndef KORVANTA_IMAGEIMPORT_RASTER_H
#define KORVANTA_IMAGEIMPORT_RASTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "korvanta/status.h"

namespace korvanta {
namespace import {

// Result of a step: a status and, on failure, what went wrong.
struct Outcome {
  KorvantaStatus status = KORVANTA_STATUS_OK;
  std::string message;

  bool ok() const { return status == KORVANTA_STATUS_OK; }
  static Outcome Ok() { return Outcome(); }
  static Outcome Fail(KorvantaStatus s, std::string text) { return Outcome{s, std::move(text)}; }
};

// One TIFF field carried over unchanged, values in host order.
struct RawTag {
  uint16_t tag = 0;
  uint16_t type = 0;  // TIFF field type
  uint32_t count = 0;
  std::vector<uint8_t> values;  // count values of the type, little-endian
};

enum class Photometric : uint16_t { kMinIsWhite = 0, kMinIsBlack = 1, kRgb = 2, kPalette = 3 };

// Pixel layout of the rows a RowSource delivers: top row first, samples interleaved, colour as
// R, G, B; 16-bit samples little-endian.
struct RasterLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t channels = 1;       // 1 or 3
  uint16_t bitsPerSample = 8;  // 8, or 16 for one channel
  Photometric photometric = Photometric::kMinIsBlack;
  std::vector<uint8_t> palette;  // kPalette: 256 R, G, B triples
  std::vector<RawTag> geoTags;   // carried into a TIFF output

  uint64_t RowBytes() const { return uint64_t(width) * channels * (bitsPerSample / 8); }
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  const RasterLayout& layout() const { return layout_; }
  // Next row, RowBytes() bytes, into row.
  virtual Outcome ReadRow(uint8_t* row) = 0;

 protected:
  RasterLayout layout_;
};

}  // namespace import
}  // namespace korvanta

#endif
