// What the header and the tile directory of a compressed file or memory stream say, checked
// against each other and against the source: the one place both forms are parsed for reading.
#ifndef KORVANTA_CODEC_COMPRESSED_DESCRIPTION_H
#define KORVANTA_CODEC_COMPRESSED_DESCRIPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "codec/byte_source.h"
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

}  // namespace korvanta

#endif
