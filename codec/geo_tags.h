// The TIFF and GeoTIFF tags a compressed file carries in its stored header block, and their
// georeferencing moved to a window of a reduced level.
#ifndef KORVANTA_CODEC_GEO_TAGS_H
#define KORVANTA_CODEC_GEO_TAGS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/compressed_description.h"

namespace korvanta {

struct CarriedTag {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> values;  // count values of the type, host byte order
};

// The geographic tags present in a TIFF or GeoTIFF source's header block (none for BMP or memory).
std::vector<CarriedTag> CarriedTags(const CompressedDescription& d);

// Where the geographic tag record starts in a TIFF header block; false when the block has none.
bool GeoTagRecordOffset(const std::vector<uint8_t>& headerBlock, size_t* offset);

// Rewrites a stored header block for a window of (width x height) pixels whose first pixel is (x, y)
// of a level whose pixels are scale source pixels wide: the image size and, with geo set, the tie
// point, the pixel scale and the transformation.
void MoveHeaderBlock(std::vector<uint8_t>* headerBlock, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                     uint32_t rowStride, double scale, bool geo);

}  // namespace korvanta

#endif
