// Compression driver: tiles the image, codes every tile plane and writes the compressed form.
#include <algorithm>
#include <cstring>

#include "codec/atomic_file.h"
#include "codec/band_limit.h"
#include "codec/codec_internal.h"
#include "codec/colour_transform.h"
#include "codec/tile_pool.h"
#include "coding/block_masks.h"
#include "common/clamp.h"
#include "common/stream_io.h"

namespace korvanta {

namespace {

// Copies rows x rowBytes bytes from src (rows stride bytes apart) to dst, packed.
void CopyTileRows(const uint8_t* src, uint32_t stride, uint32_t rows, uint32_t rowBytes, uint8_t* dst) {
  for (uint32_t r = 0; r < rows; ++r) {
    std::memcpy(dst, src, rowBytes);
    dst += rowBytes;
    src += stride;
  }
}

// Grey samples of a tile straight from its source rows (rows stride bytes apart): cols bytes a row
// widened to samples, packed.
void WidenTileRows(const uint8_t* src, uint32_t stride, uint32_t rows, uint32_t cols, int16_t* dst) {
  for (uint32_t r = 0; r < rows; ++r, src += stride, dst += cols) {
    uint32_t i = 0;
#ifdef KV_BLOCK_SSE2
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero widens sixteen bytes at a time: the low eight go to dst + i, the high
    // eight to dst + i + 8. With 37 columns this loop covers 32 and the scalar loop below the last
    // 5, so nothing past the tile's row is read or written.
    for (; i + 16 <= cols; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    for (; i < cols; ++i) dst[i] = int16_t(src[i]);
  }
}

// The thumbnail's width, its height and the placing of its rows all go through this one function,
// so that they agree on the level.
uint32_t HalveFive(uint32_t n) { return HalveLevels(n, kThumbnailLevel); }

// Why the image-file layer refused a source: a failed read, a kind it does not know, or an image it
// does not take.
KorvantaStatus RefusalStatus(FILE* source, int32_t kind) {
  // The stream's error flag is tested first, since a failed read would otherwise pass for an image
  // that is not supported.
  if (std::ferror(source)) return KORVANTA_STATUS_IO_ERROR;
  return kind == kKindBmp || kind == kKindTiff ? KORVANTA_STATUS_UNSUPPORTED : KORVANTA_STATUS_INVALID_ARGUMENT;
}

}  // namespace

void CountBlock(KorvantaCompressStats& stats, const TileEncodeReport& report) {
  ++stats.blockCount;
  // An exact block counts toward the total alone. An inexact one may have both reasons set, so
  // budgetBlocks and planeBlocks can overlap and need not add up to inexactBlocks.
  if (report.exact) return;
  ++stats.inexactBlocks;
  if (report.budgetReached) ++stats.budgetBlocks;
  if (report.excessPlanes) ++stats.planeBlocks;
}

TileInfo BlockRecord(const TileGrid& grid, uint8_t bitsPerPixel, uint32_t index, uint32_t tileRow, uint32_t column,
                     uint32_t offset, uint32_t codedLength) {
  // column counts planes, not tiles. In a colour image, column 7 belongs to tile 7 / 3 = 2, and
  // the three planes of a tile share its x, y, rows and cols.
  const uint32_t tileColumn = column / grid.components();
  TileInfo t;
  t.tileCount = uint32_t(grid.RecordCount());
  t.index = index;
  t.imageHeight = grid.height();
  t.imageWidth = grid.width();
  t.cols = grid.ColumnWidth(tileColumn);
  t.rows = grid.RowHeight(tileRow);
  t.bitsPerPixel = bitsPerPixel;
  t.x = tileColumn * grid.tileWidth();
  t.y = tileRow * grid.tileHeight();
  t.tileRow = tileRow;
  t.column = column;
  t.offset = offset;
  t.codedLength = codedLength;
  return t;
}

// ---- Tile rows

TileRowEncoder::TileRowEncoder(const TileGrid& grid, const CodingTarget& target, RatePlan* plan, uint32_t threads)
    : grid_(grid),
      target_(target),
      plan_(plan),
      set_(grid, threads, true, plan != nullptr),  // rate control decodes what it codes
      jobs_(2 * size_t(grid.tilesAcross())) {}

// Posts one job per tile column. The slot follows the parity of the row, so row 5 overwrites the
// results of row 3 and may be queued only after those have been taken.
bool TileRowEncoder::Queue(uint32_t tileRow, const uint8_t* rows, uint32_t stride) {
  // Done before the jobs of this row are posted, because they code by the budgets that this call
  // may raise.
  if (plan_ && !plan_->measuring) SpendSavedBytes(plan_, tileRow);
  TileJob* const slot = jobs_.data() + size_t(tileRow & 1) * grid_.tilesAcross();
  return set_.pool->Post(grid_.tilesAcross(), [this, slot, tileRow, rows, stride](uint32_t c, uint32_t w) {
    return CodeTile(tileRow, c, rows, stride, *set_.workers[w], slot[c]);
  });
}

// Runs as a pool job: loads the tile into the worker's planes, with the colour transform where it
// applies, and codes them in component order. The blocks end up in j.data one after the other,
// with their sizes in j.length; both WriteRow methods and Thumbnail::Add find a block by adding up
// the lengths before it, so neither order nor lengths may change alone.
bool TileRowEncoder::CodeTile(uint32_t tileRow, uint32_t column, const uint8_t* rows, uint32_t stride, Worker& worker,
                              TileJob& j) const {
  const uint32_t components = grid_.components();
  j.rows = grid_.RowHeight(tileRow);
  j.cols = grid_.ColumnWidth(column);
  j.components = components;
  // Samples in one plane of this tile. Planes are packed to the tile's own size, so plane k starts
  // at k * g and not at a fixed distance.
  const size_t g = size_t(j.rows) * j.cols;
  // In a colour grid four tiles across, tile row 2, column 1 gives (2 * 4 + 1) * 3 = 27, the same
  // numbering as index in WriteRow.
  const uint32_t first = (tileRow * grid_.tilesAcross() + column) * components;  // record of the first plane
  // When measuring again, a tile whose curves are all kept is left before its pixels are touched.
  // The job's blocks and lengths may then still be those of an earlier tile.
  if (plan_ && plan_->measuring && plan_->Kept(first, components)) return true;
  // The tile's bytes are kept for colour, and for a rate-controlled coding that works out its exact
  // error against them.
  const uint8_t* const source = rows + size_t(column) * grid_.tileWidth() * components;
  const bool exact = plan_ && !plan_->measuring && plan_->exactError;
  if (components == 3 || exact) CopyTileRows(source, stride, j.rows, j.cols * components, worker.pixels.data());
  if (components == 3) {
    ColourForward(worker.planes.data(), j.rows, j.cols, worker.pixels.data());
  } else {
    WidenTileRows(source, stride, j.rows, j.cols, worker.planes.data());
  }
  // The blocks go straight into the job's buffer, which keeps its capacity from row to row.
  j.data.clear();
  if (plan_) {
    for (uint32_t k = 0; k < components; ++k)
      if (!RatePlane(worker, j, worker.planes.data() + k * g, first + k, k)) return false;
    // The error is that of the whole decoded tile, so it has to wait until the last plane has been
    // coded.
    return !exact || TileError(worker, j, column);
  }
  for (uint32_t k = 0; k < components; ++k) {
    // Colour asks the target for a value per component; a grey plane takes the target's value
    // unchanged.
    const float value = components == 3 ? target_.ComponentValue(k) : target_.value;
    if (!worker.encoder->EncodeTile(worker.planes.data() + k * g, j.rows, j.cols, &j.data, &j.length[k], value,
                                    target_.valueMode, &j.llWidth, &j.llHeight, &j.report[k]))
      return false;
  }
  return true;
}

// ---- Memory streams

MemoryCompressor::MemoryCompressor(const RunOptions& options, const uint8_t* src, uint8_t* dest, uint32_t destCapacity)
    : options_(options), src_(src), dest_(dest), destCapacity_(destCapacity) {}

bool MemoryCompressor::Open(uint32_t height, uint32_t width, uint32_t bitsPerPixel, uint32_t bands) {
  if (width == 0 || height == 0) return Fail(KORVANTA_STATUS_INVALID_ARGUMENT);
  const bool colour = bitsPerPixel == 24;
  // The tile loops count components from bands and decide colour from the depth: the two must agree.
  if (bands != (colour ? 3u : 1u)) return Fail(KORVANTA_STATUS_INVALID_ARGUMENT);
  // Multiplied in 64 bits, where two positive 32-bit signed sides times three still fit. The limit
  // also keeps rowLength_ and the header's pixel count within 32 bits.
  if (uint64_t(width) * height * bands > kMaxMemoryImageBytes) return Fail(KORVANTA_STATUS_INVALID_ARGUMENT);
  grid_ = TileGrid::ForMemory(width, height, colour);
  rowLength_ = colour ? width * 3 : width;
  return true;
}

uint64_t MemoryCompressor::FixedBytes() const {
  // Markers lie among the blocks, but there is one for each record whatever the coding does, so
  // they count as fixed.
  return kMemoryHeaderSize + uint64_t(kTileInfoSize + kBlockMarkerSize) * grid_.RecordCount();
}

// Copies the blocks of a coded tile row, each after its marker, from offset (counted from the end of
// the directory) and records them.
bool MemoryCompressor::WriteRow(uint32_t tileRow, const TileJob* jobs, uint64_t dataStart, RatePlan* plan,
                                uint64_t* offset, KorvantaCompressStats* stats) {
  // index numbers the planes of the whole image, while column starts again at 0 in each tile row.
  uint32_t index = tileRow * grid_.tilesAcross() * grid_.components();
  uint32_t column = 0;
  for (uint32_t c = 0; c < grid_.tilesAcross(); ++c) {
    const TileJob& j = jobs[c];
    size_t used = 0;
    for (uint32_t k = 0; k < j.components; ++k, ++index, ++column) {
      const uint32_t len = j.length[k];
      // Checked before any byte of the block is written. The status recorded here outlasts the
      // OUT_OF_MEMORY that Encode reports for a failed run, because RunStatus keeps the first
      // failure.
      if (dataStart + *offset + kBlockMarkerSize + len > destCapacity_) return Fail(KORVANTA_STATUS_BUFFER_TOO_SMALL);
      // The recorded offset is that of the marker, not of the coded bytes behind it. If the first
      // block has 100 bytes, the second is recorded at kBlockMarkerSize + 100.
      records_[index] =
          BlockRecord(grid_, grid_.components() == 3 ? 24 : 8, index, tileRow, column, uint32_t(*offset), len);
      uint8_t* out = dest_ + dataStart + *offset;
      out[0] = 0x55;
      out[1] = 0x55;
      std::memcpy(out + kBlockMarkerSize, j.data.data() + used, len);
      used += len;
      *offset += kBlockMarkerSize + uint64_t(len);
      CountBlock(*stats, j.report[k]);
    }
    if (plan) plan->error += j.error;
  }
  if (options_.progress) options_.progress(options_.progressUser, tileRow + 1, grid_.tilesDown());
  return true;
}

// Makes one pass over the tile rows. Blocks go straight to their final place behind the room left
// for the header and the directory, which are written last because they need the lengths and the
// counts. On a failure dest may already hold blocks but has no new header, and *length is not set.
bool MemoryCompressor::Encode(const CodingTarget& target, RatePlan* plan, uint32_t* length,
                              KorvantaCompressStats* stats, TileRowEncoder* shared) {
  const uint64_t records = grid_.RecordCount();
  const uint64_t dataStart = kMemoryHeaderSize + uint64_t(kTileInfoSize) * records;
  if (dataStart > destCapacity_) return Fail(KORVANTA_STATUS_BUFFER_TOO_SMALL);
  records_.assign(records, TileInfo{});
  std::unique_ptr<TileRowEncoder> own;
  // A shared encoder codes toward the target and plan it was constructed with; those passed to
  // this call then serve only the bookkeeping and the header. A caller that shares one must
  // therefore pass the same ones here.
  if (!shared) own.reset(new TileRowEncoder(grid_, target, plan, options_.threads));
  TileRowEncoder& encoder = shared ? *shared : *own;
  *stats = KorvantaCompressStats{};
  uint64_t offset = 0;
  // The whole raster is in memory, so the next tile row can be queued ahead without a second row
  // buffer.
  if (!RunTileRows(
          encoder.pool(), grid_.tilesDown(), true, [&](uint32_t r) { return encoder.Queue(r, Rows(r), rowLength_); },
          [&](uint32_t r) { return WriteRow(r, encoder.Results(r), dataStart, plan, &offset, stats); }))
    return Fail(KORVANTA_STATUS_OUT_OF_MEMORY);  // a tile coder without storage, unless the room ran out
  MemoryStreamHeader h;
  h.height = grid_.height();
  h.width = grid_.width();
  h.bands = grid_.components();
  h.colour = grid_.components() == 3 ? 1 : 0;
  // With a plan the flag tells what happened: it is set once a block came out inexact. Without one
  // it follows what the target asks for, even if every block turned out exact.
  h.lossy = plan ? uint8_t(stats->inexactBlocks != 0) : uint8_t(target.lossy() ? 1 : 0);
  h.tilesDown = grid_.tilesDown();
  // Counts planes: five colour tiles across are stored as 15.
  h.tilesAcross = grid_.tilesAcross() * grid_.components();
  h.pixelCount = uint32_t(grid_.width() * grid_.height());
  h.tileCount = uint32_t(records);
  WriteMemoryStreamHeader(h, dest_);
  for (uint64_t i = 0; i < records; ++i) WriteTileInfo(records_[i], dest_ + kMemoryHeaderSize + kTileInfoSize * i);
  *length = uint32_t(dataStart + offset);
  stats->compressedBytes = dataStart + offset;
  return true;
}

// The signs are checked before the casts, as a negative height would become a huge unsigned one.
// Counts are gathered locally, so the caller's stats, which may be null, change only on success.
KorvantaStatus CompressMemory(const RunOptions& options, const uint8_t* src, int32_t height, int32_t width,
                              int32_t bitsPerPixel, int32_t bands, uint8_t* dest, uint32_t destCapacity,
                              uint32_t* length, const CodingTarget& target, KorvantaCompressStats* stats) {
  if (!src || !dest || !length || height <= 0 || width <= 0) return KORVANTA_STATUS_INVALID_ARGUMENT;
  MemoryCompressor run(options, src, dest, destCapacity);
  KorvantaCompressStats counts{};
  if (run.Open(uint32_t(height), uint32_t(width), uint32_t(bitsPerPixel), uint32_t(bands)) &&
      run.Encode(target, nullptr, length, &counts) && stats)
    *stats = counts;
  return run.status();
}

// ---- Compressed files

// The lowest bands of the tiles, placed side by side: stored after the header block of large images.
struct FileCompressor::Thumbnail {
  bool present = false;
  uint32_t width = 0, height = 0, rowBytes = 0, components = 1;
  std::vector<uint8_t> pixels;
  // Working storage of Add, kept between tiles so that bands of the same size need no new
  // allocation.
  std::vector<int16_t> llPlanes;
  std::vector<uint8_t> llPixels;

