// What a stored image's header and directory may claim: the tiling its compressor makes for the image's
// size, records that match it, and blocks that lie within the bytes that are there. Checked before
// anything is sized from the image.
#ifndef KORVANTA_CODEC_STREAM_LAYOUT_H
#define KORVANTA_CODEC_STREAM_LAYOUT_H

#include <cstdint>

#include "codec/compressed_format.h"
#include "korvanta/status.h"

namespace korvanta {

constexpr uint32_t kNominalTile = 256;
constexpr uint32_t kBlockMarkerSize = 2;  // the 0x55 0x55 before each block of a memory stream

// Tiling recomputed from an image's size: the grid every stored record must match.
struct StoredTiling {
  uint32_t tileWidth = 0, tileHeight = 0, extraColumns = 0, extraRows = 0;
  uint32_t tilesDown = 0, tilesAcross = 0, spatialCols = 0;
  uint32_t RowsOf(uint32_t r) const { return tileHeight + (r + 1 == tilesDown ? extraRows : 0); }
  uint32_t ColsOf(uint32_t c) const { return tileWidth + (c + 1 == spatialCols ? extraColumns : 0); }
};

// The memory form's tiling: 256 x 256 tiles, or one tile when a side is shorter.
StoredTiling MemoryTiling(uint32_t width, uint32_t height, uint32_t bands);

// Every record has its tile's size and a block length the tile coder can make for it.
bool RecordsMatch(const TileInfo* tiles, const StoredTiling& g, uint32_t components);

// Bytes of the count blocks the records describe, each preceded by leadIn bytes.
uint64_t BlockBytes(const TileInfo* tiles, uint32_t count, uint32_t leadIn);

struct StreamLayout {
  MemoryStreamHeader header;
  StoredTiling tiling;
  uint32_t bands = 0;
  uint64_t prefixBytes = 0;  // header and directory
  uint64_t streamBytes = 0;  // the whole stream its directory describes
};

// The first kMemoryHeaderSize bytes of a stream of streamLength bytes: NOT_COMPRESSED without the
// marker, DAMAGED when the header contradicts itself or its tiles, at their shortest, cannot fit in
// streamLength.
KorvantaStatus CheckStreamHeader(const uint8_t* header, uint64_t streamLength, StreamLayout* layout);

// The directory's records, once the header passed: DAMAGED unless they match the tiling and their
// blocks fit in streamLength. Sets layout->streamBytes.
KorvantaStatus CheckStreamRecords(const TileInfo* tiles, uint64_t streamLength, StreamLayout* layout);

// The directory that follows the header at prefix (layout->prefixBytes bytes in all).
void ReadStreamRecords(const uint8_t* prefix, const StreamLayout& layout, TileInfo* records);

}  // namespace korvanta

#endif
