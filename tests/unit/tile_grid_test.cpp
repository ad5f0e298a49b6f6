// The tiling rule: tile sizes, merged remainders, level sizes and the fill bytes of grey rows.
#include <gtest/gtest.h>

#include "codec/tile_grid.h"

namespace {

using korvanta::TileGrid;

TEST(TileGrid, SizesOfTilesAndLevels) {
  struct Case {
    const char* name;
    TileGrid grid;
    uint32_t tileWidth, tileHeight, across, down, lastWidth, lastHeight;
    uint32_t width1, height1, tiledWidth5, width5, height5;
  } cases[] = {
      // Rows of 1001 bytes padded to 1004: the last column holds 236 + 256 samples, 3 of them fill.
      {"grey file with fill", TileGrid::ForFile(1001, 700, 1004, false), 256, 256, 3, 2, 492, 444,
       128 + 128 + 245, 128 + 222, 8 + 8 + 16, 8 + 8 + 16, 8 + 14},
      {"colour file", TileGrid::ForFile(700, 256, 2100, true), 256, 256, 2, 1, 444, 256, 128 + 222, 128, 8 + 14,
       8 + 14, 8},
      {"narrow file", TileGrid::ForFile(5, 3, 8, false), 5, 3, 1, 1, 8, 3, 3, 2, 1, 1, 1},
      // One-bit rows of 33 pixels are 8 bytes: tiled by the stride.
      {"one-bit file", TileGrid::ForFile(33, 300, 8, false), 8, 256, 1, 1, 8, 300, 4, 150, 1, 1, 10},
      {"memory, short side", TileGrid::ForMemory(255, 1000, true), 255, 1000, 1, 1, 255, 1000, 128, 500, 8, 8, 32},
      {"memory", TileGrid::ForMemory(600, 333, false), 256, 256, 2, 1, 344, 333, 128 + 172, 167, 8 + 11, 8 + 11, 11},
  };
  for (const Case& c : cases) {
    const TileGrid& g = c.grid;
    EXPECT_EQ(g.tileWidth(), c.tileWidth) << c.name;
    EXPECT_EQ(g.tileHeight(), c.tileHeight) << c.name;
    EXPECT_EQ(g.tilesAcross(), c.across) << c.name;
    EXPECT_EQ(g.tilesDown(), c.down) << c.name;
    EXPECT_EQ(g.ColumnWidth(c.across - 1), c.lastWidth) << c.name;
    EXPECT_EQ(g.RowHeight(c.down - 1), c.lastHeight) << c.name;
    EXPECT_EQ(g.WidthAt(1), c.width1) << c.name;
    EXPECT_EQ(g.HeightAt(1), c.height1) << c.name;
    EXPECT_EQ(g.TiledWidthAt(5), c.tiledWidth5) << c.name;
    EXPECT_EQ(g.WidthAt(5), c.width5) << c.name;
    EXPECT_EQ(g.HeightAt(5), c.height5) << c.name;
    // Every position of a level lies in the tile whose span holds it.
    for (uint32_t level = 0; level <= 5; ++level)
      for (uint32_t x = 0; x < g.TiledWidthAt(level); ++x) {
        const uint32_t col = g.ColumnAt(x, level);
        ASSERT_GE(x, g.ColumnStart(col, level)) << c.name;
        ASSERT_LT(x, g.ColumnStart(col, level) + g.ColumnWidthAt(col, level)) << c.name;
      }
  }
}

}  // namespace
