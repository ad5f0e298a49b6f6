/*
 * Finds the geographic tag record behind the palette of a stored, BMP-style header block, reads
 * its tags out and rewrites them for a window of a reduced level. Reading and moving both start
 * from GeoTagRecordOffset, which checks that the block is long enough before the record is
 * touched. The record is little-endian at fixed places, while the values handed out are in host
 * order. Moving edits the block in place, so its length stays the same.
 */
#include "codec/geo_tags.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "imagefile/image_file.h"
#include "imagefile/tiff_file.h"

namespace korvanta {

namespace {

constexpr size_t kPaletteOffset = 54;

double GetDouble(const uint8_t* p) {
  const uint64_t bits = GetLE64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void PutDouble(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutLE64(p, bits);
}

// Types other than double and short count as one byte per value; a place of another wider type
// needs its own case here.
uint32_t ValueSize(uint16_t type) { return type == kTiffDouble ? 8 : type == kTiffShort ? 2 : 1; }

// Values of one place, in host order; a count beyond the place's room keeps what the place holds.
CarriedTag ReadPlace(const uint8_t* record, const GeoTagPlace& place) {
  CarriedTag t;
  t.tag = place.tag;
  t.type = place.type;
  t.count = std::min(GetLE32(record + place.countOffset), place.capacity);
  const uint32_t size = ValueSize(place.type);
  t.values.resize(size_t(t.count) * size);
  const uint8_t* from = record + place.valuesOffset;
  for (uint32_t i = 0; i < t.count; ++i) {
    uint8_t* to = t.values.data() + size_t(i) * size;
    if (size == 8) {
      const double v = GetDouble(from + 8 * i);
      std::memcpy(to, &v, 8);
    } else if (size == 2) {
      const uint16_t v = GetLE16(from + 2 * i);
      std::memcpy(to, &v, 2);
    } else {
      *to = from[i];
    }
  }
  return t;
}

const GeoTagPlace* FindPlace(uint16_t tag) {
  for (const GeoTagPlace& place : kGeoTagPlaces)
    if (place.tag == tag) return &place;
  return nullptr;
}

// The first n doubles of a tag's place, when the tag holds at least n of them.
uint8_t* Doubles(uint8_t* record, uint16_t tag, uint32_t n) {
  const GeoTagPlace* place = FindPlace(tag);
  if (place == nullptr || GetLE32(record + place->countOffset) < n) return nullptr;
  return record + place->valuesOffset;
}

// Georeferencing of pixel (i, j) of the window: source pixel (scale * (x + i), scale * (y + j)).
void MoveGeoTags(uint8_t* record, uint32_t x, uint32_t y, double scale) {
  // The window's origin in source pixels: x = 100 at scale 2 gives ox = 200.
  const double ox = scale * x, oy = scale * y;
  uint8_t* tie = Doubles(record, kTagModelTiepoint, 6);
  uint8_t* pixel = Doubles(record, kTagModelPixelScale, 3);
  if (tie != nullptr && pixel != nullptr) {
    const double sx = GetDouble(pixel), sy = GetDouble(pixel + 8);
    // Shifts the tie point's model position to the window's first pixel. With ox = 200, a tie at
    // raster 0, model x 5000 and sx = 10, it becomes 7000, and the pixel scale below becomes 20.
    // Model y falls as rows go down, hence the minus on the next line.
    PutDouble(tie + 24, GetDouble(tie + 24) + (ox - GetDouble(tie)) * sx);
    PutDouble(tie + 32, GetDouble(tie + 32) - (oy - GetDouble(tie + 8)) * sy);
    // Zeroed only now, since the two lines above need the old raster position.
    PutDouble(tie, 0.0);
    PutDouble(tie + 8, 0.0);
    PutDouble(pixel, sx * scale);
    PutDouble(pixel + 8, sy * scale);
  }
  if (uint8_t* m = Doubles(record, kTagModelTransformation, 16)) {
    // The fourth row has no pixel terms and stays as it is, as does the third column.
    for (int row = 0; row < 3; ++row) {
      uint8_t* r = m + 32 * row;
      const double a = GetDouble(r), b = GetDouble(r + 8);
      PutDouble(r + 24, GetDouble(r + 24) + a * ox + b * oy);
      PutDouble(r, a * scale);
      PutDouble(r + 8, b * scale);
    }
  }
}

}  // namespace

bool GeoTagRecordOffset(const std::vector<uint8_t>& headerBlock, size_t* offset) {
  if (headerBlock.size() < kPaletteOffset) return false;
  const uint32_t bits = GetLE16(headerBlock.data() + 28);
  // 8 bits give 256 colours and offset 54 + 1024 = 1078; 24 bits have no palette, so the record
  // starts at 54.
  const size_t colours = bits <= 8 ? size_t(1) << bits : 0;
  *offset = kPaletteOffset + 4 * colours;
  return headerBlock.size() >= *offset + kGeoTagVarSize;
}

std::vector<CarriedTag> CarriedTags(const CompressedDescription& d) {
  std::vector<CarriedTag> tags;
  size_t at = 0;
  if (d.memoryForm || d.sourceFormat == kFormatBmp || !GeoTagRecordOffset(d.headerBlock, &at)) return tags;
  for (const GeoTagPlace& place : kGeoTagPlaces) {
    CarriedTag t = ReadPlace(d.headerBlock.data() + at, place);
    // A count of 0 marks a tag the source did not have.
    if (t.count != 0) tags.push_back(std::move(t));
  }
  return tags;
}

void MoveHeaderBlock(std::vector<uint8_t>* headerBlock, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                     uint32_t rowStride, double scale, bool geo) {
  std::vector<uint8_t>& b = *headerBlock;
  if (b.size() < kPaletteOffset) return;
  const uint32_t oldImageBytes = GetLE32(b.data() + 34);
  const uint32_t imageBytes = rowStride * height;
  // Swaps only the pixel bytes in the total, so whatever else it counts is kept: 11078 - 10000 +
  // 2500 = 3578. The old image size must be read before offset 34 is overwritten.
  PutLE32(b.data() + 2, GetLE32(b.data() + 2) - oldImageBytes + imageBytes);
  PutLE32(b.data() + 18, width);
  PutLE32(b.data() + 22, height);
  PutLE32(b.data() + 34, imageBytes);
  size_t at = 0;
  if (geo && GeoTagRecordOffset(b, &at)) MoveGeoTags(b.data() + at, x, y, scale);
}

}  // namespace korvanta
