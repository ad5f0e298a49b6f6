/*
 * Serves pixel windows by finding the tiles a window touches, fetching each from the cache or
 * decoding it, and copying the overlap to the caller's buffer. Tiles are decoded and cached in the
 * stored row and channel order; flipping bottom-up rows and swapping B, G, R happen during the
 * copy. One mutex serialises reads of the source, the other guards the cache and the pool of idle
 * decoders. The two are not held together, and decoding runs under neither.
 */
#include "codec/compressed_reader.h"

#include <algorithm>
#include <cstring>

#include "codec/colour_transform.h"
#include "coding/coding_kernels.h"
#include "coding/tile_coder.h"

namespace korvanta {

struct CompressedReader::Tile {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // stored row order and channel order, components interleaved
};

namespace {

// Copies n pixels of bands samples, turning B, G, R into R, G, B when swap is set.
void CopyPixels(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t bands, bool swap) {
  // The swapping branch steps three bytes per pixel whatever bands says, so swap requires bands to
  // be 3.
  if (!swap) {
    std::memcpy(dst, src, size_t(n) * bands);
    return;
  }
  for (uint32_t i = 0; i < n; ++i, src += 3, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
}

}  // namespace

CompressedReader::CompressedReader(std::unique_ptr<ByteSource> source, uint32_t cacheTiles)
    : source_(std::move(source)), cacheTiles_(cacheTiles) {}

// Defined here, where CTileDecoder is complete: the header merely declares it, and destroying the
// decoder pool needs the full type.
CompressedReader::~CompressedReader() = default;

KorvantaStatus CompressedReader::Open(std::unique_ptr<ByteSource> source, uint32_t cacheTiles,
                                      std::unique_ptr<CompressedReader>* reader, std::string* why) {
  // The constructor is private, hence new instead of make_unique. The reader owns the source from
  // here on, so a failed ReadDescription destroys both and leaves *reader as it was.
  std::unique_ptr<CompressedReader> r(new CompressedReader(std::move(source), cacheTiles));
  const KorvantaStatus s = ReadDescription(*r->source_, &r->d_, why);
  if (s == KORVANTA_STATUS_OK) *reader = std::move(r);
  return s;
}

std::unique_ptr<CTileDecoder> CompressedReader::TakeDecoder() {
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (!decoders_.empty()) {
      std::unique_ptr<CTileDecoder> d = std::move(decoders_.back());
      decoders_.pop_back();
      return d;
    }
  }
  // Made outside the lock when no decoder is idle, so the number of decoders follows the number of
  // decodes running at once.
  return std::unique_ptr<CTileDecoder>(new CTileDecoder);
}

void CompressedReader::ReturnDecoder(std::unique_ptr<CTileDecoder> decoder) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  decoders_.push_back(std::move(decoder));
}

// The blocks of one tile's components, read in one go; starts[k] is where block k begins in bytes.
// IO_ERROR when the source fails, DAMAGED for a missing block marker.
KorvantaStatus CompressedReader::ReadBlocks(uint32_t firstRecord, std::vector<uint8_t>* bytes,
                                            std::vector<size_t>* starts) {
  const uint32_t n = d_.grid.components();
  const uint32_t marker = d_.memoryForm ? 2 : 0;
  const BlockPlace& first = d_.blocks[firstRecord];
  const BlockPlace& last = d_.blocks[firstRecord + n - 1];
  // Offsets point past the marker, so the read starts two bytes earlier in the memory form. Blocks
  // at 102, 114 and 136 with lengths 10, 20 and 5 give from 100, 41 bytes to read and starts 2, 14
  // and 36. This relies on the blocks of a tile lying in ascending order.
  const uint64_t from = first.offset - marker;
  bytes->resize(size_t(last.offset + last.length - from));
  {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    if (!source_->ReadAt(from, bytes->data(), bytes->size())) return KORVANTA_STATUS_IO_ERROR;
  }
  starts->resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    const size_t at = size_t(d_.blocks[firstRecord + k].offset - from);
    if (marker != 0 && ((*bytes)[at - 2] != 0x55 || (*bytes)[at - 1] != 0x55)) return KORVANTA_STATUS_DAMAGED;
    (*starts)[k] = at;
  }
  return KORVANTA_STATUS_OK;
}