  // Places a coded tile's lowest band at (row, column bytes).
  bool Add(const TileJob& j, uint32_t row, uint32_t column) {
    const uint32_t f = j.llWidth * j.llHeight;
    const uint32_t llRowBytes = j.llWidth * components;
    // The band's size comes from the coder, the thumbnail's from ThumbWidth and ThumbHeight.
    // Should the two disagree, the tile is refused here before the copy below could run past the
    // end of a row or of pixels.
    if (row + j.llHeight > height || column + llRowBytes > rowBytes) return false;
    llPixels.resize(size_t(f) * components);
    llPlanes.resize(size_t(f) * components);
    size_t blockStart = 0;
    for (uint32_t k = 0; k < components; ++k) {
      // The lowest band is read from the start of each plane's block, and the next block begins
      // j.length[k] bytes further on. Planes are placed f samples apart, back to back, as the
      // inverse colour transform takes them.
      CTileDecoder::ReadLowestBand(j.data.data() + blockStart, f, llPlanes.data() + size_t(k) * f);
      blockStart += j.length[k];
    }
    if (components == 3) {
      ColourInverseTo(llPlanes.data(), j.llHeight, j.llWidth, llPixels.data());
    } else {
      // Grey has no inverse transform that yields bytes, so its samples are limited to the byte
      // range here.
      for (uint32_t i = 0; i < f; ++i) llPixels[i] = Clamp255(llPlanes[i]);
    }
    for (uint32_t y = 0; y < j.llHeight; ++y)
      std::memcpy(pixels.data() + size_t(row + y) * rowBytes + column, llPixels.data() + size_t(y) * llRowBytes,
                  llRowBytes);
    return true;
  }
};

FileCompressor::FileCompressor(const RunOptions& options, ImageFileSession& session)
    : options_(options), session_(session) {}

FileCompressor::~FileCompressor() {
  if (source_) std::fclose(source_);
}

// The target is created last, so a source that is refused leaves no temporary behind.
// sourceRefused depends on this order: it takes an open source_ without an output_ to mean that
// the image was turned down.
bool FileCompressor::Open(const char* sourcePath, const char* targetPath, int32_t kind) {
  if (!sourcePath || !targetPath || !*sourcePath || !*targetPath) return Fail(KORVANTA_STATUS_INVALID_ARGUMENT);
  sourcePath_ = sourcePath;
  targetPath_ = targetPath;
  headerBlock_.reset(new uint8_t[kHeaderBlockCapacity]());
  source_ = std::fopen(sourcePath, "rb");
  if (!source_) return Fail(KORVANTA_STATUS_IO_ERROR);
  // Kept apart from kind_, which may become GeoTIFF below: ReopenSource has to open the file with
  // the kind that was first asked for.
  requestedKind_ = kind;
  image_ = ImageInfo{};
  image_.fileName = sourcePath_.c_str();
  kind_ = kind;
  if (!OpenImageFile(session_, source_, kind_, image_, headerBlock_.get())) return Fail(RefusalStatus(source_, kind));
  if (image_.formatCode == kFormatGeoTiff) kind_ = kKindGeoTiff;
  if (image_.width == 0 || image_.height == 0 || image_.rowStride == 0) return Fail(KORVANTA_STATUS_UNSUPPORTED);
  const bool colour = image_.bitsPerPixel == 24;
  // Colour needs three bytes per pixel; anything else with more than one band cannot be coded.
  if (image_.bytesPerPixel != (colour ? 3 : 1)) return Fail(KORVANTA_STATUS_UNSUPPORTED);
  grid_ = TileGrid::ForFile(image_.width, image_.height, image_.rowStride, colour);
  if (BandBytes() > kMaxStripBytes) return Fail(KORVANTA_STATUS_UNSUPPORTED);
  // Nothing is sized from the image before its file is known to hold data for all of it.
  if (!ImageDataPresent(session_, kind_, image_)) return Fail(KORVANTA_STATUS_DAMAGED);
  // Under a limit of 512 MiB, a band of 200 MiB gets two buffers, one of 400 MiB gets one, and one
  // of 600 MiB gets none, which ends the run.
  bandBuffers_ = BandBuffers(BandBytes(), BandLimitBytes());
  if (bandBuffers_ == 0) return Fail(KORVANTA_STATUS_OUT_OF_MEMORY);
  records_.assign(grid_.RecordCount(), TileInfo{});
  output_.reset(new AtomicOutputFile);
  return output_->Open(targetPath) || Fail(KORVANTA_STATUS_IO_ERROR);
}

bool FileCompressor::ReadRows(uint32_t tileRow, uint8_t* strip) {
  // RowHeight rather than tileHeight gives the count, since the last tile row also holds the extra
  // rows. A failure without a stream error is put down to the file's content and reported as
  // damage.
  return ReadImageRows(session_, source_, kind_, image_, tileRow * grid_.tileHeight(), grid_.RowHeight(tileRow),
                       strip) ||
         Fail(std::ferror(source_) ? KORVANTA_STATUS_IO_ERROR : KORVANTA_STATUS_DAMAGED);
}

// Rewinds and opens the image again, so that the next pass reads from the first row. image_ is
// replaced only on success, while grid_, kind_ and the row bands stay as Open set them. No status
// is recorded, so a caller that gives up has to do that itself.
bool FileCompressor::ReopenSource() {
  ImageInfo info{};
  info.fileName = sourcePath_.c_str();
  if (std::fseek(source_, 0, SEEK_SET) != 0 ||
      !OpenImageFile(session_, source_, requestedKind_, info, headerBlock_.get()))
    return false;
  image_ = info;
  return true;
}

// Discards what the previous pass wrote and starts a new temporary for the same target. Like
// ReopenSource, it records no status.
bool FileCompressor::RestartOutput() {
  output_->Discard();
  return output_->Open(targetPath_.c_str());
}

bool FileCompressor::Finish(bool ok) {
  // output_ is null when Open failed before creating it, so FinishOutput has to be able to take
  // that. The IO_ERROR counts only if no earlier step has recorded a failure.
  return FinishOutput(options_, output_.get(), ok) || Fail(KORVANTA_STATUS_IO_ERROR);
}

bool FileCompressor::HasThumbnail() const {
  // Samples are counted, not pixels: 600 x 600 in colour is 1,080,000 and gets a thumbnail, the
  // same size in grey is 360,000 and does not.
  return uint32_t(grid_.width() * grid_.height() * grid_.components()) >= 1000000u;
}

// Adds up what WriteTrailer writes: the header, the directory, the source's header block and the
// thumbnail. A part added there must be added here too, or the two no longer agree on the size of
// the file.
uint64_t FileCompressor::FixedBytes() const {
  const uint64_t thumbnail = HasThumbnail() ? uint64_t(ThumbWidth()) * ThumbHeight() * grid_.components() : 0;
  return kFileHeaderSize + uint64_t(kTileInfoSize) * grid_.RecordCount() + image_.headerSize + thumbnail;
}

uint32_t FileCompressor::ThumbWidth() const {
  // The last tile column also takes the extra columns. It is halved apart from the rest because
  // its band is made from its own width, and halving the sum could round differently. ThumbHeight
  // does the same for rows.
  const uint32_t last = grid_.tileWidth() + grid_.extraColumns();
  return HalveFive(grid_.tiledWidth() - last) + HalveFive(last);
}

uint32_t FileCompressor::ThumbHeight() const {
  const uint32_t last = grid_.tileHeight() + grid_.extraRows();
  return HalveFive(grid_.height() - last) + HalveFive(last);
}

// Writes the blocks of a coded tile row at the target's position, records them and places their lowest
// bands in the thumbnail.
bool FileCompressor::WriteRow(uint32_t tileRow, const TileJob* jobs, RatePlan* plan, Thumbnail* thumbnail,
                              uint64_t* offset, KorvantaCompressStats* stats) {
  FILE* const target = output_->file();
  uint32_t index = tileRow * grid_.tilesAcross() * grid_.components();
  uint32_t column = 0;
  uint32_t thumbColumn = 0;  // in bytes
  // Only the last tile row is taller than tileHeight, so the rows above it are equally tall and a
  // plain multiple gives the top.
  const uint32_t thumbRow = tileRow * HalveFive(grid_.tileHeight());
  for (uint32_t c = 0; c < grid_.tilesAcross(); ++c) {
    const TileJob& j = jobs[c];
    size_t used = 0;
    for (uint32_t k = 0; k < j.components; ++k, ++index, ++column) {
      const uint32_t len = j.length[k];
      records_[index] = BlockRecord(grid_, image_.bitsPerPixel, index, tileRow, column, uint32_t(*offset), len);
      // Blocks follow each other without markers, from where Encode left the stream. Nothing may
      // move the stream's position between tile rows, or the recorded offsets would no longer
      // match.
      if (std::fwrite(j.data.data() + used, 1, len, target) != len) return Fail(KORVANTA_STATUS_IO_ERROR);
      used += len;
      *offset += len;
      CountBlock(*stats, j.report[k]);
    }
    // The band has to be copied now, as the job's buffer is used again two tile rows later.
    if (thumbnail->present && !thumbnail->Add(j, thumbRow, thumbColumn)) return false;
    thumbColumn += j.llWidth * grid_.components();
    if (plan) plan->error += j.error;
  }
  if (options_.progress) options_.progress(options_.progressUser, tileRow + 1, grid_.tilesDown());
  return true;
}

// The header, the directory, the source's header block and the thumbnail, once the blocks are written.
bool FileCompressor::WriteTrailer(const CodingTarget& target, bool rateControlled, uint64_t codedBytes,
                                  const Thumbnail& thumbnail, KorvantaCompressStats* stats) {
  const uint64_t dataStart = kFileHeaderSize + uint64_t(kTileInfoSize) * grid_.RecordCount();
  const uint64_t blockOffset = dataStart + codedBytes;
  const uint16_t blockSize = image_.headerSize;
  if (blockOffset + blockSize > 0xFFFFFFFFu) return Fail(KORVANTA_STATUS_UNSUPPORTED);  // beyond 32-bit offsets
  CompressedFileHeader h;
  h.sourceFormat = image_.formatCode;
  h.directorySize = uint16_t(grid_.RecordCount() * kTileInfoSize);
  h.dataOffset = kFileHeaderSize + h.directorySize;
  h.height = grid_.height();
  h.width = grid_.width();
  h.bands = uint32_t(image_.bytesPerPixel);
  h.bitsPerPixel = image_.bitsPerPixel;
  // A rate-controlled file records the ratio it reached.
  h.value = rateControlled ? float(double(grid_.width()) * grid_.height() * grid_.components() /
                                   double(codedBytes != 0 ? codedBytes : 1))
                           : target.value;
  h.valueMode = target.valueMode;
  // The flag alone tells whether a thumbnail is stored; its height and width are recorded below
  // either way.
  h.hasThumbnail = thumbnail.present ? 1 : 0;
  h.tileWidth = grid_.tileWidth();
  h.tileHeight = grid_.tileHeight();
  h.extraColumns = grid_.extraColumns();
  h.extraRows = grid_.extraRows();
  h.blockOffset = uint32_t(blockOffset);
  h.blockSize = blockSize;
  // Signed 32-bit sum, stored sign-extended.
  const uint32_t end = uint32_t(blockOffset) + (thumbnail.height & 0xFFFF) * (thumbnail.width & 0xFFFF) + blockSize;
  h.endOffset = int64_t(int32_t(end));
  h.tileCount = uint32_t(grid_.RecordCount());
  h.thumbHeight = thumbnail.height & 0xFFFF;
  h.thumbWidth = thumbnail.width & 0xFFFF;
  uint8_t header[kFileHeaderSize];
  WriteCompressedFileHeader(h, header);
  std::vector<uint8_t> directory(size_t(kTileInfoSize) * records_.size());
  for (size_t i = 0; i < records_.size(); ++i) WriteTileInfo(records_[i], directory.data() + kTileInfoSize * i);

  FILE* const out = output_->file();
  // The order of the writes matters: the directory continues where the header ended, and the
  // thumbnail further down continues where the source's header block ended, neither with a seek of
  // its own.
  if (!WriteAt(out, 0, header, kFileHeaderSize) ||
      std::fwrite(directory.data(), 1, directory.size(), out) != directory.size() ||
      !WriteAt(out, blockOffset, headerBlock_.get(), blockSize))
    return Fail(KORVANTA_STATUS_IO_ERROR);
  if (thumbnail.present) {
    for (uint32_t y = 0; y < thumbnail.height; ++y) {
      // For a BMP source the rows go out in the order they were gathered, for other kinds last row
      // first: with a height of 100, y = 0 takes row 99.
      const uint32_t row = kind_ == kKindBmp ? y : thumbnail.height - 1 - y;
      const uint8_t* pixels = thumbnail.pixels.data() + size_t(row) * thumbnail.rowBytes;
      if (std::fwrite(pixels, 1, thumbnail.rowBytes, out) != thumbnail.rowBytes) return Fail(KORVANTA_STATUS_IO_ERROR);
    }
  }
  stats->compressedBytes =
      blockOffset + blockSize + (thumbnail.present ? uint64_t(thumbnail.rowBytes) * thumbnail.height : 0);
  return true;
}

uint8_t* FileCompressor::Strip(uint32_t tileRow) {
  const size_t band = size_t(BandBytes());
  // All bands are allocated together on first use and kept for later passes. With two, even tile
  // rows use the first and odd ones the second, so the rows of a band must be done with before the
  // tile row two further on is read.
  if (!strips_.data() && !strips_.Allocate(band * bandBuffers_)) return nullptr;
  return strips_.data() + BandOfRow(tileRow, bandBuffers_) * band;
}

// Makes one pass: skips the room for the header and the directory, streams the blocks behind it,
// and has WriteTrailer fill the gap once the records are complete. Source and target must both be
// at their start, so a further pass needs ReopenSource and RestartOutput first.
bool FileCompressor::Encode(const CodingTarget& target, RatePlan* plan, KorvantaCompressStats* stats,
                            TileRowEncoder* shared) {
  Thumbnail thumbnail;
  thumbnail.present = HasThumbnail();
  thumbnail.width = ThumbWidth();
  thumbnail.height = ThumbHeight();
  thumbnail.components = grid_.components();
  thumbnail.rowBytes = thumbnail.width * thumbnail.components;
  if (thumbnail.present) thumbnail.pixels.assign(size_t(thumbnail.rowBytes) * thumbnail.height, 0);
  // With two row bands the next tile row is read while the current is coded; with one, once the tile
  // row before it is written.
  const uint64_t dataStart = kFileHeaderSize + uint64_t(kTileInfoSize) * grid_.RecordCount();
  if (!SeekTo(output_->file(), dataStart)) return Fail(KORVANTA_STATUS_IO_ERROR);
  std::unique_ptr<TileRowEncoder> own;
  if (!shared) own.reset(new TileRowEncoder(grid_, target, plan, options_.threads));
  TileRowEncoder& encoder = shared ? *shared : *own;
  *stats = KorvantaCompressStats{};
  uint64_t offset = 0;
  if (!RunTileRows(
          encoder.pool(), grid_.tilesDown(), TwoStrips(),
          [&](uint32_t r) {
            uint8_t* const strip = Strip(r);
            // The stages run in this order because the jobs read the pixels straight from the
            // band: it must be filled before they are posted.
            return strip && ReadRows(r, strip) && encoder.Queue(r, strip, image_.rowStride);
          },
          [&](uint32_t r) {
            if (!WriteRow(r, encoder.Results(r), plan, &thumbnail, &offset, stats)) return false;
            // With a single worker no helper is asked for, and the syncing is left to Commit.
            if (encoder.pool().workers() > 1) output_->SyncInBackground();
            return true;
          }))
    return Fail(KORVANTA_STATUS_OUT_OF_MEMORY);  // unless reading or writing failed: tile coding's storage
  return WriteTrailer(target, plan != nullptr, offset, thumbnail, stats);
}

// Makes a single pass toward a fixed target. The session is declared before run, which refers to
// it, and so outlives it. Whatever Open or Encode throws is recorded as OUT_OF_MEMORY, and Finish
// is called on success and failure alike, so that the temporary is settled before the status is
// returned. The caller's stats are set only once the output is in place.
KorvantaStatus CompressFile(const RunOptions& options, const char* sourcePath, const char* targetPath, int32_t kind,
                            const CodingTarget& target, KorvantaCompressStats* stats) {
  ImageFileSession session(options.messages);
  FileCompressor run(options, session);
  KorvantaCompressStats counts{};
  bool ok = false;
  try {
    ok = run.Open(sourcePath, targetPath, kind) && run.Encode(target, nullptr, &counts);
  } catch (...) {
    ok = run.Fail(KORVANTA_STATUS_OUT_OF_MEMORY);
  }
  ok = run.Finish(ok);
  if (ok && stats) *stats = counts;
  return run.status();
}

}  // namespace korvanta
