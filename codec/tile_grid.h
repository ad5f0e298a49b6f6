// The tiling of an image: nominal tile size, merged remainder tiles, tile rectangles and the size of
// the image at each reduced level.
#ifndef KORVANTA_CODEC_TILE_GRID_H
#define KORVANTA_CODEC_TILE_GRID_H

#include <cstdint>

namespace korvanta {

// Halves n levels times, rounding up each time.
constexpr uint32_t HalveLevels(uint32_t n, uint32_t levels) {
  for (uint32_t i = 0; i < levels; ++i) n = (n + 1) / 2;
  return n;
}

// Largest row band a file run holds at once.
constexpr uint64_t kMaxStripBytes = uint64_t(1) << 30;

// Levels of the tile wavelet; the lowest band after all of them makes the thumbnail.
constexpr uint32_t kThumbnailLevel = 5;

class TileGrid {
 public:
  TileGrid() = default;

  // The tiling of a compressed file: tiles of up to 256 x 256 samples, grey tiles spanning the row
  // stride (rowStride bytes), colour tiles the pixels.
  static TileGrid ForFile(uint32_t width, uint32_t height, uint32_t rowStride, bool colour);
  // The tiling of a memory stream: 256 x 256 tiles, or one tile when a side is shorter than 256.
  static TileGrid ForMemory(uint32_t width, uint32_t height, bool colour);

  bool Empty() const { return tilesAcross_ == 0 || tilesDown_ == 0; }
  uint32_t width() const { return width_; }  // pixels of the image
  uint32_t height() const { return height_; }
  uint32_t tiledWidth() const { return tiledWidth_; }  // samples a tile row covers (grey files: the stride)
  uint32_t components() const { return components_; }
  uint32_t tileWidth() const { return tileWidth_; }
  uint32_t tileHeight() const { return tileHeight_; }
  uint32_t extraColumns() const { return extraColumns_; }
  uint32_t extraRows() const { return extraRows_; }
  uint32_t tilesAcross() const { return tilesAcross_; }  // spatial tile columns
  uint32_t tilesDown() const { return tilesDown_; }
  uint64_t TileCount() const { return uint64_t(tilesAcross_) * tilesDown_; }
  // Directory records: one per tile and colour component.
  uint64_t RecordCount() const { return TileCount() * components_; }

  // Size of tile column c / tile row r in samples, remainders included.
  uint32_t ColumnWidth(uint32_t c) const { return tileWidth_ + (c + 1 == tilesAcross_ ? extraColumns_ : 0); }
  uint32_t RowHeight(uint32_t r) const { return tileHeight_ + (r + 1 == tilesDown_ ? extraRows_ : 0); }

  // At a level (0 full resolution, L the lowest band after L wavelet levels): the tile column or row
  // holding a sample position, where it starts and how large it is.
  uint32_t ColumnAt(uint32_t x, uint32_t level) const;
  uint32_t RowAt(uint32_t y, uint32_t level) const;
  uint32_t ColumnStart(uint32_t c, uint32_t level) const { return c * HalveLevels(tileWidth_, level); }
  uint32_t RowStart(uint32_t r, uint32_t level) const { return r * HalveLevels(tileHeight_, level); }
  uint32_t ColumnWidthAt(uint32_t c, uint32_t level) const { return HalveLevels(ColumnWidth(c), level); }
  uint32_t RowHeightAt(uint32_t r, uint32_t level) const { return HalveLevels(RowHeight(r), level); }

  // The tiled extent at a level (fill bytes of grey rows included): the thumbnail at kThumbnailLevel.
  uint32_t TiledWidthAt(uint32_t level) const;
  uint32_t HeightAt(uint32_t level) const;
  // The image's own width at a level: the last tile column without the fill bytes of grey rows.
  uint32_t WidthAt(uint32_t level) const;

 private:
  static TileGrid Make(uint32_t width, uint32_t height, uint32_t tiledWidth, uint32_t tileWidth, uint32_t tileHeight,
                       bool colour);

  uint32_t width_ = 0, height_ = 0, tiledWidth_ = 0, components_ = 1;
  uint32_t tileWidth_ = 0, tileHeight_ = 0, extraColumns_ = 0, extraRows_ = 0;
  uint32_t tilesAcross_ = 0, tilesDown_ = 0;
};

}  // namespace korvanta

#endif