KorvantaStatus CompressedReader::DecodeTile(uint32_t row, uint32_t column, uint32_t level, TilePtr* out) {
  const TileGrid& g = d_.grid;
  const uint32_t n = g.components();
  // Records run tile by tile in row-major order, n to a tile: with 4 tiles across and 3
  // components, row 2, column 1 starts at (2 * 4 + 1) * 3 = 27.
  const uint32_t firstRecord = (row * g.tilesAcross() + column) * n;
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;
  const KorvantaStatus read = ReadBlocks(firstRecord, &bytes, &starts);
  if (read != KORVANTA_STATUS_OK) return read;

  const uint32_t rows = g.RowHeight(row), cols = g.ColumnWidth(column);
  const size_t samples = size_t(rows) * cols;
  // Planes are spaced for the full-size tile at every level; a reduced level fills just the start
  // of each.
  std::vector<int16_t> planes(samples * n);
  std::unique_ptr<CTileDecoder> decoder = TakeDecoder();
  for (uint32_t k = 0; k < n; ++k) {
    const BlockPlace& b = d_.blocks[firstRecord + k];
    // On failure the decoder is destroyed with its unique_ptr instead of going back to the pool,
    // and *out stays unset.
    if (!decoder->DecodeTileAt(bytes.data() + starts[k], b.length, planes.data() + k * samples, rows, cols, level))
      return KORVANTA_STATUS_DAMAGED;
  }
  ReturnDecoder(std::move(decoder));

  std::shared_ptr<Tile> tile(new Tile);
  tile->width = HalveLevels(cols, level);
  tile->height = HalveLevels(rows, level);
  const size_t count = size_t(tile->width) * tile->height;
  tile->pixels.resize(count * n);
  // ColourInverseTo gets a single pointer, so the planes must lie count samples apart. If 4096
  // samples reduce to 1024, plane 1 moves from 4096 to 1024 and plane 2 from 8192 to 2048.
  // Ascending order never overwrites a plane still to be moved, and memmove allows for source and
  // destination coinciding at full size.
  if (n == 3) {
    // The bands of a reduced level sit at the start of each plane: bring them together.
    for (uint32_t k = 1; k < 3; ++k)
      std::memmove(planes.data() + k * count, planes.data() + k * samples, count * sizeof(int16_t));
    ColourInverseTo(planes.data(), tile->height, tile->width, tile->pixels.data());
  } else {
    BestKernels().clampSamples(planes.data(), count, tile->pixels.data());
  }
  *out = std::move(tile);
  return KORVANTA_STATUS_OK;
}

KorvantaStatus CompressedReader::GetTile(uint32_t row, uint32_t column, uint32_t level, TilePtr* tile) {
  // The level takes the low three bits, so it must stay below 8; tile 9 at level 2 has key 9 * 8 +
  // 2 = 74.
  const uint64_t key = (uint64_t(row) * d_.grid.tilesAcross() + column) << 3 | level;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      // Splicing moves the node to the most recently used end without invalidating the iterator
      // kept in the map.
      order_.splice(order_.end(), order_, it->second.second);
      *tile = it->second.first;
      return KORVANTA_STATUS_OK;
    }
  }
  // Decoded outside the lock; two threads may decode the same tile, the first one is kept.
  const KorvantaStatus s = DecodeTile(row, column, level, tile);
  // Failures are not cached, so a damaged tile is read and decoded again on each request. A
  // cacheTiles_ of zero turns caching off.
  if (s != KORVANTA_STATUS_OK || cacheTiles_ == 0) return s;
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // Another thread stored this tile meanwhile; a second push would leave a duplicate key in
  // order_. The caller keeps its own decoded copy.
  if (cache_.count(key) != 0) return s;
  order_.push_back(key);
  cache_.emplace(key, std::make_pair(*tile, std::prev(order_.end())));
  while (cache_.size() > cacheTiles_) {
    // Erase before pop_front, since the key is a reference into the list node. A thread still
    // copying from the evicted tile keeps it alive through its shared pointer.
    cache_.erase(order_.front());
    order_.pop_front();
  }
  return s;
}

// Copies the part of a tile inside the window to out; a missing tile leaves its part zero.
void CompressedReader::CopyTile(const Tile* tile, uint32_t row, uint32_t column, uint32_t level, const Window& w,
                                uint8_t* out, size_t stride) const {
  const TileGrid& g = d_.grid;
  const uint32_t bands = g.components();
  const uint32_t levelHeight = LevelHeight(level);
  const uint32_t top = g.RowStart(row, level), bottom = top + g.RowHeightAt(row, level);
  const uint32_t left = g.ColumnStart(column, level), right = left + g.ColumnWidthAt(column, level);
  const uint32_t x0 = std::max(w.x, left), x1 = std::min(w.x + w.width, right);
  // Window rows in the stored order.
  const uint32_t s0 = d_.bottomUp() ? levelHeight - (w.y + w.height) : w.y;
  const uint32_t s1 = s0 + w.height;
  const bool swap = d_.storedBgr();
  for (uint32_t s = std::max(s0, top); s < std::min(s1, bottom); ++s) {
    // For a bottom-up level of 100 rows and a window at y 10 of height 20, s runs from 70 to 89;
    // stored row 70 lands in output row 19 and row 89 in row 0.
    const uint32_t outRow = d_.bottomUp() ? levelHeight - 1 - s - w.y : s - w.y;
    uint8_t* dst = out + outRow * stride + size_t(x0 - w.x) * bands;
    if (tile == nullptr) {
      std::memset(dst, 0, size_t(x1 - x0) * bands);
      continue;
    }
    const uint8_t* src = tile->pixels.data() + (size_t(s - top) * tile->width + (x0 - left)) * bands;
    CopyPixels(src, dst, x1 - x0, bands, swap);
  }
}

