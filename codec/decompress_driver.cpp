// Decompression driver: reads the compressed form, decodes every tile and places it in the output.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/atomic_file.h"
#include "codec/band_limit.h"
#include "codec/byte_source.h"
#include "codec/codec_internal.h"
#include "codec/colour_transform.h"
#include "codec/compressed_description.h"
#include "codec/large_buffer.h"
#include "codec/tile_pool.h"
#include "coding/coding_kernels.h"

namespace korvanta {

TileRowDecoder::TileRowDecoder(const TileGrid& grid, uint32_t threads)
    : grid_(grid), set_(grid, threads, false, true) {}

bool TileRowDecoder::Queue(uint32_t tileRow, uint32_t columns, const uint8_t* const* blocks, const uint32_t* lengths,
                           uint8_t* dest, uint64_t destRowLength) {
  return set_.pool->Post(columns, [=](uint32_t c, uint32_t w) {
    Worker& worker = *set_.workers[w];
    const uint32_t components = grid_.components();
    const uint32_t rows = grid_.RowHeight(tileRow), cols = grid_.ColumnWidth(c);
    const size_t g = size_t(rows) * cols;
    for (uint32_t k = 0; k < components; ++k) {
      const uint32_t i = c * components + k;
      if (!worker.decoder->DecodeTile(blocks[i], lengths[i], worker.planes.data() + k * g, rows, cols)) return false;
    }
    if (components == 3) {
      ColourInverseTo(worker.planes.data(), rows, cols, worker.pixels.data());
    } else {
      BestKernels().clampSamples(worker.planes.data(), g, worker.pixels.data());
    }
    const uint32_t rowBytes = cols * components;
    const uint8_t* src = worker.pixels.data();
    uint8_t* d = dest + size_t(c) * grid_.tileWidth() * components;
    for (uint32_t r = 0; r < rows; ++r, src += rowBytes, d += destRowLength) std::memcpy(d, src, rowBytes);
    return true;
  });
}

// ---- Memory streams

namespace {

// Walks a memory stream's blocks tile row by tile row, each after its marker. A bad marker ends the
// walk: the tiles before it are still decoded.
class StreamBlocks {
 public:
  StreamBlocks(const uint8_t* stream, uint32_t length, const StreamLayout& layout, const TileInfo* records)
      : stream_(stream),
        length_(length),
        records_(records),
        across_(layout.grid.tilesAcross() * layout.bands),
        position_(layout.prefixBytes) {
    for (uint32_t i = 0; i < 2; ++i) {
      blocks_[i].resize(across_);
      lengths_[i].resize(across_);
    }
  }
  // Finds the blocks of tile row r; returns how many lie whole after good markers.
  uint32_t Row(uint32_t r) {
    const TileInfo* t = records_ + size_t(r) * across_;
    uint32_t good = 0;
    for (; good < across_; ++good) {
      const uint32_t length = t[good].codedLength;
      if (position_ + kBlockMarkerSize > length_ || stream_[position_] != 0x55 || stream_[position_ + 1] != 0x55) break;
      if (position_ + kBlockMarkerSize + length > length_) break;
      blocks_[r & 1][good] = stream_ + position_ + kBlockMarkerSize;
      lengths_[r & 1][good] = length;
      position_ += kBlockMarkerSize + uint64_t(length);
    }
    return good;
  }
  const uint8_t* const* blocks(uint32_t r) const { return blocks_[r & 1].data(); }
  const uint32_t* lengths(uint32_t r) const { return lengths_[r & 1].data(); }

