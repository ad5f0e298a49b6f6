// Random access to a compressed file or memory stream: windows at full or reduced resolution,
// decoding only the tiles a window touches, with a bounded cache of decoded tiles.
#ifndef KORVANTA_CODEC_COMPRESSED_READER_H
#define KORVANTA_CODEC_COMPRESSED_READER_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/byte_source.h"
#include "codec/compressed_description.h"
#include "korvanta/status.h"

namespace korvanta {

class CTileDecoder;

// A window of a level: pixel columns x..x+width-1 and rows y..y+height-1, top row first.
struct Window {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

class CompressedReader {
 public:
  // Reads the header and the directory only. On failure *why gets the reason.
  static KorvantaStatus Open(std::unique_ptr<ByteSource> source, uint32_t cacheTiles,
                             std::unique_ptr<CompressedReader>* reader, std::string* why);
  ~CompressedReader();
  CompressedReader(const CompressedReader&) = delete;
  CompressedReader& operator=(const CompressedReader&) = delete;

  const CompressedDescription& description() const { return d_; }
  // Pixels of a level, the fill bytes of grey rows left out.
  uint32_t LevelWidth(uint32_t level) const { return d_.grid.WidthAt(level); }
  uint32_t LevelHeight(uint32_t level) const { return d_.grid.HeightAt(level); }

  // Rows of width x bands bytes, stride apart, colour as R, G, B. A damaged tile leaves its area zero and
  // the result DAMAGED with its index (row-major) in *damagedTile. Safe from several threads at once.
  KorvantaStatus ReadRegion(const Window& w, uint32_t level, uint8_t* out, size_t stride, uint32_t* damagedTile);
  // The stored thumbnail as it lies in the source: bottom row first, samples in the stored order.
  KorvantaStatus ReadStoredThumbnail(std::vector<uint8_t>* bytes);
  // The thumbnail top row first, colour as R, G, B.
  KorvantaStatus Thumbnail(uint8_t* out, size_t stride);

 private:
  struct Tile;  // one decoded tile at one level
  using TilePtr = std::shared_ptr<const Tile>;

  CompressedReader(std::unique_ptr<ByteSource> source, uint32_t cacheTiles);
  KorvantaStatus GetTile(uint32_t row, uint32_t column, uint32_t level, TilePtr* tile);
  KorvantaStatus DecodeTile(uint32_t row, uint32_t column, uint32_t level, TilePtr* tile);
  KorvantaStatus ReadBlocks(uint32_t firstRecord, std::vector<uint8_t>* bytes, std::vector<size_t>* starts);
  void CopyTile(const Tile* tile, uint32_t row, uint32_t column, uint32_t level, const Window& w, uint8_t* out,
                size_t stride) const;
  std::unique_ptr<CTileDecoder> TakeDecoder();
  void ReturnDecoder(std::unique_ptr<CTileDecoder> decoder);
  bool Readable() const { return d_.bitsPerPixel == 8 || d_.bitsPerPixel == 24; }

  CompressedDescription d_;
  std::unique_ptr<ByteSource> source_;
  std::mutex sourceMutex_;

  // Least recently used first.
  std::mutex cacheMutex_;
  uint32_t cacheTiles_ = 0;
  std::list<uint64_t> order_;
  std::unordered_map<uint64_t, std::pair<TilePtr, std::list<uint64_t>::iterator>> cache_;
  std::vector<std::unique_ptr<CTileDecoder>> decoders_;
};

}  // namespace korvanta

#endif
