// The layout of a coded tile block: the lowest band raw (two little-endian bytes a sample), the block
// header, then the sign, significance and raw fields, one after the other.
#ifndef KORVANTA_CODING_TILE_BLOCK_HEADER_H
#define KORVANTA_CODING_TILE_BLOCK_HEADER_H

#include <cstddef>
#include <cstdint>

#include "coding/tile_tables.h"

namespace korvanta {

struct TileBlockHeader {
  enum Field { kSign = 0, kSignificance = 1, kRaw = 2, kFieldCount = 3 };

  uint32_t entriesLeft = 0;                // schedule entries from the stop entry to the end; 0: coding ran out
  int32_t stopCoefficient = -1;            // last coefficient coded in the stop entry; -1: the whole entry
  uint8_t planes[kTileBands] = {};         // bit-planes of each band
  uint32_t fieldLength[kFieldCount] = {};  // stored lengths, in field order

  static uint64_t Offset(const TileGeometry& g) { return 2 * uint64_t(g.ll); }
  static uint64_t FieldsOffset(const TileGeometry& g) { return Offset(g) + kTileHeaderSize; }
  uint64_t BlockLength(const TileGeometry& g) const {
    return FieldsOffset(g) + uint64_t(fieldLength[kSign]) + fieldLength[kSignificance] + fieldLength[kRaw];
  }

  // Writes the header into block at its place after the lowest band.
  void Write(const TileGeometry& g, uint8_t* block) const;
  // Reads the header of a block of blockLength bytes (at least FieldsOffset(g)) and checks it against
  // the plane: plane counts, a stop point inside its band, fields inside the block.
  bool Read(const TileGeometry& g, const uint8_t* block, size_t blockLength);
  // Where a field starts in the block.
  uint64_t FieldOffset(const TileGeometry& g, Field field) const;

  static void WriteLowestBand(const int16_t* samples, size_t count, uint8_t* block);
  static void ReadLowestBand(const uint8_t* block, size_t count, int16_t* out);
};

}  // namespace korvanta

#endif