 private:
  const uint8_t* stream_;
  uint64_t length_;
  const TileInfo* records_;
  uint32_t across_;
  uint64_t position_;
  std::vector<const uint8_t*> blocks_[2];  // two tile rows in flight
  std::vector<uint32_t> lengths_[2];
};

}  // namespace

KorvantaStatus DecompressMemory(const RunOptions& options, const uint8_t* src, uint32_t srcLength, uint8_t* dest,
                                uint32_t destCapacity) {
  if (!src || !dest) return KORVANTA_STATUS_INVALID_ARGUMENT;
  // Everything the stream claims is checked against its length before anything is sized from it.
  StreamLayout layout;
  KorvantaStatus status = CheckStreamHeader(src, srcLength, &layout);
  if (status != KORVANTA_STATUS_OK) return status;
  std::vector<TileInfo> records(layout.header.tileCount);
  ReadStreamRecords(src, layout, records.data());
  status = CheckStreamRecords(records.data(), srcLength, &layout);
  if (status != KORVANTA_STATUS_OK) return status;
  const TileGrid& g = layout.grid;
  // In 64 bits: a colour row of more than 2^32 / 3 pixels must not wrap to a short one.
  const uint64_t destRowLength = uint64_t(g.width()) * g.components();
  if (destRowLength * g.height() > destCapacity) return KORVANTA_STATUS_BUFFER_TOO_SMALL;

  TileRowDecoder decoder(g, options.threads);
  StreamBlocks walk(src, srcLength, layout, records.data());
  bool complete = true;
  auto queue = [&](uint32_t r) {
    if (!complete) return false;
    const uint32_t good = walk.Row(r);
    complete = good == g.tilesAcross() * g.components();
    uint8_t* rowStart = dest + uint64_t(r) * g.tileHeight() * destRowLength;
    return decoder.Queue(r, good / g.components(), walk.blocks(r), walk.lengths(r), rowStart, destRowLength);
  };
  const bool decoded = RunTileRows(decoder.pool(), g.tilesDown(), true, queue, [](uint32_t) { return true; });
  return decoded && complete ? KORVANTA_STATUS_OK : KORVANTA_STATUS_DAMAGED;
}

// ---- Compressed files

namespace {

class FileDecompressor : public RunStatus {
 public:
  FileDecompressor(const RunOptions& options, ImageFileSession& session) : options_(options), session_(session) {}

  bool Open(const char* sourcePath, const char* targetPath);
  bool Decode();
  bool Finish(bool ok) { return FinishOutput(options_, output_.get(), ok) || Fail(KORVANTA_STATUS_IO_ERROR); }

 private:
  // Bytes the blocks of a tile row take in the file.
  uint64_t RowSpan(uint32_t tileRow) const;
  bool ReadRow(uint32_t tileRow, uint8_t* bytes, std::vector<const uint8_t*>* blocks, std::vector<uint32_t>* lengths);

