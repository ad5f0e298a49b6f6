// The compressed file and memory stream containers: headers and tile directory records.
#ifndef KORVANTA_CODEC_COMPRESSED_FORMAT_H
#define KORVANTA_CODEC_COMPRESSED_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace korvanta {

constexpr uint32_t kTileInfoSize = 52;
constexpr uint32_t kFileHeaderSize = 112;
constexpr uint32_t kMemoryHeaderSize = 36;
constexpr uint16_t kFileMagic = 0x4D43;
constexpr uint16_t kStreamMarker = 0x5555;
constexpr uint32_t kMaxStreamTiles = 100000;
constexpr uint32_t kBlockMarkerSize = 2;  // the 0x55 0x55 before each block of a memory stream

struct TileInfo {
  uint32_t tileCount = 0;
  uint32_t index = 0;
  uint32_t imageHeight = 0;
  uint32_t imageWidth = 0;
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint8_t bitsPerPixel = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t tileRow = 0;
  uint32_t column = 0;
  uint32_t offset = 0;
  uint32_t codedLength = 0;
};

struct CompressedFileHeader {
  uint16_t magic = kFileMagic;
  uint16_t sourceFormat = 0;
  uint32_t dataOffset = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t bands = 0;
  uint8_t bitsPerPixel = 0;
  float value = 0.0f;
  uint32_t valueMode = 0;
  uint32_t hasThumbnail = 0;
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  uint32_t extraColumns = 0;
  uint32_t extraRows = 0;
  uint32_t directoryOffset = kFileHeaderSize;
  uint16_t directorySize = 0;
  uint32_t blockOffset = 0;
  uint16_t blockSize = 0;
  int64_t endOffset = 0;
  uint32_t tileCount = 0;
  uint32_t thumbHeight = 0;
  uint32_t thumbWidth = 0;
};

struct MemoryStreamHeader {
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t bands = 0;
  uint16_t marker = kStreamMarker;
  uint8_t colour = 0;
  uint8_t lossy = 0;
  uint32_t tilesDown = 0;
  uint32_t tilesAcross = 0;
  uint64_t pixelCount = 0;
  uint32_t tileCount = 0;
};

// Field-by-field little-endian encoding; the byte arrays have the record's exact size.
void WriteTileInfo(const TileInfo& t, uint8_t out[kTileInfoSize]);
TileInfo ReadTileInfo(const uint8_t in[kTileInfoSize]);
void WriteCompressedFileHeader(const CompressedFileHeader& h, uint8_t out[kFileHeaderSize]);
CompressedFileHeader ReadCompressedFileHeader(const uint8_t in[kFileHeaderSize]);
void WriteMemoryStreamHeader(const MemoryStreamHeader& h, uint8_t out[kMemoryHeaderSize]);
MemoryStreamHeader ReadMemoryStreamHeader(const uint8_t in[kMemoryHeaderSize]);

// Size of a directory of tileCount records; false when it overflows or exceeds limit bytes.
bool DirectoryBytes(uint64_t tileCount, uint64_t limit, uint64_t* bytes);

}  // namespace korvanta

#endif
