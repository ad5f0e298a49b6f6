// What the header and the tile directory of a compressed file or memory stream say, checked
// against each other and against the source: the one place both forms are parsed. Every length,
// count and tiling the header claims is checked before anything is sized from it.
#ifndef KORVANTA_CODEC_COMPRESSED_DESCRIPTION_H
#define KORVANTA_CODEC_COMPRESSED_DESCRIPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "codec/byte_source.h"
#include "codec/compressed_format.h"
#include "codec/tile_grid.h"
#include "korvanta/status.h"

namespace korvanta {

enum class ThumbnailState { kNone, kPresent, kDamaged };

// Where one coded block lies in the source (for memory streams, after its marker).
struct BlockPlace {
  uint64_t offset = 0;
  uint32_t length = 0;
};

struct CompressedDescription {
  bool memoryForm = false;
  uint16_t sourceFormat = 0;  // formatCode of the source image file; 0 for memory streams
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bands = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t rowStride = 0;  // file form: bytes of a stored row
  float value = 0.0f;
  uint32_t valueMode = 0;
  bool lossless = false;
  TileGrid grid;
  std::vector<BlockPlace> blocks;  // one per directory record, in directory order
  uint64_t codedBytes = 0;
  uint32_t minBlock = 0;
  uint32_t maxBlock = 0;
  uint64_t sourceSize = 0;
  uint32_t headerBlockOffset = 0;
  std::vector<uint8_t> headerBlock;  // the source image's stored header block (file form)
  ThumbnailState thumbnail = ThumbnailState::kNone;
  uint32_t thumbWidth = 0;  // set when the thumbnail is present
  uint32_t thumbHeight = 0;
  uint64_t thumbOffset = 0;

  bool colour() const { return grid.components() == 3; }
  // Rows stored bottom row first (BMP sources).
  bool bottomUp() const;
  // Colour samples stored as B, G, R (file sources).
  bool storedBgr() const { return !memoryForm && colour(); }
};

// Reads and checks the header, the directory and the header block. NOT_COMPRESSED for a source that is
// neither form, DAMAGED for one whose fields contradict each other or the source's size, IO_ERROR for
// a failed read; *why gets a short English reason.
KorvantaStatus ReadDescription(ByteSource& source, CompressedDescription* d, std::string* why);

// Whether every block is at least as long as the decoder reads for its tile (the decoders ask this
// beyond ReadDescription).
bool BlocksDecodable(const CompressedDescription& d);

// A memory stream checked in two steps, for a caller that holds only its first bytes.
struct StreamLayout {
  MemoryStreamHeader header;
  TileGrid grid;
  uint32_t bands = 0;
  uint64_t prefixBytes = 0;  // header and directory
  uint64_t streamBytes = 0;  // the whole stream its directory describes
};

// The first kMemoryHeaderSize bytes of a stream of streamLength bytes: NOT_COMPRESSED without the
// marker, DAMAGED when the header contradicts itself or its tiles, at their shortest, cannot fit in
// streamLength.
KorvantaStatus CheckStreamHeader(const uint8_t* header, uint64_t streamLength, StreamLayout* layout);

// The directory that follows the header at prefix (layout.prefixBytes bytes in all).
void ReadStreamRecords(const uint8_t* prefix, const StreamLayout& layout, TileInfo* records);

// The directory's records, once the header passed: DAMAGED unless they match the tiling, the decoder
// can read their blocks and the blocks fit in streamLength. Sets layout->streamBytes.
KorvantaStatus CheckStreamRecords(const TileInfo* records, uint64_t streamLength, StreamLayout* layout);

}  // namespace korvanta

#endif