  const RunOptions& options_;
  ImageFileSession& session_;
  std::unique_ptr<ByteSource> source_;
  CompressedDescription d_;
  ImageInfo image_;
  int32_t kind_ = kKindBmp;
  uint32_t bandBuffers_ = 2;
  std::unique_ptr<AtomicOutputFile> output_;
};

bool FileDecompressor::Open(const char* sourcePath, const char* targetPath) {
  if (!sourcePath || !targetPath || !*sourcePath || !*targetPath) return Fail(KORVANTA_STATUS_INVALID_ARGUMENT);
  KorvantaStatus status = KORVANTA_STATUS_OK;
  source_ = OpenFileSource(sourcePath, &status);
  if (!source_) return Fail(status);
  std::string why;
  status = ReadDescription(*source_, &d_, &why);
  if (status != KORVANTA_STATUS_OK) return Fail(status);
  if (d_.memoryForm) return Fail(KORVANTA_STATUS_NOT_COMPRESSED);  // a memory stream is not a compressed file
  if (!BlocksDecodable(d_)) return Fail(KORVANTA_STATUS_DAMAGED);
  const TileGrid& g = d_.grid;
  // The rows of one band of tile rows must fit in the band limit.
  bandBuffers_ = BandBuffers(uint64_t(d_.rowStride) * (g.tileHeight() + g.extraRows()), BandLimitBytes());
  if (bandBuffers_ == 0) return Fail(KORVANTA_STATUS_OUT_OF_MEMORY);
  kind_ = d_.sourceFormat == kFormatTiff ? kKindTiff : d_.sourceFormat == kFormatGeoTiff ? kKindGeoTiff : kKindBmp;
  image_.formatCode = kFormatCompressed;
  image_.height = d_.height;
  image_.width = d_.width;
  image_.bitsPerPixel = uint8_t(d_.bitsPerPixel);
  image_.bytesPerPixel = int32_t(d_.bands);
  image_.headerSize = uint16_t(d_.headerBlock.size());
  image_.rowStride = d_.rowStride;
  output_.reset(new AtomicOutputFile);
  return output_->Open(targetPath) || Fail(KORVANTA_STATUS_IO_ERROR);
}

uint64_t FileDecompressor::RowSpan(uint32_t tileRow) const {
  const uint32_t across = d_.grid.tilesAcross() * d_.grid.components();
  const BlockPlace* places = d_.blocks.data() + size_t(tileRow) * across;
  return places[across - 1].offset + places[across - 1].length - places[0].offset;
}

// Reads the blocks of a tile row, which lie one after the other, into bytes (RowSpan long).
bool FileDecompressor::ReadRow(uint32_t tileRow, uint8_t* bytes, std::vector<const uint8_t*>* blocks,
                               std::vector<uint32_t>* lengths) {
  const uint32_t across = d_.grid.tilesAcross() * d_.grid.components();
  const BlockPlace* places = d_.blocks.data() + size_t(tileRow) * across;
  const uint64_t start = places[0].offset;
  if (!source_->ReadAt(start, bytes, size_t(RowSpan(tileRow)))) return Fail(KORVANTA_STATUS_IO_ERROR);
  blocks->resize(across);
  lengths->resize(across);
  for (uint32_t i = 0; i < across; ++i) {
    (*blocks)[i] = bytes + (places[i].offset - start);
    (*lengths)[i] = places[i].length;
  }
  return true;
}

bool FileDecompressor::Decode() {
  FILE* const out = output_->file();
  const uint8_t noBlock = 0;
  if (!WriteImageHeader(session_, out, image_, kind_, d_.headerBlock.empty() ? &noBlock : d_.headerBlock.data()))
    return Fail(KORVANTA_STATUS_IO_ERROR);
  const TileGrid& g = d_.grid;
  // Two tile rows in flight when two bands fit in the band limit: the coded blocks of the next are read
  // while the current is decoded, and a row is written out while the next is decoded. Otherwise one
  // band, decoded and then written. The tiles fill the strips; the bytes at the end of colour rows that
  // no tile covers are set to zero once. The rest is left for the workers to touch first.
  const bool two = bandBuffers_ == 2;
  uint64_t widest = 0;
  for (uint32_t r = 0; r < g.tilesDown(); ++r) widest = std::max(widest, RowSpan(r));
  LargeBuffer coded;  // the blocks of the two tile rows in flight, one row in each half
  if (widest > SIZE_MAX / 2 || !coded.Allocate(size_t(widest) * 2)) return Fail(KORVANTA_STATUS_OUT_OF_MEMORY);
  std::vector<const uint8_t*> blocks[2];
  std::vector<uint32_t> lengths[2];
  const uint32_t stripRows = g.tileHeight() + g.extraRows();
  const size_t stripBytes = size_t(d_.rowStride) * stripRows;
  const size_t covered = size_t(g.tiledWidth()) * g.components();
  LargeBuffer strips;  // the bands one after the other
  if (!strips.Allocate(stripBytes * bandBuffers_)) return Fail(KORVANTA_STATUS_OUT_OF_MEMORY);
  for (uint32_t y = 0; y < stripRows * bandBuffers_; ++y)
    std::memset(strips.data() + size_t(y) * d_.rowStride + covered, 0, d_.rowStride - covered);
  auto strip = [&](uint32_t r) { return strips.data() + BandOfRow(r, bandBuffers_) * stripBytes; };
  TileRowDecoder decoder(g, options_.threads);
  auto queue = [&](uint32_t r) {
    const uint32_t s = r & 1;
    return ReadRow(r, coded.data() + s * size_t(widest), &blocks[s], &lengths[s]) &&
           decoder.Queue(r, g.tilesAcross(), blocks[s].data(), lengths[s].data(), strip(r), d_.rowStride);
  };
  auto finish = [&](uint32_t r) {
    if (!WriteImageRows(session_, out, image_, kind_, r * g.tileHeight(), g.RowHeight(r), strip(r)))
      return Fail(KORVANTA_STATUS_IO_ERROR);
    if (decoder.pool().workers() > 1) output_->SyncInBackground();
    if (options_.progress) options_.progress(options_.progressUser, r + 1, g.tilesDown());
    return true;
  };
  // Unless reading or writing failed, a block did not decode.
  return RunTileRows(decoder.pool(), g.tilesDown(), two, queue, finish) || Fail(KORVANTA_STATUS_DAMAGED);
}

}  // namespace

KorvantaStatus DecompressFile(const RunOptions& options, const char* sourcePath, const char* targetPath) {
  ImageFileSession session(options.messages);
  FileDecompressor run(options, session);
  bool ok = false;
  try {
    ok = run.Open(sourcePath, targetPath) && run.Decode();
  } catch (...) {
    ok = run.Fail(KORVANTA_STATUS_OUT_OF_MEMORY);
  }
  run.Finish(ok);
  return run.status();
}

}  // namespace korvanta
