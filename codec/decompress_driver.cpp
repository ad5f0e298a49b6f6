// Decompression driver: reads the compressed form, decodes every tile and places it in the output.
#include <algorithm>
#include <cstring>

#include "codec/atomic_file.h"
#include "codec/band_limit.h"
#include "codec/codec_internal.h"
#include "codec/colour_transform.h"
#include "codec/stream_layout.h"
#include "codec/tile_pool.h"
#include "imagefile/stream_io.h"

namespace korvanta {

namespace {

constexpr uint64_t kMaxStripBytes = uint64_t(1) << 30;

}  // namespace

void CWaveletCodec::PlaceTile(uint32_t destRowLength, uint32_t rows, uint32_t rowBytes, uint32_t tileRowHeight,
                              uint32_t tileRow, uint32_t xOffset, const uint8_t* src, uint8_t* dest) const {
  uint8_t* d = dest + xOffset + (wholeImage ? size_t(tileRow) * tileRowHeight * destRowLength : 0);
  for (uint32_t r = 0; r < rows; ++r) {
    std::memcpy(d, src, rowBytes);
    src += rowBytes;
    d += destRowLength;
  }
}

// Queues the tiles of one tile row (blocks[i] is record firstRecord + i) on the pool, to be decoded and
// placed at dest, whose rows are destRowLength bytes apart; done once pool_->WaitOldest() returns. The
// blocks and dest must stay in place until then.
bool CWaveletCodec::DecodeTileRow(uint32_t tileRow, uint32_t firstRecord, uint32_t spatialCols,
                                  const uint8_t* const* blocks, uint8_t* dest, uint32_t destRowLength) {
  const uint32_t components = colour ? 3 : 1;
  auto job = [this, tileRow, firstRecord, components, blocks, dest, destRowLength](uint32_t c, uint32_t w) -> bool {
    Worker& worker = *workers_[w];
    uint32_t rows = 0, cols = 0;
    for (uint32_t k = 0; k < components; ++k) {
      const TileInfo& t = tiles[firstRecord + c * components + k];
      rows = t.rows;
      cols = t.cols;
      const size_t g = size_t(rows) * cols;
      if (!worker.decoder->DecodeTile(blocks[c * components + k], t.codedLength, worker.planes.data() + k * g, rows,
                                      cols))
        return false;
    }
    const size_t g = size_t(rows) * cols;
    if (colour) {
      ColourInverseTo(worker.planes.data(), rows, cols, worker.pixels.data());
    } else {
      for (size_t i = 0; i < g; ++i) {
        const int32_t v = worker.planes[i];
        worker.pixels[i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
    PlaceTile(destRowLength, rows, cols * components, params->tileHeight, tileRow,
              c * params->tileWidth * components, worker.pixels.data(), dest);
    return true;
  };
  return pool_->Post(spatialCols, std::move(job));
}

// Everything the stream claims is checked against its length before anything is sized from it.
bool CWaveletCodec::ReadMemoryHeader(const uint8_t* stream, uint32_t streamLength) {
  StreamLayout layout;
  if (CheckStreamHeader(stream, streamLength, &layout) != KORVANTA_STATUS_OK) return false;
  const MemoryStreamHeader& h = layout.header;
  tiles.reset(new TileInfo[h.tileCount]);
  ReadStreamRecords(stream, layout, tiles.get());
  if (CheckStreamRecords(tiles.get(), streamLength, &layout) != KORVANTA_STATUS_OK) return false;

  const StoredTiling& g = layout.tiling;
  colour = h.colour ? 1 : 0;
  streamTilesDown = h.tilesDown;
  streamTilesAcross = h.tilesAcross;
  params.reset(new CodecParams);
  CodecParams& p = *params;
  p.width = h.width;
  p.height = h.height;
  p.bands = layout.bands;
  p.tileWidth = g.tileWidth;
  p.tileHeight = g.tileHeight;
  p.tilesDown = g.tilesDown;
  p.tilesAcross = g.tilesAcross;
  p.tileCount = h.tileCount;
  p.extraColumns = g.extraColumns;
  p.extraRows = g.extraRows;
  wholeImage = 1;
  return true;
}

bool CWaveletCodec::DecodeMemory(const uint8_t* stream, uint32_t streamLength, uint8_t* dest, uint32_t destCapacity) {
  const CodecParams& p = *params;
  const uint32_t components = colour ? 3 : 1;
  // In 64 bits: a colour row of more than 2^32 / 3 pixels must not wrap to a short one.
  const uint64_t destRowLength = uint64_t(p.width) * components;
  if (destRowLength * p.height > destCapacity) return false;
  if (!PrepareWorkers(p.tileHeight + p.extraRows, p.tileWidth + p.extraColumns, false)) return false;

  uint64_t position = kMemoryHeaderSize + uint64_t(kTileInfoSize) * p.tileCount;
  std::vector<const uint8_t*> blocks[2];
  for (std::vector<const uint8_t*>& b : blocks) b.resize(p.tilesAcross);
  // Tile row r + 1 is queued before row r is waited for; jobs still running are waited for on every way
  // out. Walking the markers of a row, a bad one ends the run after the tiles before it are placed.
  PoolDrain drain{pool_.get()};
  uint32_t queued = 0;
  bool markersGood = true, posted = true;
  auto queueNext = [&]() {
    const uint32_t r = queued++;
    const uint32_t record = r * p.tilesAcross;
    uint32_t good = 0;
    for (; good < p.tilesAcross; ++good) {
      const TileInfo& t = tiles[record + good];
      if (position + 2 > streamLength || stream[position] != 0x55 || stream[position + 1] != 0x55) break;
      if (position + 2 + t.codedLength > streamLength) break;
      blocks[r & 1][good] = stream + position + 2;
      position += 2 + uint64_t(t.codedLength);
    }
    markersGood = good == p.tilesAcross;
    posted = DecodeTileRow(r, record, good / components, blocks[r & 1].data(), dest, uint32_t(destRowLength));
  };
  if (p.tilesDown != 0) queueNext();
  for (uint32_t r = 0; r < queued; ++r) {
    if (!posted) return false;
    if (markersGood && queued < p.tilesDown) queueNext();
    if (!pool_->WaitOldest()) return false;
  }
  return markersGood && posted;
}

bool CWaveletCodec::ReadFileHeader(const char* sourcePath, const char* targetPath) {
  if (!sourcePath || !targetPath || !*sourcePath || !*targetPath) return false;
  sourceFile = std::fopen(sourcePath, "rb");
  if (!sourceFile) return false;
  fileHeader.reset(new uint8_t[kFileHeaderSize]);
  if (!ReadAt(sourceFile, 0, fileHeader.get(), kFileHeaderSize)) return false;
  const CompressedFileHeader h = ReadCompressedFileHeader(fileHeader.get());
  if (h.magic != kFileMagic) return false;
  if (h.sourceFormat == kFormatTiff) {
    fileKind = kKindTiff;
  } else if (h.sourceFormat == kFormatGeoTiff) {
    fileKind = kKindGeoTiff;
  } else if (h.sourceFormat == kFormatBmp) {
    fileKind = kKindBmp;
  } else {
    return false;
  }
  uint64_t fileSize = 0;
  if (!StreamSize(sourceFile, &fileSize)) return false;

  // Geometry: what the compressor makes for an image of this size.
  if (h.width == 0 || h.height == 0 || h.tileWidth == 0 || h.tileHeight == 0) return false;
  colourFile = h.bitsPerPixel == 24 ? 1 : 0;
  colour = colourFile;
  if (h.bands != (colour ? 3u : 1u) || h.bitsPerPixel == 0) return false;
  const uint64_t stride64 = ((uint64_t(h.bitsPerPixel) * h.width + 31) / 32) * 4;
  if (stride64 * std::min<uint64_t>(h.height, 2 * kNominalTile) > kMaxStripBytes) return false;
  StoredTiling g;
  g.tileWidth = FileTileWidth(h.width, uint32_t(stride64), colour);
  g.tileHeight = std::min(h.height, kNominalTile);
  const uint32_t tiledLength = colour ? h.width : uint32_t(stride64);
  g.spatialCols = tiledLength / g.tileWidth;
  g.extraColumns = tiledLength % g.tileWidth;
  g.tilesDown = h.height / g.tileHeight;
  g.extraRows = h.height % g.tileHeight;
  g.tilesAcross = g.spatialCols * (colour ? 3 : 1);
  if (h.tileWidth != g.tileWidth || h.tileHeight != g.tileHeight || h.extraColumns != g.extraColumns ||
      h.extraRows != g.extraRows || uint64_t(g.tilesDown) * g.tilesAcross != h.tileCount)
    return false;
  // The rows of one band of tile rows must fit in the band limit.
  bandBuffers_ = BandBuffers(stride64 * (g.tileHeight + g.extraRows), BandLimitBytes());
  if (bandBuffers_ == 0) return false;

  uint64_t directoryBytes = 0;
  if (!DirectoryBytes(h.tileCount, fileSize - kFileHeaderSize, &directoryBytes)) return false;
  std::vector<uint8_t> directory(directoryBytes);
  if (!ReadAt(sourceFile, kFileHeaderSize, directory.data(), directory.size())) return false;
  tiles.reset(new TileInfo[h.tileCount]);
  for (uint32_t i = 0; i < h.tileCount; ++i) tiles[i] = ReadTileInfo(directory.data() + size_t(kTileInfoSize) * i);
  if (!RecordsMatch(tiles.get(), g, colour ? 3 : 1)) return false;
  if (kFileHeaderSize + directoryBytes + BlockBytes(tiles.get(), h.tileCount, 0) > fileSize) return false;
  if (uint64_t(h.blockOffset) + h.blockSize > fileSize) return false;

  params.reset(new CodecParams);
  CodecParams& p = *params;
  p.width = h.width;
  p.height = h.height;
  p.bands = h.bands;
  p.bitsPerPixel = h.bitsPerPixel;
  p.tileWidth = g.tileWidth;
  p.tileHeight = g.tileHeight;
  p.extraColumns = g.extraColumns;
  p.extraRows = g.extraRows;
  p.tilesDown = g.tilesDown;
  p.tilesAcross = g.tilesAcross;
  p.tileCount = h.tileCount;
  streamTilesAcross = g.tilesAcross;
  streamTilesDown = g.tilesDown;

  imageInfo = ImageInfo{};
  imageInfo.formatCode = kFormatCompressed;
  imageInfo.height = h.height;
  imageInfo.width = h.width;
  imageInfo.bitsPerPixel = h.bitsPerPixel;
  imageInfo.bytesPerPixel = int32_t(h.bands);
  imageInfo.headerSize = h.blockSize;
  imageInfo.rowStride = uint32_t(stride64);
  headerBlockSize = h.blockSize;
  wholeImage = 0;

  output_.reset(new AtomicOutputFile);
  if (!output_->Open(targetPath)) return false;
  targetFile = output_->file();
  return PrepareWorkers(p.tileHeight + p.extraRows, p.tileWidth + p.extraColumns, false);
}

bool CWaveletCodec::DecodeFile() {
  const CodecParams& p = *params;
  const CompressedFileHeader h = ReadCompressedFileHeader(fileHeader.get());
  headerBlock.reset(new uint8_t[std::max<uint32_t>(headerBlockSize, 1)]);
  if (!ReadAt(sourceFile, h.blockOffset, headerBlock.get(), headerBlockSize)) return false;
  if (!WriteImageHeader(session_, targetFile, imageInfo, fileKind, headerBlock.get())) return false;

  const uint32_t components = colour ? 3 : 1;
  // Two tile rows in flight when two bands fit in the band limit: the coded blocks of the next are read
  // while the current is decoded, and a row is written out while the next is decoded. Otherwise one
  // band, decoded and then written. The strips are zero-filled once: the fill bytes at the end of colour
  // rows, which no tile covers, are written as zero.
  const uint32_t buffers = bandBuffers_;
  std::vector<uint8_t> strips[2], coded[2];
  std::vector<const uint8_t*> blocks[2];
  for (uint32_t i = 0; i < buffers; ++i) strips[i].assign(size_t(imageInfo.rowStride) * (p.tileHeight + p.extraRows), 0);
  for (std::vector<const uint8_t*>& b : blocks) b.resize(p.tilesAcross);
  auto strip = [&](uint32_t r) -> uint8_t* { return strips[buffers == 2 ? (r & 1) : 0].data(); };
  uint64_t position = kFileHeaderSize + uint64_t(kTileInfoSize) * p.tileCount;
  uint64_t fileSize = 0;
  if (!StreamSize(sourceFile, &fileSize) || !SeekTo(sourceFile, position)) return false;
  // Jobs still using the buffers are waited for on every way out.
  PoolDrain drain{pool_.get()};
  auto queue = [&](uint32_t r) -> bool {
    const uint32_t record = r * p.tilesAcross;
    const uint64_t rowBytes = BlockBytes(tiles.get() + record, p.tilesAcross, 0);
    if (position + rowBytes > fileSize) return false;
    std::vector<uint8_t>& bytes = coded[r & 1];
    bytes.resize(size_t(rowBytes));
    if (rowBytes && std::fread(bytes.data(), 1, bytes.size(), sourceFile) != bytes.size()) return false;
    size_t at = 0;
    for (uint32_t i = 0; i < p.tilesAcross; ++i) {
      blocks[r & 1][i] = bytes.data() + at;
      at += tiles[record + i].codedLength;
    }
    position += rowBytes;
    return DecodeTileRow(r, record, p.tilesAcross / components, blocks[r & 1].data(), strip(r), imageInfo.rowStride);
  };
  if (p.tilesDown != 0 && !queue(0)) return false;
  for (uint32_t r = 0; r < p.tilesDown; ++r) {
    const bool more = r + 1 < p.tilesDown;
    if (buffers == 2 && more && !queue(r + 1)) return false;
    if (!pool_->WaitOldest()) return false;
    const uint32_t rows = p.tileHeight + (r + 1 == p.tilesDown ? p.extraRows : 0);
    if (!WriteImageRows(session_, targetFile, imageInfo, fileKind, r * p.tileHeight, rows, strip(r))) return false;
    if (options_.progress) options_.progress(options_.progressUser, r + 1, p.tilesDown);
    if (buffers == 1 && more && !queue(r + 1)) return false;
  }
  return true;
}

}  // namespace korvanta
