// Compression driver: tiles the image, codes every tile plane and writes the compressed form.
#include <algorithm>
#include <cstring>

#include "codec/atomic_file.h"
#include "codec/band_limit.h"
#include "codec/codec_internal.h"
#include "codec/colour_transform.h"
#include "codec/tile_pool.h"
#include "imagefile/stream_io.h"

namespace korvanta {

namespace {

constexpr uint32_t kNominalTile = 256;
// Largest row band a file run holds at once.
constexpr uint64_t kMaxStripBytes = uint64_t(1) << 30;

void CountBlock(KorvantaCompressStats& stats, const TileEncodeReport& rep) {
  ++stats.blockCount;
  if (rep.exact) return;
  ++stats.inexactBlocks;
  if (rep.budgetReached) ++stats.budgetBlocks;
  if (rep.excessPlanes) ++stats.planeBlocks;
}

}  // namespace

float CWaveletCodec::ComponentValue(int component) const {
  if (!lossy) return params->value;
  return params->valueMode == 0 ? ScaleRatio(params->value, component) : ScaleQuality(params->value, component);
}

void CWaveletCodec::CopyTileRows(uint32_t rows, uint32_t rowBytes, uint32_t sourceRowLength, uint64_t tileRowOffset,
                                 uint32_t xOffset, uint8_t* dst, const uint8_t* src) const {
  const uint8_t* s = src + tileRowOffset + xOffset;
  for (uint32_t r = 0; r < rows; ++r) {
    std::memcpy(dst, s, rowBytes);
    dst += rowBytes;
    s += sourceRowLength;
  }
}

void CWaveletCodec::RecordTile(uint32_t index, uint32_t tileRow, uint32_t column, uint32_t rows, uint32_t cols,
                               uint32_t offset, uint32_t codedLength) {
  TileInfo& t = tiles[index];
  t = TileInfo{};
  t.tileCount = params->tileCount;
  t.index = index;
  t.imageHeight = params->height;
  t.imageWidth = params->width;
  t.cols = cols;
  t.rows = rows;
  t.bitsPerPixel = params->bitsPerPixel;
  t.x = (column / params->bands) * params->tileWidth;
  t.y = tileRow * params->tileHeight;
  t.tileRow = tileRow;
  t.column = column;
  t.offset = offset;
  t.codedLength = codedLength;
}

bool CWaveletCodec::SetupMemoryCompression(uint32_t height, uint32_t width, uint32_t bitsPerPixel, uint32_t bands,
                                           float value, uint8_t valueMode) {
  if (width == 0 || height == 0) return false;
  colour = bitsPerPixel == 24 ? 1 : 0;
  // The tile loops count components from bands and decide colour from the depth: the two must agree.
  if (bands != (colour ? 3u : 1u)) return false;
  if (uint64_t(width) * height * bands > kMaxMemoryImageBytes) return false;
  params.reset(new CodecParams);
  CodecParams& p = *params;
  p.tileWidth = p.tileHeight = kNominalTile;
  if (width < kNominalTile || height < kNominalTile) {
    p.tileWidth = width;
    p.tileHeight = height;
  }
  p.width = width;
  p.height = height;
  p.bands = bands;
  p.bitsPerPixel = colour ? 24 : 8;
  p.value = value;
  p.valueMode = valueMode;
  rowLength = colour ? width * 3 : width;
  p.tilesAcross = colour ? (width / p.tileWidth) * 3 : width / p.tileWidth;
  p.extraColumns = width % p.tileWidth;
  p.tilesDown = height / p.tileHeight;
  p.extraRows = height % p.tileHeight;
  p.tileCount = p.tilesDown * p.tilesAcross;
  p.imageSize = uint32_t(width * height);
  lossy = IsLossy(value, valueMode) ? 1 : 0;
  wholeImage = 1;
  // A single-tile image can be larger than any tile the tile coder takes: refuse it before the
  // tile buffers are sized for it.
  if (CTileEncoder::MaxBlockLength(p.tileHeight + p.extraRows, p.tileWidth + p.extraColumns) == 0) return false;
  tiles.reset(new TileInfo[p.tileCount]);
  return PrepareWorkers(p.tileHeight + p.extraRows, p.tileWidth + p.extraColumns, true);
}

bool CWaveletCodec::SetupFileCompression(const char* sourcePath, const char* targetPath, float value,
                                         uint8_t valueMode, int32_t kind) {
  if (!sourcePath || !targetPath || !*sourcePath || !*targetPath) return false;
  params.reset(new CodecParams);
  headerBlock.reset(new uint8_t[kHeaderBlockCapacity]());
  sourceFile = std::fopen(sourcePath, "rb");
  if (!sourceFile) return false;
  lossy = IsLossy(value, valueMode) ? 1 : 0;

  imageInfo = ImageInfo{};
  imageInfo.fileName = sourcePath;
  fileKind = kind;
  if (!OpenImageFile(session_, sourceFile, fileKind, imageInfo, headerBlock.get())) return false;
  if (imageInfo.formatCode == kFormatGeoTiff) fileKind = kKindGeoTiff;

  const uint32_t width = imageInfo.width, height = imageInfo.height;
  if (width == 0 || height == 0 || imageInfo.rowStride == 0) return false;
  CodecParams& p = *params;
  p.tileWidth = FileTileWidth(width, imageInfo.rowStride, imageInfo.bitsPerPixel == 24);
  p.tileHeight = std::min(height, kNominalTile);
  if (imageInfo.bitsPerPixel == 24) {
    // Colour needs three bytes per pixel; anything else with more than one band cannot be coded.
    if (imageInfo.bytesPerPixel != 3) return false;
    colourFile = 1;
    colour = 1;
    p.tilesAcross = (width / p.tileWidth) * 3;
    p.extraColumns = width % p.tileWidth;
  } else {
    if (imageInfo.bytesPerPixel != 1) return false;
    colourFile = 0;
    colour = 0;
    p.tilesAcross = imageInfo.rowStride / p.tileWidth;
    p.extraColumns = imageInfo.rowStride % p.tileWidth;
  }
  rowLength = imageInfo.rowStride;
  p.tilesDown = height / p.tileHeight;
  p.extraRows = height % p.tileHeight;
  p.tileCount = p.tilesDown * p.tilesAcross;
  p.width = width;
  p.height = height;
  p.bands = uint32_t(imageInfo.bytesPerPixel);
  p.bitsPerPixel = imageInfo.bitsPerPixel;
  p.imageSize = imageInfo.imageSize;
  p.value = value;
  p.valueMode = valueMode;
  headerBlockSize = imageInfo.headerSize;
  sourceFormat = imageInfo.formatCode;
  if (uint64_t(rowLength) * (p.tileHeight + p.extraRows) > kMaxStripBytes) return false;
  // Nothing is sized from the image before its file is known to hold data for all of it.
  if (!ImageDataPresent(session_, fileKind, imageInfo)) return false;
  bandBuffers_ = BandBuffers(uint64_t(rowLength) * (p.tileHeight + p.extraRows), BandLimitBytes());
  if (bandBuffers_ == 0) return false;

  tiles.reset(new TileInfo[p.tileCount]);
  fileHeader.reset(new uint8_t[kFileHeaderSize]());
  wholeImage = 0;
  output_.reset(new AtomicOutputFile);
  if (!output_->Open(targetPath)) return false;
  targetFile = output_->file();
  return PrepareWorkers(p.tileHeight + p.extraRows, p.tileWidth + p.extraColumns, true);
}

// Queues the tiles of tile row tileRow, whose source rows start at rowsBase (rowsStride bytes apart),
// on the pool; its results are in jobs_[(tileRow % 2) * spatial columns + column] once pool_->WaitOldest()
// has returned. The source rows must stay in place until then.
bool CWaveletCodec::EncodeTileRow(uint32_t tileRow, const uint8_t* rowsBase, uint32_t rowsStride) {
  const CodecParams& p = *params;
  const uint32_t spatialCols = colour ? p.tilesAcross / 3 : p.tilesAcross;
  const uint32_t rows = p.tileHeight + (tileRow + 1 == p.tilesDown ? p.extraRows : 0);
  // Two slots: a tile row is coded while the one before it is written out. Sized before the first
  // row is queued, never while jobs run.
  if (tileRow == 0 && jobs_.size() < 2 * size_t(spatialCols)) jobs_.resize(2 * size_t(spatialCols));
  TileJob* const slot = jobs_.data() + size_t(tileRow & 1) * spatialCols;
  const uint32_t bytesPerSample = colour ? 3 : 1;

  auto job = [this, slot, rows, spatialCols, rowsBase, rowsStride, bytesPerSample, tileRow](uint32_t c,
                                                                                           uint32_t w) -> bool {
    const CodecParams& p = *params;
    Worker& worker = *workers_[w];
    TileJob& j = slot[c];
    j.rows = rows;
    j.cols = p.tileWidth + (c + 1 == spatialCols ? p.extraColumns : 0);
    j.components = colour ? 3 : 1;
    const size_t g = size_t(j.rows) * j.cols;
    CopyTileRows(j.rows, j.cols * bytesPerSample, rowsStride, 0, c * p.tileWidth * bytesPerSample,
                 worker.pixels.data(), rowsBase);
    if (colour) {
      ColourForward(worker.planes.data(), j.rows, j.cols, worker.pixels.data());
    } else {
      for (size_t i = 0; i < g; ++i) worker.planes[i] = int16_t(worker.pixels[i]);
    }
    // The blocks go straight into the job's buffer, which keeps its capacity from row to row.
    j.data.clear();
    if (plan_) {
      const uint32_t first = tileRow * p.tilesAcross + c * j.components;  // record of the tile's first plane
      for (uint32_t k = 0; k < j.components; ++k)
        if (!RatePlane(worker, j, worker.planes.data() + k * g, first + k, k)) return false;
      return plan_->measuring || TileError(worker, j, c);
    }
    for (uint32_t k = 0; k < j.components; ++k) {
      const float value = colour ? ComponentValue(int(k)) : p.value;
      if (!worker.encoder->EncodeTile(worker.planes.data() + k * g, j.rows, j.cols, &j.data, &j.length[k], value,
                                      p.valueMode, &j.llWidth, &j.llHeight, &j.report[k]))
        return false;
    }
    return true;
  };
  return pool_->Post(spatialCols, std::move(job));
}

bool CWaveletCodec::EncodeMemory(const uint8_t* src, uint8_t* dest, uint32_t destCapacity, uint32_t* length) {
  const CodecParams& p = *params;
  const uint64_t directoryEnd = kMemoryHeaderSize + uint64_t(kTileInfoSize) * p.tileCount;
  if (directoryEnd > destCapacity) return false;
  uint64_t offset = 0;  // from the start of the tile data
  uint32_t index = 0;
  stats_ = KorvantaCompressStats{};
  const uint32_t spatialCols = colour ? p.tilesAcross / 3 : p.tilesAcross;
  // Tile row r + 1 is queued before row r is written; jobs still running are waited for on every way out.
  PoolDrain drain{pool_.get()};
  auto queue = [&](uint32_t r) { return EncodeTileRow(r, src + uint64_t(r) * p.tileHeight * rowLength, rowLength); };
  if (p.tilesDown != 0 && !queue(0)) return false;
  for (uint32_t r = 0; r < p.tilesDown; ++r) {
    if (r + 1 < p.tilesDown && !queue(r + 1)) return false;
    if (!pool_->WaitOldest()) return false;
    const TileJob* const slot = jobs_.data() + size_t(r & 1) * spatialCols;
    uint32_t column = 0;
    for (uint32_t c = 0; c < spatialCols; ++c) {
      const TileJob& j = slot[c];
      size_t used = 0;
      for (uint32_t k = 0; k < j.components; ++k) {
        const uint32_t len = j.length[k];
        if (directoryEnd + offset + 2 + len > destCapacity) return false;
        RecordTile(index, r, column, j.rows, j.cols, uint32_t(offset), len);
        uint8_t* out = dest + directoryEnd + offset;
        out[0] = 0x55;
        out[1] = 0x55;
        std::memcpy(out + 2, j.data.data() + used, len);
        used += len;
        offset += 2 + uint64_t(len);
        CountBlock(stats_, j.report[k]);
        ++index;
        ++column;
      }
      if (plan_) plan_->error += j.error;
    }
    if (options_.progress) options_.progress(options_.progressUser, r + 1, p.tilesDown);
  }
  MemoryStreamHeader h;
  h.height = p.height;
  h.width = p.width;
  h.bands = p.bands;
  h.colour = uint8_t(colour);
  h.lossy = plan_ ? uint8_t(stats_.inexactBlocks != 0) : lossy;
  h.tilesDown = p.tilesDown;
  h.tilesAcross = p.tilesAcross;
  h.pixelCount = uint32_t(p.width * p.height);
  h.tileCount = p.tileCount;
  WriteMemoryStreamHeader(h, dest);
  for (uint32_t i = 0; i < p.tileCount; ++i) WriteTileInfo(tiles[i], dest + kMemoryHeaderSize + kTileInfoSize * i);
  *length = uint32_t(directoryEnd + offset);
  stats_.compressedBytes = directoryEnd + offset;
  return true;
}

void CWaveletCodec::WriteFileHeader(uint32_t blockOffset, uint32_t thumbWidth, uint32_t thumbHeight,
                                    bool hasThumbnail) {
  const CodecParams& p = *params;
  CompressedFileHeader h;
  h.magic = kFileMagic;
  h.sourceFormat = sourceFormat;
  h.directorySize = uint16_t(p.tileCount * kTileInfoSize);
  h.dataOffset = kFileHeaderSize + h.directorySize;
  h.height = p.height;
  h.width = p.width;
  h.bands = p.bands;
  h.bitsPerPixel = p.bitsPerPixel;
  h.value = p.value;
  h.valueMode = p.valueMode;
  h.hasThumbnail = hasThumbnail ? 1 : 0;
  h.tileWidth = p.tileWidth;
  h.tileHeight = p.tileHeight;
  h.extraColumns = p.extraColumns;
  h.extraRows = p.extraRows;
  h.directoryOffset = kFileHeaderSize;
  h.blockOffset = blockOffset;
  h.blockSize = headerBlockSize;
  // Signed 32-bit sum, stored sign-extended.
  const uint32_t end = blockOffset + (thumbHeight & 0xFFFF) * (thumbWidth & 0xFFFF) + headerBlockSize;
  h.endOffset = int64_t(int32_t(end));
  h.tileCount = p.tileCount;
  h.thumbHeight = thumbHeight & 0xFFFF;
  h.thumbWidth = thumbWidth & 0xFFFF;
  WriteCompressedFileHeader(h, fileHeader.get());
}

// Whether a file run makes a thumbnail, and its size in pixels.
bool CWaveletCodec::ThumbnailGeometry(uint32_t* thumbWidth, uint32_t* thumbHeight) const {
  const CodecParams& p = *params;
  const uint32_t thumbW = colour ? p.width : rowLength;
  *thumbWidth = HalveFive(thumbW - p.tileWidth - p.extraColumns) + HalveFive(p.tileWidth + p.extraColumns);
  *thumbHeight = HalveFive(p.height - p.tileHeight - p.extraRows) + HalveFive(p.tileHeight + p.extraRows);
  return uint32_t(p.width * p.height * p.bands) >= 1000000u;
}

bool CWaveletCodec::EncodeFile() {
  const CodecParams& p = *params;
  const uint32_t bands = colour ? 3 : 1;
  uint32_t thumbWidth = 0, thumbHeight = 0;
  const bool hasThumbnail = ThumbnailGeometry(&thumbWidth, &thumbHeight);
  const uint32_t thumbRowBytes = thumbWidth * bands;
  std::vector<uint8_t> thumbnail;
  if (hasThumbnail) thumbnail.assign(size_t(thumbRowBytes) * thumbHeight, 0);
  // Source rows of two tile rows when both fit in the band limit: the next is read while the current is
  // coded. Otherwise one, read once the tile row before it is written.
  const uint32_t buffers = bandBuffers_;
  std::vector<uint8_t> strips[2];
  for (uint32_t i = 0; i < buffers; ++i) strips[i].resize(size_t(rowLength) * (p.tileHeight + p.extraRows));
  std::vector<int16_t> llPlanes;
  std::vector<uint8_t> llPixels;

  const uint64_t dataStart = kFileHeaderSize + uint64_t(kTileInfoSize) * p.tileCount;
  if (!SeekTo(targetFile, dataStart)) return false;
  uint64_t offset = 0;
  uint32_t index = 0;
  stats_ = KorvantaCompressStats{};
  const uint32_t spatialCols = colour ? p.tilesAcross / 3 : p.tilesAcross;
  // Tile row r + 1 is read and queued before row r is written; jobs still using the strips are waited
  // for on every way out.
  PoolDrain drain{pool_.get()};
  auto queue = [&](uint32_t r) {
    const uint32_t rows = p.tileHeight + (r + 1 == p.tilesDown ? p.extraRows : 0);
    uint8_t* strip = strips[buffers == 2 ? (r & 1) : 0].data();
    return ReadImageRows(session_, sourceFile, fileKind, imageInfo, r * p.tileHeight, rows, strip) &&
           EncodeTileRow(r, strip, rowLength);
  };
  if (p.tilesDown != 0 && !queue(0)) return false;
  for (uint32_t r = 0; r < p.tilesDown; ++r) {
    if (buffers == 2 && r + 1 < p.tilesDown && !queue(r + 1)) return false;
    if (!pool_->WaitOldest()) return false;
    if (buffers == 1 && r + 1 < p.tilesDown && !queue(r + 1)) return false;
    const TileJob* const slot = jobs_.data() + size_t(r & 1) * spatialCols;
    uint32_t column = 0;
    uint32_t thumbColumn = 0;  // in bytes
    const uint32_t thumbRow = r * HalveFive(p.tileHeight);
    for (uint32_t c = 0; c < spatialCols; ++c) {
      const TileJob& j = slot[c];
      size_t used = 0;
      for (uint32_t k = 0; k < j.components; ++k) {
        const uint32_t len = j.length[k];
        RecordTile(index, r, column, j.rows, j.cols, uint32_t(offset), len);
        if (std::fwrite(j.data.data() + used, 1, len, targetFile) != len) return false;
        used += len;
        offset += len;
        CountBlock(stats_, j.report[k]);
        ++index;
        ++column;
      }
      if (hasThumbnail) {
        // The lowest band opens every coded block as raw little-endian samples.
        const uint32_t f = j.llWidth * j.llHeight;
        const uint32_t llRowBytes = j.llWidth * bands;
        if (thumbRow + j.llHeight > thumbHeight || thumbColumn + llRowBytes > thumbRowBytes) return false;
        llPixels.resize(size_t(f) * bands);
        if (colour) {
          llPlanes.resize(size_t(f) * 3);
          size_t blockStart = 0;
          for (uint32_t k = 0; k < 3; ++k) {
            const uint8_t* b = j.data.data() + blockStart;
            for (uint32_t i = 0; i < f; ++i) llPlanes[k * f + i] = int16_t(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
            blockStart += j.length[k];
          }
          ColourInverseTo(llPlanes.data(), j.llHeight, j.llWidth, llPixels.data());
        } else {
          const uint8_t* b = j.data.data();
          for (uint32_t i = 0; i < f; ++i) {
            const int32_t v = int16_t(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
            llPixels[i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
          }
        }
        for (uint32_t y = 0; y < j.llHeight; ++y)
          std::memcpy(thumbnail.data() + size_t(thumbRow + y) * thumbRowBytes + thumbColumn,
                      llPixels.data() + size_t(y) * llRowBytes, llRowBytes);
      }
      thumbColumn += j.llWidth * bands;
      if (plan_) plan_->error += j.error;
    }
    if (options_.progress) options_.progress(options_.progressUser, r + 1, p.tilesDown);
  }

  const uint64_t blockOffset = dataStart + offset;
  if (blockOffset + headerBlockSize > 0xFFFFFFFFu) return false;
  // A rate-controlled file records the ratio it reached.
  if (plan_) params->value = float(double(p.width) * p.height * p.bands / double(offset != 0 ? offset : 1));
  WriteFileHeader(uint32_t(blockOffset), thumbWidth, thumbHeight, hasThumbnail);
  std::vector<uint8_t> directory(size_t(kTileInfoSize) * p.tileCount);
  for (uint32_t i = 0; i < p.tileCount; ++i) WriteTileInfo(tiles[i], directory.data() + size_t(kTileInfoSize) * i);
  if (!WriteAt(targetFile, 0, fileHeader.get(), kFileHeaderSize)) return false;
  if (std::fwrite(directory.data(), 1, directory.size(), targetFile) != directory.size()) return false;
  if (!WriteAt(targetFile, blockOffset, headerBlock.get(), headerBlockSize)) return false;
  if (hasThumbnail) {
    for (uint32_t y = 0; y < thumbHeight; ++y) {
      const uint32_t row = fileKind == kKindBmp ? y : thumbHeight - 1 - y;
      if (std::fwrite(thumbnail.data() + size_t(row) * thumbRowBytes, 1, thumbRowBytes, targetFile) != thumbRowBytes)
        return false;
    }
  }
  stats_.compressedBytes = blockOffset + headerBlockSize + (hasThumbnail ? uint64_t(thumbRowBytes) * thumbHeight : 0);
  return true;
}

}  // namespace korvanta
