/*
 * Works out how an image is cut into tiles and checks that a compressed memory stream agrees with
 * that tiling. The checks run in a fixed order: the header check fills a StreamLayout, the tile
 * records are read using its tile count, and the record check compares them with its tiling and
 * adds the total length. The C entry point at the end runs this chain, stopping after the header
 * when the records are not all at hand.
 */
#include "codec/stream_layout.h"

#include <new>
#include <vector>

#include "coding/tile_coder.h"
#include "korvanta/memory_stream.h"

namespace korvanta {

// Width and height must not be zero, since they can become divisors; CheckStreamHeader rules that
// out first. Leftover pixels enlarge the last tile instead of making a narrow one: with a nominal
// tile of N, a width of 2N + 5 gives two columns, the last N + 5 wide.
StoredTiling MemoryTiling(uint32_t width, uint32_t height, uint32_t bands) {
  StoredTiling g;
  g.tileWidth = g.tileHeight = kNominalTile;
  // One short side is enough to make the whole image a single tile, however long the other side
  // is. Otherwise the divisions below would give zero tiles.
  if (width < kNominalTile || height < kNominalTile) {
    g.tileWidth = width;
    g.tileHeight = height;
  }
  g.extraColumns = width % g.tileWidth;
  g.extraRows = height % g.tileHeight;
  g.tilesDown = height / g.tileHeight;
  g.spatialCols = width / g.tileWidth;
  // Counts each band's tile separately: 2 columns in 3 bands make 6 tiles across.
  g.tilesAcross = g.spatialCols * bands;
  return g;
}

// Expects the records row by row, then column by column, with the components of one position next
// to each other; i follows that order. The array must hold an entry for each.
bool RecordsMatch(const TileInfo* tiles, const StoredTiling& g, uint32_t components) {
  uint32_t i = 0;
  for (uint32_t r = 0; r < g.tilesDown; ++r)
    for (uint32_t c = 0; c < g.spatialCols; ++c) {
      const uint32_t rows = g.RowsOf(r), cols = g.ColsOf(c);
      // A bound of 0: more samples than any tile the tile coder makes.
      const size_t bound = CTileEncoder::MaxBlockLength(rows, cols);
      const size_t least = CTileDecoder::MinBlockLength(rows, cols);
      if (bound == 0 || least == 0) return false;
      for (uint32_t k = 0; k < components; ++k, ++i)
        if (tiles[i].rows != rows || tiles[i].cols != cols || tiles[i].codedLength > bound ||
            tiles[i].codedLength < least)
          return false;
    }
  return true;
}

uint64_t BlockBytes(const TileInfo* tiles, uint32_t count, uint32_t leadIn) {
  uint64_t total = 0;
  // The widening makes the sum 64-bit, so many long blocks cannot wrap it.
  for (uint32_t i = 0; i < count; ++i) total += leadIn + uint64_t(tiles[i].codedLength);
  return total;
}

namespace {

// The least the blocks of a tiling can take: every block at its shortest, with its marker. 0 when a
// tile is larger than any block can describe.
uint64_t LeastBlockBytes(const StoredTiling& g, uint32_t bands) {
  uint64_t total = 0;
  // Each pair is a tile size and how often it occurs. Tiles come in at most four shapes, so no
  // loop over all of them is needed: 3 rows and 4 columns give 6 + 2 + 3 + 1 = 12 positions.
  const uint32_t rowKinds[2][2] = {{g.tileHeight, g.tilesDown - 1}, {g.tileHeight + g.extraRows, 1}};
  const uint32_t colKinds[2][2] = {{g.tileWidth, g.spatialCols - 1}, {g.tileWidth + g.extraColumns, 1}};
  for (const auto& rk : rowKinds)
    for (const auto& ck : colKinds) {
      // With a single row or column the regular size does not occur, and a size no tile has must
      // not decide the result.
      if (rk[1] == 0 || ck[1] == 0) continue;
      const size_t least = CTileDecoder::MinBlockLength(rk[0], ck[0]);
      if (least == 0) return 0;
      total += uint64_t(rk[1]) * ck[1] * bands * (kBlockMarkerSize + uint64_t(least));
    }
  return total;
}

}  // namespace

// The header must have kMemoryHeaderSize readable bytes. A short length or wrong marker means the
// data is something else; after the marker matches, each failure counts as damage. The layout is
// written only on success.
KorvantaStatus CheckStreamHeader(const uint8_t* header, uint64_t streamLength, StreamLayout* layout) {
  if (streamLength < kMemoryHeaderSize) return KORVANTA_STATUS_NOT_COMPRESSED;
  const MemoryStreamHeader h = ReadMemoryStreamHeader(header);
  if (h.marker != kStreamMarker) return KORVANTA_STATUS_NOT_COMPRESSED;
  const uint32_t bands = h.colour ? 3 : 1;
  if (h.tileCount == 0 || h.tileCount > kMaxStreamTiles || h.bands != bands || h.width == 0 || h.height == 0)
    return KORVANTA_STATUS_DAMAGED;
  // The stream must describe exactly the tiling its compressor makes for its own image.
  const StoredTiling g = MemoryTiling(h.width, h.height, bands);
  if (g.tilesDown != h.tilesDown || g.tilesAcross != h.tilesAcross ||
      uint64_t(g.tilesDown) * g.tilesAcross != h.tileCount)
    return KORVANTA_STATUS_DAMAGED;
  uint64_t directoryBytes = 0;
  if (!DirectoryBytes(h.tileCount, streamLength - kMemoryHeaderSize, &directoryBytes))
    return KORVANTA_STATUS_DAMAGED;
  const uint64_t prefix = kMemoryHeaderSize + directoryBytes;
  const uint64_t least = LeastBlockBytes(g, bands);
  // Catches a stream too short for its tiles from the header alone, before memory is set aside for
  // the records.
  if (least == 0 || least > streamLength - prefix) return KORVANTA_STATUS_DAMAGED;
  layout->header = h;
  layout->tiling = g;
  layout->bands = bands;
  layout->prefixBytes = prefix;
  // 0 stands for not yet known; CheckStreamRecords sets the real length.
  layout->streamBytes = 0;
  return KORVANTA_STATUS_OK;
}

// Needs all layout.prefixBytes bytes at prefix and room for tileCount records.
void ReadStreamRecords(const uint8_t* prefix, const StreamLayout& layout, TileInfo* records) {
  for (uint32_t i = 0; i < layout.header.tileCount; ++i)
    records[i] = ReadTileInfo(prefix + kMemoryHeaderSize + size_t(kTileInfoSize) * i);
}

KorvantaStatus CheckStreamRecords(const TileInfo* tiles, uint64_t streamLength, StreamLayout* layout) {
  const MemoryStreamHeader& h = layout->header;
  // Reading tiles[0] relies on CheckStreamHeader having refused a tile count of 0.
  if (tiles[0].imageWidth != h.width || !RecordsMatch(tiles, layout->tiling, layout->bands))
    return KORVANTA_STATUS_DAMAGED;
  const uint64_t total = layout->prefixBytes + BlockBytes(tiles, h.tileCount, kBlockMarkerSize);
  // Bytes after the last block are allowed; streamBytes then tells where the stream really ends.
  if (total > streamLength) return KORVANTA_STATUS_DAMAGED;
  layout->streamBytes = total;
  return KORVANTA_STATUS_OK;
}

}  // namespace korvanta

extern "C" KorvantaStatus KorvantaCheckMemoryStream(const uint8_t* data, size_t available, uint64_t streamLength,
                                                    KorvantaStreamLayout* out) {
  using namespace korvanta;
  if (data == nullptr || out == nullptr || available < kMemoryHeaderSize) return KORVANTA_STATUS_INVALID_ARGUMENT;
  *out = KorvantaStreamLayout{};
  StreamLayout layout;
  KorvantaStatus status = CheckStreamHeader(data, streamLength, &layout);
  if (status != KORVANTA_STATUS_OK) return status;
  // With only part of the prefix the call still succeeds, but streamBytes stays 0. The caller can
  // fetch prefixBytes bytes and call again for the full check.
  if (available >= layout.prefixBytes) {
    std::vector<TileInfo> records;
    try {
      records.resize(layout.header.tileCount);
    } catch (const std::bad_alloc&) {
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
  // Widened before multiplying so that large images do not wrap: 100 by 50 in 3 bands gives 15000.
  out->rasterBytes = uint64_t(layout.header.width) * layout.header.height * layout.bands;
  return KORVANTA_STATUS_OK;
}
