/*
 * Splits an image into equal tiles whose last column and row absorb the remainder, so that no tile
 * is smaller than the chosen tile size. ForFile and ForMemory choose that size and Make does the
 * division. The level queries halve each tile separately and add up whole tiles; they do not halve
 * the image as a whole.
 */
#include "codec/tile_grid.h"

#include <algorithm>

namespace korvanta {

namespace {

constexpr uint32_t kNominalTile = 256;

}  // namespace

TileGrid TileGrid::Make(uint32_t width, uint32_t height, uint32_t tiledWidth, uint32_t tileWidth, uint32_t tileHeight,
                        bool colour) {
  TileGrid g;
  g.width_ = width;
  g.height_ = height;
  g.tiledWidth_ = tiledWidth;
  g.components_ = colour ? 3 : 1;
  g.tileWidth_ = tileWidth;
  g.tileHeight_ = tileHeight;
  if (tileWidth == 0 || tileHeight == 0) return g;
  // A colour image 1000 wide with tiles of 256 gets 3 columns and a remainder of 232, so its last
  // column is 488 wide.
  g.tilesAcross_ = tiledWidth / tileWidth;
  g.extraColumns_ = tiledWidth % tileWidth;
  g.tilesDown_ = height / tileHeight;
  g.extraRows_ = height % tileHeight;
  return g;
}

TileGrid TileGrid::ForFile(uint32_t width, uint32_t height, uint32_t rowStride, bool colour) {
  // Rows of fewer bytes than pixels (1, 2 and 4 bits per pixel) are tiled by their stride.
  uint32_t tileWidth = std::min(width, kNominalTile);
  if (!colour && rowStride < tileWidth) tileWidth = rowStride;
  return Make(width, height, colour ? width : rowStride, tileWidth, std::min(height, kNominalTile), colour);
}

TileGrid TileGrid::ForMemory(uint32_t width, uint32_t height, bool colour) {
  uint32_t tileWidth = kNominalTile, tileHeight = kNominalTile;
  if (width < kNominalTile || height < kNominalTile) {
    tileWidth = width;
    tileHeight = height;
  }
  return Make(width, height, width, tileWidth, tileHeight, colour);
}

uint32_t TileGrid::ColumnAt(uint32_t x, uint32_t level) const {
  const uint32_t step = HalveLevels(tileWidth_, level);
  // The clamp keeps positions in the merged remainder inside the last column: at level 0, x = 900
  // in that image gives 900 / 256 = 3, clamped to 2.
  return step == 0 ? 0 : std::min(x / step, tilesAcross_ - 1);
}

uint32_t TileGrid::RowAt(uint32_t y, uint32_t level) const {
  const uint32_t step = HalveLevels(tileHeight_, level);
  return step == 0 ? 0 : std::min(y / step, tilesDown_ - 1);
}

uint32_t TileGrid::TiledWidthAt(uint32_t level) const {
  if (Empty()) return 0;
  return ColumnStart(tilesAcross_ - 1, level) + ColumnWidthAt(tilesAcross_ - 1, level);
}

uint32_t TileGrid::HeightAt(uint32_t level) const {
  if (Empty()) return 0;
  return RowStart(tilesDown_ - 1, level) + RowHeightAt(tilesDown_ - 1, level);
}

uint32_t TileGrid::WidthAt(uint32_t level) const {
  if (Empty()) return 0;
  const uint32_t last = tilesAcross_ - 1;
  // Fill counts full-resolution samples, so it comes off before halving: a grey width of 253 in a
  // stride of 256 leaves 253, which is 8 at level 5.
  const uint32_t fill = tiledWidth_ > width_ ? tiledWidth_ - width_ : 0;
  const uint32_t lastWidth = ColumnWidth(last) > fill ? ColumnWidth(last) - fill : 0;
  return ColumnStart(last, level) + HalveLevels(lastWidth, level);
}

}  // namespace korvanta