KorvantaStatus CompressedReader::ReadRegion(const Window& w, uint32_t level, uint8_t* out, size_t stride,
                                            uint32_t* damagedTile) {
  if (out == nullptr || level > kThumbnailLevel || w.width == 0 || w.height == 0)
    return KORVANTA_STATUS_INVALID_ARGUMENT;
  // Summed in 64 bits so that a large x or y cannot wrap round and pass the check.
  if (uint64_t(w.x) + w.width > LevelWidth(level) || uint64_t(w.y) + w.height > LevelHeight(level))
    return KORVANTA_STATUS_INVALID_ARGUMENT;
  if (stride < uint64_t(w.width) * d_.grid.components()) return KORVANTA_STATUS_INVALID_ARGUMENT;
  if (!Readable()) return KORVANTA_STATUS_UNSUPPORTED;
  const TileGrid& g = d_.grid;
  const uint32_t s0 = d_.bottomUp() ? LevelHeight(level) - (w.y + w.height) : w.y;
  // r1 and c1 are inclusive, which is why empty windows had to be refused above: the - 1 would
  // wrap.
  const uint32_t r0 = g.RowAt(s0, level), r1 = g.RowAt(s0 + w.height - 1, level);
  const uint32_t c0 = g.ColumnAt(w.x, level), c1 = g.ColumnAt(w.x + w.width - 1, level);
  KorvantaStatus result = KORVANTA_STATUS_OK;
  for (uint32_t r = r0; r <= r1; ++r)
    for (uint32_t c = c0; c <= c1; ++c) {
      // Fresh for each tile, so after a damaged one it is still null and CopyTile zeroes that
      // area.
      TilePtr tile;
      const KorvantaStatus s = GetTile(r, c, level, &tile);
      // Other failures end the call at once, leaving out partly filled; damage lets the remaining
      // tiles through, and the first damaged one in stored order is reported.
      if (s != KORVANTA_STATUS_OK && s != KORVANTA_STATUS_DAMAGED) return s;
      if (s == KORVANTA_STATUS_DAMAGED && result == KORVANTA_STATUS_OK) {
        result = s;
        if (damagedTile != nullptr) *damagedTile = r * g.tilesAcross() + c;
      }
      CopyTile(tile.get(), r, c, level, w, out, stride);
    }
  return result;
}

KorvantaStatus CompressedReader::ReadStoredThumbnail(std::vector<uint8_t>* bytes) {
  if (d_.thumbnail != ThumbnailState::kPresent)
    return d_.thumbnail == ThumbnailState::kNone ? KORVANTA_STATUS_INVALID_ARGUMENT : KORVANTA_STATUS_DAMAGED;
  bytes->resize(size_t(d_.thumbWidth) * d_.thumbHeight * d_.bands);
  std::lock_guard<std::mutex> lock(sourceMutex_);
  return source_->ReadAt(d_.thumbOffset, bytes->data(), bytes->size()) ? KORVANTA_STATUS_OK : KORVANTA_STATUS_IO_ERROR;
}

KorvantaStatus CompressedReader::Thumbnail(uint8_t* out, size_t stride) {
  if (out == nullptr) return KORVANTA_STATUS_INVALID_ARGUMENT;
  const size_t rowBytes = size_t(d_.thumbWidth) * d_.bands;
  // Checked only when a thumbnail is present; otherwise ReadStoredThumbnail's status for the
  // absent or damaged one is returned, whatever the stride.
  if (d_.thumbnail == ThumbnailState::kPresent && stride < rowBytes) return KORVANTA_STATUS_INVALID_ARGUMENT;
  std::vector<uint8_t> bytes;
  const KorvantaStatus s = ReadStoredThumbnail(&bytes);
  if (s != KORVANTA_STATUS_OK) return s;
  // Stored bottom row first, colour in the stored B, G, R order.
  for (uint32_t y = 0; y < d_.thumbHeight; ++y)
    CopyPixels(bytes.data() + size_t(d_.thumbHeight - 1 - y) * rowBytes, out + y * stride, d_.thumbWidth, d_.bands,
               d_.colour());
  return KORVANTA_STATUS_OK;
}

}  // namespace korvanta
