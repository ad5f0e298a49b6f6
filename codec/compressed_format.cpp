/*
 * Converts the container records between structs and byte arrays, placing each field at an
 * explicit offset so that struct padding and host byte order stay out of the stored form. A writer
 * clears its whole record before filling it, and the matching reader takes its fields from the
 * same offsets, so the two must change together. Readers return whatever the bytes hold and leave
 * judging the values to the caller.
 */
#include "codec/compressed_format.h"

#include <cstring>

#include "common/byte_order.h"

namespace korvanta {

namespace {

// Copied with memcpy because reading a float through a uint32_t pointer would break the aliasing
// rules; the bit pattern goes out without rounding.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace

void WriteTileInfo(const TileInfo& t, uint8_t out[kTileInfoSize]) {
  // bitsPerPixel takes byte 24 and the next field starts at 28, so bytes 25 to 27 get their zeros
  // from here.
  std::memset(out, 0, kTileInfoSize);
  PutLE32(out + 0, t.tileCount);
  PutLE32(out + 4, t.index);
  PutLE32(out + 8, t.imageHeight);
  PutLE32(out + 12, t.imageWidth);
  PutLE32(out + 16, t.cols);
  PutLE32(out + 20, t.rows);
  out[24] = t.bitsPerPixel;
  PutLE32(out + 28, t.x);
  PutLE32(out + 32, t.y);
  PutLE32(out + 36, t.tileRow);
  PutLE32(out + 40, t.column);
  PutLE32(out + 44, t.offset);
  PutLE32(out + 48, t.codedLength);
}

TileInfo ReadTileInfo(const uint8_t in[kTileInfoSize]) {
  TileInfo t;
  t.tileCount = GetLE32(in + 0);
  t.index = GetLE32(in + 4);
  t.imageHeight = GetLE32(in + 8);
  t.imageWidth = GetLE32(in + 12);
  t.cols = GetLE32(in + 16);
  t.rows = GetLE32(in + 20);
  t.bitsPerPixel = in[24];
  t.x = GetLE32(in + 28);
  t.y = GetLE32(in + 32);
  t.tileRow = GetLE32(in + 36);
  t.column = GetLE32(in + 40);
  t.offset = GetLE32(in + 44);
  t.codedLength = GetLE32(in + 48);
  return t;
}

void WriteCompressedFileHeader(const CompressedFileHeader& h, uint8_t out[kFileHeaderSize]) {
  // Gaps such as bytes 21 to 27 and 104 to 111 are written by no line below; without this they
  // would carry whatever the buffer held.
  std::memset(out, 0, kFileHeaderSize);
  PutLE16(out + 0, h.magic);
  PutLE16(out + 2, h.sourceFormat);
  PutLE32(out + 4, h.dataOffset);
  PutLE32(out + 8, h.height);
  PutLE32(out + 12, h.width);
  PutLE32(out + 16, h.bands);
  out[20] = h.bitsPerPixel;
  PutLE32(out + 28, FloatBits(h.value));
  PutLE32(out + 32, h.valueMode);
  PutLE32(out + 36, h.hasThumbnail);
  // The ones at 40 and 44 have no struct field and the reader skips them, so a header read and
  // written again gets 1 here whatever it held.
  PutLE32(out + 40, 1);
  PutLE32(out + 44, 1);
  PutLE32(out + 48, h.tileWidth);
  PutLE32(out + 52, h.tileHeight);
  PutLE32(out + 56, h.extraColumns);
  PutLE32(out + 60, h.extraRows);
  PutLE32(out + 64, h.directoryOffset);
  PutLE16(out + 68, h.directorySize);
  PutLE32(out + 72, h.blockOffset);
  PutLE16(out + 76, h.blockSize);
  PutLE64(out + 80, uint64_t(h.endOffset));
  PutLE32(out + 88, h.tileCount);
  PutLE32(out + 96, h.thumbHeight);
  PutLE32(out + 100, h.thumbWidth);
}

CompressedFileHeader ReadCompressedFileHeader(const uint8_t in[kFileHeaderSize]) {
  CompressedFileHeader h;
  h.magic = GetLE16(in + 0);
  h.sourceFormat = GetLE16(in + 2);
  h.dataOffset = GetLE32(in + 4);
  h.height = GetLE32(in + 8);
  h.width = GetLE32(in + 12);
  h.bands = GetLE32(in + 16);
  h.bitsPerPixel = in[20];
  h.value = BitsFloat(GetLE32(in + 28));
  h.valueMode = GetLE32(in + 32);
  h.hasThumbnail = GetLE32(in + 36);
  h.tileWidth = GetLE32(in + 48);
  h.tileHeight = GetLE32(in + 52);
  h.extraColumns = GetLE32(in + 56);
  h.extraRows = GetLE32(in + 60);
  h.directoryOffset = GetLE32(in + 64);
  h.directorySize = GetLE16(in + 68);
  h.blockOffset = GetLE32(in + 72);
  h.blockSize = GetLE16(in + 76);
  h.endOffset = int64_t(GetLE64(in + 80));
  h.tileCount = GetLE32(in + 88);
  h.thumbHeight = GetLE32(in + 96);
  h.thumbWidth = GetLE32(in + 100);
  return h;
}

void WriteMemoryStreamHeader(const MemoryStreamHeader& h, uint8_t out[kMemoryHeaderSize]) {
  std::memset(out, 0, kMemoryHeaderSize);
  PutLE32(out + 0, h.height);
  PutLE32(out + 4, h.width);
  PutLE32(out + 8, h.bands);
  PutLE16(out + 12, h.marker);
  out[14] = h.colour;
  out[15] = h.lossy;
  PutLE32(out + 16, h.tilesDown);
  PutLE32(out + 20, h.tilesAcross);
  PutLE64(out + 24, h.pixelCount);
  PutLE32(out + 32, h.tileCount);
}

MemoryStreamHeader ReadMemoryStreamHeader(const uint8_t in[kMemoryHeaderSize]) {
  MemoryStreamHeader h;
  h.height = GetLE32(in + 0);
  h.width = GetLE32(in + 4);
  h.bands = GetLE32(in + 8);
  h.marker = GetLE16(in + 12);
  h.colour = in[14];
  h.lossy = in[15];
  h.tilesDown = GetLE32(in + 16);
  h.tilesAcross = GetLE32(in + 20);
  h.pixelCount = GetLE64(in + 24);
  h.tileCount = GetLE32(in + 32);
  return h;
}

bool DirectoryBytes(uint64_t tileCount, uint64_t limit, uint64_t* bytes) {
  // Dividing the limit avoids a product that could wrap. With limit 200, 200 / 52 gives 3: three
  // records pass with 156 bytes, four would need 208 and fail, leaving *bytes untouched.
  if (tileCount > limit / kTileInfoSize) return false;
  *bytes = tileCount * kTileInfoSize;
  return true;
}

}  // namespace korvanta
