/*
 * Turns the leading bytes of a compressed file or memory stream into a description that decoders
 * can index without further bounds checks. ReadDescription picks the form from two markers and
 * hands over to a form reader, which rebuilds the tiling from the image size, compares it with the
 * header, then loads the directory and places the blocks. CheckStreamHeader, ReadStreamRecords and
 * CheckStreamRecords do similar checks on bytes the caller holds, in that order, passing a
 * StreamLayout along; KorvantaCheckMemoryStream runs them for C callers. Both routes share the
 * header and record checks, so a change there affects both.
 */
#include "codec/compressed_description.h"

#include <algorithm>
#include <new>

#include "codec/compressed_format.h"
#include "codec/wavelet_codec.h"
#include "coding/tile_coder.h"
#include "common/byte_order.h"
#include "imagefile/image_file.h"
#include "korvanta/memory_stream.h"

namespace korvanta {

namespace {

KorvantaStatus Fail(std::string* why, KorvantaStatus status, const char* text) {
  *why = text;
  return status;
}

// Every record has the size its place in the grid gives and a length the tile coder can produce.
bool RecordsMatchGrid(const TileInfo* records, const TileGrid& g) {
  // Directory order is row by row, then column by column, with the components of one tile side by
  // side. The records must number at least g.RecordCount(); the header checks ensure this by
  // comparing that count with tileCount.
  size_t i = 0;
  for (uint32_t r = 0; r < g.tilesDown(); ++r)
    for (uint32_t c = 0; c < g.tilesAcross(); ++c) {
      const uint32_t rows = g.RowHeight(r), cols = g.ColumnWidth(c);
      // A bound of 0: more samples than any tile the tile coder makes.
      const size_t bound = CTileEncoder::MaxBlockLength(rows, cols);
      if (bound == 0) return false;
      for (uint32_t k = 0; k < g.components(); ++k, ++i)
        if (records[i].rows != rows || records[i].cols != cols || records[i].codedLength > bound) return false;
    }
  return true;
}

// Every block, in record order (length(i) is record i's), at least as long as the decoder reads.
template <class Length>
bool BlocksLongEnough(const TileGrid& g, Length length) {
  // i advances in the same order as in RecordsMatchGrid, so both functions must change together if
  // the directory order does.
  size_t i = 0;
  for (uint32_t r = 0; r < g.tilesDown(); ++r)
    for (uint32_t c = 0; c < g.tilesAcross(); ++c) {
      const size_t least = CTileDecoder::MinBlockLength(g.RowHeight(r), g.ColumnWidth(c));
      if (least == 0) return false;
      for (uint32_t k = 0; k < g.components(); ++k, ++i)
        if (length(i) < least) return false;
    }
  return true;
}

// Only the first record's imageWidth is compared with the header. Reading records[0] needs at
// least one record, which CheckMemoryHeader ensures by refusing a tile count of zero.
bool MemoryRecordsMatch(const TileInfo* records, const MemoryStreamHeader& h, const TileGrid& g) {
  return records[0].imageWidth == h.width && RecordsMatchGrid(records, g);
}

// The least the blocks of a memory stream's grid can take: every block at its shortest, with its
// marker. 0 when a tile is larger than any block can describe.
uint64_t LeastStreamBytes(const TileGrid& g) {
  uint64_t total = 0;
  // The last row and column of tiles absorb the remainder, so a grid has at most four tile sizes
  // and no loop over all tiles is needed. With tileHeight 256, extraRows 10 and three tile rows,
  // the row kinds are 256 twice and 266 once. The grid must not be empty, or the subtraction of 1
  // would wrap.
  const uint32_t rowKinds[2][2] = {{g.tileHeight(), g.tilesDown() - 1}, {g.tileHeight() + g.extraRows(), 1}};
  const uint32_t colKinds[2][2] = {{g.tileWidth(), g.tilesAcross() - 1}, {g.tileWidth() + g.extraColumns(), 1}};
  for (const auto& rk : rowKinds)
    for (const auto& ck : colKinds) {
      // A grid with a single row or column has no tiles of the ordinary kind. Without this skip, a
      // size that never occurs could make the result 0.
      if (rk[1] == 0 || ck[1] == 0) continue;
      const size_t least = CTileDecoder::MinBlockLength(rk[0], ck[0]);
      if (least == 0) return 0;
      // For 2 rows by 3 columns of one kind and 3 components this adds 18 blocks, each with its
      // marker. The cast comes first so that the product is formed in 64 bits.
      total += uint64_t(rk[1]) * ck[1] * g.components() * (kBlockMarkerSize + uint64_t(least));
    }
  return total;
}

// Reads count records at offset; the caller has checked that they lie inside the source.
bool ReadRecords(ByteSource& source, uint64_t offset, uint32_t count, std::vector<TileInfo>* records) {
  std::vector<uint8_t> bytes(size_t(count) * kTileInfoSize);
  if (!source.ReadAt(offset, bytes.data(), bytes.size())) return false;
  records->resize(count);
  for (uint32_t i = 0; i < count; ++i) (*records)[i] = ReadTileInfo(bytes.data() + size_t(kTileInfoSize) * i);
  return true;
}

// Places the blocks one after the other from dataStart, each after a marker of markerBytes bytes.
bool PlaceBlocks(const std::vector<TileInfo>& records, uint64_t dataStart, uint32_t markerBytes,
                 CompressedDescription* d) {
  d->blocks.resize(records.size());
  uint64_t at = dataStart;
  d->minBlock = records.empty() ? 0 : UINT32_MAX;
  for (size_t i = 0; i < records.size(); ++i) {
    const uint32_t length = records[i].codedLength;
    at += markerBytes;
    // Testing at first keeps the subtraction from wrapping. With a source of 100 bytes and at 90,
    // a length of 10 ends exactly at the end and passes, while 11 fails.
    if (at > d->sourceSize || length > d->sourceSize - at) return false;
    d->blocks[i] = BlockPlace{at, length};
    at += length;
    d->codedBytes += length;
    d->minBlock = std::min(d->minBlock, length);
    d->maxBlock = std::max(d->maxBlock, length);
  }
  return true;
}

// The thumbnail counts only when its size is the one the tiling gives and its bytes lie in the source.
void CheckThumbnail(const CompressedFileHeader& h, CompressedDescription* d) {
  if (h.hasThumbnail == 0) return;
  // Stays damaged unless every test below passes. A bad thumbnail does not fail the read, since
  // the image can be described without it.
  d->thumbnail = ThumbnailState::kDamaged;
  const uint32_t w = d->grid.TiledWidthAt(kThumbnailLevel), ht = d->grid.HeightAt(kThumbnailLevel);
  if (w > 0xFFFF || ht > 0xFFFF || h.thumbWidth != w || h.thumbHeight != ht) return;
  // The thumbnail directly follows the header block, one byte per sample with no row padding: 100
  // by 80 with 3 bands takes 24000 bytes.
  const uint64_t offset = uint64_t(h.blockOffset) + h.blockSize;
  const uint64_t bytes = uint64_t(w) * ht * d->bands;
  if (offset > d->sourceSize || bytes > d->sourceSize - offset) return;
  d->thumbnail = ThumbnailState::kPresent;
  d->thumbWidth = w;
  d->thumbHeight = ht;
  d->thumbOffset = offset;
}

// Header fields of the file form against each other: the image and the tiling its compressor makes.
KorvantaStatus CheckFileHeader(const CompressedFileHeader& h, CompressedDescription* d, std::string* why) {
  if (h.sourceFormat != kFormatBmp && h.sourceFormat != kFormatTiff && h.sourceFormat != kFormatGeoTiff)
    return Fail(why, KORVANTA_STATUS_DAMAGED, "unknown source format");
  if (h.width == 0 || h.height == 0 || h.bitsPerPixel == 0)
    return Fail(why, KORVANTA_STATUS_DAMAGED, "image size is zero");
  // Only 24 bits per pixel means colour; any other nonzero depth must come with a single band.
  const bool colour = h.bitsPerPixel == 24;
  if (h.bands != (colour ? 3u : 1u)) return Fail(why, KORVANTA_STATUS_DAMAGED, "bands do not match the depth");
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32
  // gives 4 words, so 16 bytes.
  const uint64_t stride = ((uint64_t(h.bitsPerPixel) * h.width + 31) / 32) * 4;
  // Two of the tallest row bands the compressor makes (256 rows and a remainder below 256).
  if (stride * std::min<uint64_t>(h.height, 512) > kMaxStripBytes)
    return Fail(why, KORVANTA_STATUS_DAMAGED, "image rows too long");
  // The grid comes from the image size alone and the header's tiling fields are only compared with
  // it. Later loops can therefore rely on the grid and the record count agreeing.
  const TileGrid g = TileGrid::ForFile(h.width, h.height, uint32_t(stride), colour);
  if (g.Empty() || h.tileWidth != g.tileWidth() || h.tileHeight != g.tileHeight() ||
      h.extraColumns != g.extraColumns() || h.extraRows != g.extraRows() || g.RecordCount() != h.tileCount)
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tiling does not match the image size");
  d->sourceFormat = h.sourceFormat;
  d->width = h.width;
  d->height = h.height;
  d->bands = h.bands;
  d->bitsPerPixel = h.bitsPerPixel;
  d->rowStride = uint32_t(stride);
  d->value = h.value;
  d->valueMode = h.valueMode;
  d->lossless = !IsLossy(h.value, uint8_t(h.valueMode));
  d->grid = g;
  return KORVANTA_STATUS_OK;
}

KorvantaStatus ReadFileForm(ByteSource& source, CompressedDescription* d, std::string* why) {
  uint8_t bytes[kFileHeaderSize];
  // Must come before the directory check, which subtracts kFileHeaderSize from the source size.
  if (source.size() < kFileHeaderSize) return Fail(why, KORVANTA_STATUS_DAMAGED, "too short for a compressed file");
  if (!source.ReadAt(0, bytes, kFileHeaderSize)) return Fail(why, KORVANTA_STATUS_IO_ERROR, "cannot read the header");
  const CompressedFileHeader h = ReadCompressedFileHeader(bytes);
  KorvantaStatus s = CheckFileHeader(h, d, why);
  if (s != KORVANTA_STATUS_OK) return s;
  uint64_t directoryBytes = 0;
  if (!DirectoryBytes(h.tileCount, source.size() - kFileHeaderSize, &directoryBytes))
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tile directory runs past the end of the file");
  std::vector<TileInfo> records;
  if (!ReadRecords(source, kFileHeaderSize, h.tileCount, &records))
    return Fail(why, KORVANTA_STATUS_IO_ERROR, "cannot read the tile directory");
  if (!RecordsMatchGrid(records.data(), d->grid))
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tile directory does not match the image");
  // File blocks carry no markers, hence 0; each starts where the previous one ends.
  if (!PlaceBlocks(records, kFileHeaderSize + directoryBytes, 0, d))
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tile data runs past the end of the file");
  // Bounds the header block before memory is sized from blockSize; the sum is formed in 64 bits so
  // that it cannot wrap.
  if (uint64_t(h.blockOffset) + h.blockSize > source.size())
    return Fail(why, KORVANTA_STATUS_DAMAGED, "header block runs past the end of the file");
  d->headerBlockOffset = h.blockOffset;
  d->headerBlock.resize(h.blockSize);
  if (!source.ReadAt(h.blockOffset, d->headerBlock.data(), h.blockSize))
    return Fail(why, KORVANTA_STATUS_IO_ERROR, "cannot read the header block");
  CheckThumbnail(h, d);
  return KORVANTA_STATUS_OK;
}

// Serves both ReadMemoryForm and CheckStreamHeader, and fills d only once every check has passed.
KorvantaStatus CheckMemoryHeader(const MemoryStreamHeader& h, CompressedDescription* d, std::string* why) {
  if (h.tileCount == 0 || h.tileCount > kMaxStreamTiles)
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tile count out of range");
  const bool colour = h.colour != 0;
  if (h.width == 0 || h.height == 0 || h.bands != (colour ? 3u : 1u))
    return Fail(why, KORVANTA_STATUS_DAMAGED, "image size or bands out of range");
  const TileGrid g = TileGrid::ForMemory(h.width, h.height, colour);
  // The header's tilesAcross counts each component separately, so a colour image 4 tiles wide must
  // say 12.
  if (g.Empty() || g.tilesDown() != h.tilesDown || uint64_t(g.tilesAcross()) * g.components() != h.tilesAcross ||
      g.RecordCount() != h.tileCount)
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tiling does not match the image size");
  d->memoryForm = true;
  d->width = h.width;
  d->height = h.height;
  d->bands = h.bands;
  d->bitsPerPixel = colour ? 24 : 8;
  d->lossless = h.lossy == 0;
  d->grid = g;
  return KORVANTA_STATUS_OK;
}

// Relies on the source holding at least kMemoryHeaderSize bytes, or the subtraction below would
// wrap. ReadDescription calls it only after finding the stream marker, which requires that many
// bytes.
KorvantaStatus ReadMemoryForm(ByteSource& source, CompressedDescription* d, std::string* why) {
  uint8_t bytes[kMemoryHeaderSize];
  if (!source.ReadAt(0, bytes, kMemoryHeaderSize)) return Fail(why, KORVANTA_STATUS_IO_ERROR, "cannot read the header");
  const MemoryStreamHeader h = ReadMemoryStreamHeader(bytes);
  KorvantaStatus s = CheckMemoryHeader(h, d, why);
  if (s != KORVANTA_STATUS_OK) return s;
  uint64_t directoryBytes = 0;
  if (!DirectoryBytes(h.tileCount, source.size() - kMemoryHeaderSize, &directoryBytes))
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tile directory runs past the end of the stream");
  std::vector<TileInfo> records;
  if (!ReadRecords(source, kMemoryHeaderSize, h.tileCount, &records))
    return Fail(why, KORVANTA_STATUS_IO_ERROR, "cannot read the tile directory");
  if (!MemoryRecordsMatch(records.data(), h, d->grid))
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tile directory does not match the image");
  // The marker before each block is stepped over, not read or compared here.
  if (!PlaceBlocks(records, kMemoryHeaderSize + directoryBytes, kBlockMarkerSize, d))
    return Fail(why, KORVANTA_STATUS_DAMAGED, "tile data runs past the end of the stream");
  return KORVANTA_STATUS_OK;
}

}  // namespace

bool CompressedDescription::bottomUp() const { return !memoryForm && sourceFormat == kFormatBmp; }

KorvantaStatus ReadDescription(ByteSource& source, CompressedDescription* d, std::string* why) {
  uint8_t start[kMemoryHeaderSize] = {};
  // A source shorter than a memory header is read only as far as it goes; the size tests on n then
  // keep missing bytes from counting as a marker.
  const size_t n = size_t(std::min<uint64_t>(source.size(), kMemoryHeaderSize));
  if (!source.ReadAt(0, start, n)) return Fail(why, KORVANTA_STATUS_IO_ERROR, "cannot read the header");
  const bool fileMagic = n >= 2 && GetLE16(start) == kFileMagic;
  const bool streamMarker = n >= kMemoryHeaderSize && GetLE16(start + 12) == kStreamMarker;
  if (!fileMagic && !streamMarker) return Fail(why, KORVANTA_STATUS_NOT_COMPRESSED, "not a compressed file");
  *d = CompressedDescription{};
  // Has to follow the reset and precede the form readers, which measure block positions against
  // it.
  d->sourceSize = source.size();
  KorvantaStatus s = KORVANTA_STATUS_NOT_COMPRESSED;
  if (fileMagic) {
    // The file form wins when it passes. If it fails for any reason, including a failed read, the
    // memory form is tried only when the stream marker is there too.
    s = ReadFileForm(source, d, why);
    if (s == KORVANTA_STATUS_OK || !streamMarker) return s;
  }
  // A memory stream whose height happens to begin with the file magic.
  std::string fileWhy = *why;
  // Parsed into a separate description so that a failed second attempt leaves the file form's
  // result in *d. After a successful one, *why may still hold the file form's reason, so it means
  // something only when the status is not OK.
  CompressedDescription m;
  m.sourceSize = source.size();
  const KorvantaStatus ms = ReadMemoryForm(source, &m, why);
  if (ms == KORVANTA_STATUS_OK || !fileMagic) {
    *d = std::move(m);
    return ms;
  }
  *why = fileWhy;
  return s;
}

// Uses the lengths PlaceBlocks stored, which exclude the markers, and expects a description that
// ReadDescription accepted.
bool BlocksDecodable(const CompressedDescription& d) {
  return BlocksLongEnough(d.grid, [&](size_t i) { return d.blocks[i].length; });
}

// header must point to kMemoryHeaderSize readable bytes, whatever streamLength says. layout is
// written only on success.
KorvantaStatus CheckStreamHeader(const uint8_t* header, uint64_t streamLength, StreamLayout* layout) {
  if (streamLength < kMemoryHeaderSize) return KORVANTA_STATUS_NOT_COMPRESSED;
  const MemoryStreamHeader h = ReadMemoryStreamHeader(header);
  if (h.marker != kStreamMarker) return KORVANTA_STATUS_NOT_COMPRESSED;
  CompressedDescription d;
  std::string why;
  const KorvantaStatus s = CheckMemoryHeader(h, &d, &why);
  if (s != KORVANTA_STATUS_OK) return s;
  uint64_t directoryBytes = 0;
  if (!DirectoryBytes(h.tileCount, streamLength - kMemoryHeaderSize, &directoryBytes)) return KORVANTA_STATUS_DAMAGED;
  const uint64_t prefix = kMemoryHeaderSize + directoryBytes;
  const uint64_t least = LeastStreamBytes(d.grid);
  // Rejects a stream from its header alone: with 1000 bytes in all and a prefix of 200, tiles
  // needing at least 801 cannot fit.
  if (least == 0 || least > streamLength - prefix) return KORVANTA_STATUS_DAMAGED;
  layout->header = h;
  layout->grid = d.grid;
  layout->bands = d.bands;
  layout->prefixBytes = prefix;
  // Zero marks the length as not yet known; CheckStreamRecords replaces it with the sum from the
  // directory.
  layout->streamBytes = 0;
  return KORVANTA_STATUS_OK;
}

// prefix is the start of the stream, not of the directory, since the header size is added here.
// records must have room for tileCount entries.
void ReadStreamRecords(const uint8_t* prefix, const StreamLayout& layout, TileInfo* records) {
  for (uint32_t i = 0; i < layout.header.tileCount; ++i)
    records[i] = ReadTileInfo(prefix + kMemoryHeaderSize + size_t(kTileInfoSize) * i);
}

KorvantaStatus CheckStreamRecords(const TileInfo* records, uint64_t streamLength, StreamLayout* layout) {
  const MemoryStreamHeader& h = layout->header;
  if (!MemoryRecordsMatch(records, h, layout->grid) ||
      !BlocksLongEnough(layout->grid, [&](size_t i) { return records[i].codedLength; }))
    return KORVANTA_STATUS_DAMAGED;
  uint64_t total = layout->prefixBytes;
  // Each block adds its marker and its coded length, in 64 bits. Bytes beyond the total are
  // accepted, so streamBytes may be smaller than streamLength.
  for (uint32_t i = 0; i < h.tileCount; ++i) total += kBlockMarkerSize + uint64_t(records[i].codedLength);
  if (total > streamLength) return KORVANTA_STATUS_DAMAGED;
  layout->streamBytes = total;
  return KORVANTA_STATUS_OK;
}

}  // namespace korvanta

