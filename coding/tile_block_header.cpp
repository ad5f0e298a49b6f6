/*
 * Writes and reads the fixed header that follows the raw lowest band, and locates the three coded
 * fields behind it. Both directions take the header's place from the same geometry, so writer and
 * reader must use the same one. Reading fills the members before it has checked them all, so they
 * are usable only after it returns true.
 */
#include "coding/tile_block_header.h"

#include "common/byte_order.h"

namespace korvanta {

namespace {

// Header bytes: entries left, stop coefficient, plane counts, one spare byte, the three field lengths.
constexpr size_t kPlanesAt = 8;
constexpr size_t kSpareAt = kPlanesAt + kTileBands;
constexpr size_t kLengthsAt = 24;
// The decoder keeps the sign in bit 15 of a value, leaving 15 bits for the magnitude.
constexpr uint8_t kMaxPlanes = 15;

}  // namespace

void TileBlockHeader::Write(const TileGeometry& g, uint8_t* block) const {
  uint8_t* h = block + Offset(g);
  PutLE32(h, entriesLeft);
  PutLE32(h + 4, uint32_t(stopCoefficient));
  for (int32_t k = 0; k < kTileBands; ++k) h[kPlanesAt + size_t(k)] = planes[k];
  h[kSpareAt] = 0;
  for (int f = 0; f < kFieldCount; ++f) PutLE32(h + kLengthsAt + 4 * size_t(f), fieldLength[f]);
}

bool TileBlockHeader::Read(const TileGeometry& g, const uint8_t* block, size_t blockLength) {
  const uint8_t* h = block + Offset(g);
  entriesLeft = GetLE32(h);
  stopCoefficient = int32_t(GetLE32(h + 4));
  for (int32_t k = 0; k < kTileBands; ++k) {
    planes[k] = h[kPlanesAt + size_t(k)];
    if (planes[k] > kMaxPlanes) return false;
  }
  for (int f = 0; f < kFieldCount; ++f) fieldLength[f] = GetLE32(h + kLengthsAt + 4 * size_t(f));
  // Must precede the schedule lookup below: it keeps that index from going negative.
  if (entriesLeft > uint32_t(kScheduleLength)) return false;
  if (entriesLeft == 0) {
    if (stopCoefficient != -1) return false;
  } else {
    const int32_t k = BandIndex(CodingSchedule[size_t(kScheduleLength - int32_t(entriesLeft))]);
    // An empty band accepts only -1, the whole entry.
    if (stopCoefficient < -1 || int64_t(stopCoefficient) >= int64_t(g.size[k])) return false;
  }
  // Summed in 64 bits, so three large 32-bit lengths cannot wrap past this test.
  return BlockLength(g) <= uint64_t(blockLength);
}

uint64_t TileBlockHeader::FieldOffset(const TileGeometry& g, Field field) const {
  uint64_t at = FieldsOffset(g);
  for (int f = 0; f < field; ++f) at += fieldLength[f];
  return at;
}

void TileBlockHeader::WriteLowestBand(const int16_t* samples, size_t count, uint8_t* block) {
  for (size_t j = 0; j < count; ++j) PutLE16(block + 2 * j, uint16_t(samples[j]));
}

void TileBlockHeader::ReadLowestBand(const uint8_t* block, size_t count, int16_t* out) {
  for (size_t j = 0; j < count; ++j) out[j] = int16_t(GetLE16(block + 2 * j));
}

}  // namespace korvanta