// available is how many bytes data holds, streamLength how long the whole stream is. Once the
// arguments are accepted, out is cleared, so a later failure leaves it zeroed.
extern "C" KorvantaStatus KorvantaCheckMemoryStream(const uint8_t* data, size_t available, uint64_t streamLength,
                                                    KorvantaStreamLayout* out) {
  using namespace korvanta;
  if (data == nullptr || out == nullptr || available < kMemoryHeaderSize) return KORVANTA_STATUS_INVALID_ARGUMENT;
  *out = KorvantaStreamLayout{};
  StreamLayout layout;
  KorvantaStatus status = CheckStreamHeader(data, streamLength, &layout);
  if (status != KORVANTA_STATUS_OK) return status;
  // With only part of the directory at hand, the call still succeeds on the header alone and
  // streamBytes stays 0. A caller can then fetch prefixBytes bytes and call again for the full
  // check.
  if (available >= layout.prefixBytes) {
    std::vector<TileInfo> records;
    try {
      records.resize(layout.header.tileCount);
    } catch (const std::bad_alloc&) {
      // An allocation failure here becomes a status code, so that this exception does not reach a
      // C caller.
      return KORVANTA_STATUS_OUT_OF_MEMORY;
    }
    ReadStreamRecords(data, layout, records.data());
    status = CheckStreamRecords(records.data(), streamLength, &layout);
    if (status != KORVANTA_STATUS_OK) return status;
  }
  out->width = layout.header.width;
  out->height = layout.header.height;
  out->bands = layout.bands;
  out->prefixBytes = layout.prefixBytes;
  out->streamBytes = layout.streamBytes;
  out->rasterBytes = uint64_t(layout.header.width) * layout.header.height * layout.bands;
  return KORVANTA_STATUS_OK;
}
