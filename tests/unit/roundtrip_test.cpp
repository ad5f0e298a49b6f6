// End-to-end runs through the public interface: files and memory streams, tiling, thumbnails, failures.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/compressed_format.h"
#include "korvanta/korvanta.h"
#include "test_support.h"

using namespace korvanta;
using kvtest::MakeBmp;
using kvtest::ReadFile;
using kvtest::TempDir;

namespace {

// Compresses synthetic pictures, decompresses them and compares the result with the source, and
// reads headers and tile records to check tiling, offsets and sizes. Memory tests go through
// CompressRaster, whose MemoryRun holds the stream cut to its reported length; file tests write a
// BMP into a TempDir, call the library on paths and read the results back. Failure tests damage
// copies of a good stream and check what the call left at the destination. A decompressed BMP ends
// in two extra bytes, dropped here before the comparison with its source.
std::vector<uint8_t> Without2TrailingBytes(std::vector<uint8_t> v) {
  if (v.size() >= 2) v.resize(v.size() - 2);
  return v;
}

// The header sits at offset 0 and no length is checked, so the file must have been written
// completely before this is called.
CompressedFileHeader HeaderOf(const std::vector<uint8_t>& cmp) { return ReadCompressedFileHeader(cmp.data()); }

// Records follow the file header back to back. With the sizes the tests expect, 112 and 52, record
// 3 starts at 112 + 3 * 52 = 268. The index is not checked against the tile count.
TileInfo RecordOf(const std::vector<uint8_t>& cmp, uint32_t i) {
  return ReadTileInfo(cmp.data() + kFileHeaderSize + kTileInfoSize * i);
}

// Result of one memory compression. Tests check ok first, because stream and length describe a
// usable stream only after success.
struct MemoryRun {
  bool ok = false;
  std::vector<uint8_t> stream;
  uint32_t length = 0;
};

// Takes width before height, while the library takes height before width; the swap happens in the
// calls below. Value is a ratio in mode 0 and a quality in mode 1.
MemoryRun CompressRaster(const std::vector<uint8_t>& raster, uint32_t w, uint32_t h, uint32_t bands, float value,
                         uint8_t mode, uint32_t threads = 1, KorvantaCompressStats* stats = nullptr) {
  MemoryRun run;
  const uint64_t bound = KorvantaMemoryStreamBound(int32_t(h), int32_t(w), int32_t(bands));
  // The buffer has the full bound, so lack of room should not be what fails a run. The 0xEE fill
  // keeps bytes the call did not write from passing for zeros.
  run.stream.assign(size_t(bound), 0xEE);
  KorvantaOptions o{};
  o.threads = threads;
  run.ok = KorvantaCompressImageMemoryEx(raster.data(), int32_t(h), int32_t(w), bands == 3 ? 24 : 8, int32_t(bands),
                                         run.stream.data(), uint32_t(run.stream.size()), &run.length, value, mode, &o,
                                         stats) == 1;
  // Drops the unused tail of the bound, so that stream.size() equals length and two runs can be
  // compared as whole vectors.
  run.stream.resize(run.length);
  return run;
}

}  // namespace

class FileRoundTrip : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

// Tiles of a few samples get a budget below zero at ratio 1: only content without detail fits them.
bool Tiny(uint32_t w, uint32_t h) { return w * h < 64; }

// Runs each size as grey and as colour. The seed depends on the size, so 257 x 255 uses 257 * 31 +
// 255 = 8222.
TEST_P(FileRoundTrip, LosslessBmpComesBackByteForByte) {
  const auto [w, h] = GetParam();
  for (uint32_t bits : {8u, 24u}) {
    TempDir dir;
    auto bmp = MakeBmp(w, h, bits, w * 31 + h);
    if (Tiny(w, h)) {  // flat pixels; the row fill bytes stay 0
      // The stride rounds a row up to four bytes: 3 pixels of 24 bits give (72 + 31) / 32 * 4 =
      // 12, of which 9 are pixels and 3 are fill.
      const uint32_t stride = ((bits * w + 31) / 32) * 4, offset = bits == 8 ? 1078 : 54;
      for (uint32_t y = 0; y < h; ++y) std::fill_n(bmp.begin() + offset + y * stride, w * bits / 8, uint8_t(90));
    }
    kvtest::WriteFile(dir / "in.bmp", bmp);
    KorvantaCompressStats stats{};
    ASSERT_EQ(KorvantaCompressImageFileEx((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), 1.0f, 0, 0, nullptr,
                                          &stats),
              1)
        << w << "x" << h << " bits " << bits;
    // A 3 x 3 grey row is stored as 90 90 90 0, and the step down to 0 is the detail that may not
    // fit. Such a file is not lossless, so the byte comparison below is skipped for it.
    if (Tiny(w, h) && stats.inexactBlocks) {
      // Grey rows carry their zero fill bytes as samples: even flat pixels leave detail the budget cuts.
      EXPECT_EQ(bits, 8u);
      // The budget must be the sole cause: an inexact block with any other reason would make the
      // two counts differ.
      EXPECT_EQ(stats.budgetBlocks, stats.inexactBlocks);
      continue;
    }
    // Checked before decompressing, so a picture that outgrew its budget is reported as such and
    // not as a wrong byte later.
    ASSERT_EQ(stats.inexactBlocks, 0u) << "this picture must fit the lossless budget";
    ASSERT_EQ(DecompressImageFile((dir / "c.cmp").c_str(), (dir / "out.bmp").c_str()), 1);
    const auto out = ReadFile(dir / "out.bmp");
    // The decompressor writes the BMP followed by two bytes, both zero. The OR below is 0 only
    // when both are.
    ASSERT_EQ(out.size(), bmp.size() + 2);
    EXPECT_EQ(Without2TrailingBytes(out), bmp) << w << "x" << h << " bits " << bits;
    EXPECT_EQ(out[out.size() - 1] | out[out.size() - 2], 0);
    EXPECT_EQ(ReadFile(dir / "c.cmp").size(), stats.compressedBytes);
  }
}

// The first three sizes are tiny. The others lie around the 256 tile side, give rows with and
// without fill bytes, and reach several tiles in both directions.
INSTANTIATE_TEST_SUITE_P(Sizes, FileRoundTrip,
                         ::testing::Values(std::make_tuple(1u, 1u), std::make_tuple(3u, 3u), std::make_tuple(5u, 7u),
                                           std::make_tuple(250u, 300u), std::make_tuple(257u, 255u),
                                           std::make_tuple(600u, 200u), std::make_tuple(999u, 1000u),
                                           std::make_tuple(1000u, 1000u), std::make_tuple(1024u, 768u)));

TEST(MemoryRoundTrip, LosslessRastersComeBackExactly) {
  const uint32_t sizes[][2] = {{1, 1}, {3, 3}, {5, 7}, {250, 300}, {257, 255}, {600, 200}, {511, 1000}, {1024, 768}};
  for (const auto& s : sizes) {
    for (uint32_t bands : {1u, 3u}) {
      auto raster = kvtest::MakeRaster(s[0], s[1], bands, 7);
      // Flat content is enough here even for tiny grey rasters, because memory rows carry no fill
      // bytes; the file test has to allow for inexact blocks at these sizes.
      if (Tiny(s[0], s[1])) std::fill(raster.begin(), raster.end(), uint8_t(200));
      KorvantaCompressStats stats{};
      const MemoryRun run = CompressRaster(raster, s[0], s[1], bands, 1.0f, 0, 1, &stats);
      ASSERT_TRUE(run.ok) << s[0] << "x" << s[1] << "x" << bands;
      ASSERT_EQ(stats.inexactBlocks, 0u);
      EXPECT_EQ(run.stream[15], 0) << "lossless flag";
      // Prefilled with a value other than zero, so samples the decoder leaves unwritten show up in
      // the comparison.
      std::vector<uint8_t> out(raster.size(), 0xAB);
      ASSERT_EQ(KorvantaDecompressImageMemoryEx(run.stream.data(), run.length, out.data(), uint32_t(out.size()),
                                                nullptr),
                1);
      EXPECT_EQ(out, raster) << s[0] << "x" << s[1] << "x" << bands;
    }
  }
}

TEST(MemoryRoundTrip, TinyDetailedTilesReportTheirBudget) {
  // A 3 x 3 tile at ratio 1 has a budget of 9 - 2 - 15 bytes: detail is cut and the run says so.
  KorvantaCompressStats stats{};
  const MemoryRun run = CompressRaster(kvtest::MakeRaster(3, 3, 1, 7), 3, 3, 1, 1.0f, 0, 1, &stats);
  // Running out of budget is not a failure: the call succeeds, and only the statistics tell that
  // the tile is inexact.
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(stats.blockCount, 1u);
  EXPECT_EQ(stats.inexactBlocks, 1u);
  EXPECT_EQ(stats.budgetBlocks, 1u);
}

TEST(MemoryRoundTrip, QualityTenIsLosslessAndLossySettingsStayClose) {
  const uint32_t w = 300, h = 280;
  const auto raster = kvtest::MakeRaster(w, h, 3, 3);
  // The same value 10 is passed twice in this test. Here mode 1 reads it as a quality, which must
  // restore the raster exactly; below, mode 0 reads it as a compression ratio.
  const MemoryRun q10 = CompressRaster(raster, w, h, 3, 10.0f, 1);
  ASSERT_TRUE(q10.ok);
  std::vector<uint8_t> out(raster.size());
  ASSERT_EQ(DecompressImageMemory(q10.stream.data(), q10.length, out.data(), uint32_t(out.size()), 0, 0), 1);
  EXPECT_EQ(out, raster);

  const MemoryRun r10 = CompressRaster(raster, w, h, 3, 10.0f, 0);
  ASSERT_TRUE(r10.ok);
  EXPECT_EQ(r10.stream[15], 1) << "lossy flag";
  // The raster has 300 * 280 * 3 = 252000 bytes, so the stream must stay below 50400, twice what a
  // ratio of exactly 10 would give.
  EXPECT_LT(r10.length, raster.size() / 5);
  ASSERT_EQ(DecompressImageMemory(r10.stream.data(), r10.length, out.data(), uint32_t(out.size()), 0, 0), 1);
  double se = 0;
  for (size_t i = 0; i < out.size(); ++i) se += (double(out[i]) - raster[i]) * (double(out[i]) - raster[i]);
  // A mean squared error of 200 is a typical deviation of about 14 grey levels per sample.
  EXPECT_LT(se / out.size(), 200.0) << "ratio 10 should stay recognisable";
}

// A side is cut into 256s and the last tile takes the remainder: 1000 / 256 = 3 rows, the last
// 1000 - 512 = 488. A width of 511 holds just one 256, so it stays whole. Colour multiplies the
// columns by three, which makes 512 wide 2 * 3 = 6 across.
TEST(MemoryStream, TilingAndRecords) {
  // 600 x 200: one tile (height below 256). 511 x 1000 grey: one column 511 wide, rows 256, 256, 488.
  struct Case {
    uint32_t w, h, bands;
    uint32_t tilesDown, tilesAcross;
    uint32_t lastCols, lastRows;
  } cases[] = {{600, 200, 1, 1, 1, 600, 200}, {511, 1000, 1, 3, 1, 511, 488}, {512, 512, 3, 2, 6, 256, 256},
               {400, 600, 1, 2, 1, 400, 344}};
  for (const Case& c : cases) {
    const MemoryRun run = CompressRaster(kvtest::MakeRaster(c.w, c.h, c.bands), c.w, c.h, c.bands, 20.0f, 0);
    ASSERT_TRUE(run.ok);
    const MemoryStreamHeader mh = ReadMemoryStreamHeader(run.stream.data());
    EXPECT_EQ(mh.tilesDown, c.tilesDown);
    EXPECT_EQ(mh.tilesAcross, c.tilesAcross);
    EXPECT_EQ(mh.tileCount, c.tilesDown * c.tilesAcross);
    // Counts pixels, not samples: 512 x 512 gives 262144 for three bands as well.
    EXPECT_EQ(mh.pixelCount, uint64_t(c.w) * c.h);
    const TileInfo last = ReadTileInfo(run.stream.data() + kMemoryHeaderSize + kTileInfoSize * (mh.tileCount - 1));
    EXPECT_EQ(last.cols, c.lastCols);
    EXPECT_EQ(last.rows, c.lastRows);
    // Blocks follow their markers; offsets count marker and block.
    uint64_t at = kMemoryHeaderSize + uint64_t(kTileInfoSize) * mh.tileCount, offset = 0;
    // Walks the blocks in record order with two counters: at is the position in the stream, offset
    // starts from 0 at the first marker. Both advance by two marker bytes plus the coded length.
    for (uint32_t i = 0; i < mh.tileCount; ++i) {
      const TileInfo t = ReadTileInfo(run.stream.data() + kMemoryHeaderSize + kTileInfoSize * i);
      EXPECT_EQ(t.index, i);
      EXPECT_EQ(t.offset, offset);
      EXPECT_EQ(run.stream[at], 0x55);
      EXPECT_EQ(run.stream[at + 1], 0x55);
      at += 2 + t.codedLength;
      offset += 2 + t.codedLength;
    }
    // The last block must end exactly at the reported length, with no gap or trailing bytes.
    EXPECT_EQ(at, run.length);
  }
  // Colour 512 x 512: record 4 is component 1 of spatial column 1.
  const MemoryRun run = CompressRaster(kvtest::MakeRaster(512, 512, 3), 512, 512, 3, 20.0f, 0);
  // Components of one spatial column are neighbours, so a column number is 3 * spatial column +
  // component: 3 * 1 + 1 = 4. The bits per pixel describe the whole picture, not the single
  // component.
  const TileInfo r4 = ReadTileInfo(run.stream.data() + kMemoryHeaderSize + kTileInfoSize * 4);
  EXPECT_EQ(r4.column, 4u);
  EXPECT_EQ(r4.x, 256u);
  EXPECT_EQ(r4.tileRow, 0u);
  EXPECT_EQ(r4.bitsPerPixel, 24);
}

TEST(MemoryStream, CapacitiesAreHonoured) {
  const uint32_t w = 300, h = 300;
  const auto raster = kvtest::MakeRaster(w, h, 1);
  const MemoryRun good = CompressRaster(raster, w, h, 1, 1.0f, 0);
  ASSERT_TRUE(good.ok);
  // One byte short: fails, leaves the length alone and writes nothing past the room.
  std::vector<uint8_t> dest(good.length + 16, 0xCD);
  uint32_t length = 12345;
  EXPECT_EQ(CompressImageMemory(raster.data(), h, w, 8, 1, dest.data(), good.length - 1, &length, 1.0f, 0), 0);
  EXPECT_EQ(length, 12345u);
  for (size_t i = good.length - 1; i < dest.size(); ++i) ASSERT_EQ(dest[i], 0xCD) << i;
  // A destination of exactly the needed size is enough; no spare room is required.
  EXPECT_EQ(CompressImageMemory(raster.data(), h, w, 8, 1, dest.data(), good.length, &length, 1.0f, 0), 1);
  EXPECT_EQ(length, good.length);

  std::vector<uint8_t> out(raster.size());
  // Decoding is as strict on both sides: one byte too few in the output or in the stream fails the
  // call.
  EXPECT_EQ(DecompressImageMemory(good.stream.data(), good.length, out.data(), uint32_t(out.size() - 1), 0, 0), 0);
  EXPECT_EQ(DecompressImageMemory(good.stream.data(), good.length - 1, out.data(), uint32_t(out.size()), 0, 0), 0);
  // Depth and band count must agree.
  EXPECT_EQ(CompressImageMemory(raster.data(), h / 3, w, 8, 3, dest.data(), uint32_t(dest.size()), &length, 1, 0), 0);
  EXPECT_EQ(CompressImageMemory(raster.data(), 0, w, 8, 1, dest.data(), uint32_t(dest.size()), &length, 1, 0), 0);
}

TEST(MemoryStream, DamagedStreamsFail) {
  const uint32_t w = 300, h = 600;  // grey: tile rows of 256 and 344
  const auto raster = kvtest::MakeRaster(w, h, 1);
  const MemoryRun run = CompressRaster(raster, w, h, 1, 4.0f, 0);
  ASSERT_TRUE(run.ok);
  std::vector<uint8_t> out(raster.size());
  // Takes the stream by value and refills the output first, so that samples from an earlier decode
  // cannot count as the result of this one.
  auto decode = [&](std::vector<uint8_t> s) {
    std::fill(out.begin(), out.end(), 0x77);
    return DecompressImageMemory(s.data(), uint32_t(s.size()), out.data(), uint32_t(out.size()), 0, 0);
  };
  ASSERT_EQ(decode(run.stream), 1);
  const std::vector<uint8_t> good = out;

  const TileInfo t0 = ReadTileInfo(run.stream.data() + kMemoryHeaderSize);
  // Each entry changes one field in a fresh copy. Within a record, cols is at 16 and the coded
  // length at 48; 301 is one more than the image width. The bad block marker must stay the last
  // entry, because the check after the loop reads the output of the final decode.
  const struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
    bool word;  // a 32-bit field, else one byte
  } damages[] = {
      {"header marker", 12, 0x54, false},
      {"tile count above the limit", 32, 100001, true},
      {"tile count zero", 32, 0, true},
      {"record 0 cols", kMemoryHeaderSize + 16, 301, true},
      {"coded length past the stream", kMemoryHeaderSize + kTileInfoSize + 48, 0x7FFFFFFF, true},
      {"second block's marker", kMemoryHeaderSize + 2 * kTileInfoSize + 2 + t0.codedLength, 0, false},
  };
  for (const Damage& d : damages) {
    auto s = run.stream;
    if (d.word) {
      kvtest::PutLE32(s, d.at, d.value);
    } else {
      s[d.at] = uint8_t(d.value);
    }
    EXPECT_EQ(decode(s), 0) << d.what;
  }
  // The last case, a bad marker in the second tile row: the first is already in place.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 256 * w, good.begin()));
}

// Thumbnail sides add up the tile sides divided by 32 and rounded up: 600 is 256 + 344, giving 8 +
// 11 = 19. The cases lie on both sides of having a thumbnail: 1,000,000 samples store one, 999,000
// do not, yet the header gives its sides either way.
TEST(CompressedFile, TilingThumbnailAndHeaderFields) {
  TempDir dir;
  struct Case {
    uint32_t w, h, bits;
    bool thumbnail;
    uint32_t thumbW, thumbH;
    uint32_t tileCount;
  } cases[] = {
      {1000, 1000, 8, true, 32, 32, 9},     // columns 256, 256, 488 -> 8 + 8 + 16
      {999, 1000, 8, false, 32, 32, 9},     // stride 1000: same tiling, no thumbnail
      {600, 200, 24, false, 19, 7, 6},      // tiles 256 x 200 and 344 x 200
      {600, 600, 24, true, 19, 19, 12},     // 1,080,000 samples
  };
  for (const Case& c : cases) {
    const auto bmp = MakeBmp(c.w, c.h, c.bits);
    kvtest::WriteFile(dir / "in.bmp", bmp);
    ASSERT_EQ(CompressImageFile((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), 8.0f, 0, 0), 1);
    const auto cmp = ReadFile(dir / "c.cmp");
    const CompressedFileHeader h = HeaderOf(cmp);
    EXPECT_EQ(h.sourceFormat, 0x4D42);
    EXPECT_EQ(h.tileCount, c.tileCount) << c.w;
    EXPECT_EQ(h.hasThumbnail, c.thumbnail ? 1u : 0u) << c.w;
    EXPECT_EQ(h.thumbWidth, c.thumbW) << c.w;
    EXPECT_EQ(h.thumbHeight, c.thumbH) << c.w;
    EXPECT_EQ(h.directorySize, uint16_t(c.tileCount * 52));
    EXPECT_EQ(h.dataOffset, 112 + h.directorySize);
    // The BMP's own header block, up to its first pixel, is kept: 54 bytes, plus 4 * 256 of
    // palette for grey.
    EXPECT_EQ(h.blockSize, c.bits == 8 ? 1078 : 54);
    uint64_t total = 0;
    for (uint32_t i = 0; i < h.tileCount; ++i) {
      const TileInfo t = RecordOf(cmp, i);
      // File records have no block markers, so offsets add up coded lengths alone, unlike the
      // memory stream.
      EXPECT_EQ(t.offset, total);
      total += t.codedLength;
    }
    // The kept header block follows the last tile, and the thumbnail, if stored, follows that
    // block.
    EXPECT_EQ(h.blockOffset, 112 + 52 * h.tileCount + total);
    EXPECT_TRUE(std::equal(bmp.begin(), bmp.begin() + h.blockSize, cmp.begin() + h.blockOffset));
    const uint32_t bands = c.bits / 8;
    const uint64_t expectedSize = h.blockOffset + h.blockSize + (c.thumbnail ? uint64_t(c.thumbW) * c.thumbH * bands : 0);
    EXPECT_EQ(cmp.size(), expectedSize);
    // This field adds the thumbnail area once, whatever the band count and even when none is
    // stored, so it need not equal the file size. The 600 x 600 colour case adds 361 here but
    // stores 1083 bytes.
    EXPECT_EQ(h.endOffset, int64_t(h.blockOffset) + c.thumbW * c.thumbH + h.blockSize);
  }
  // 600 x 200 colour file: the file form cuts 256 + 344 where memory keeps one tile.
  kvtest::WriteFile(dir / "in.bmp", MakeBmp(600, 200, 24));
  ASSERT_EQ(CompressImageFile((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), 1.0f, 0, 0), 1);
  const auto cmp = ReadFile(dir / "c.cmp");
  // The three components of the first column come first, so record 3 opens the second column and
  // record 5 is its last component.
  EXPECT_EQ(RecordOf(cmp, 0).cols, 256u);
  EXPECT_EQ(RecordOf(cmp, 3).cols, 344u);
  EXPECT_EQ(RecordOf(cmp, 3).x, 256u);
  EXPECT_EQ(RecordOf(cmp, 5).column, 5u);
}

TEST(CompressedFile, GreyThumbnailIsTheClampedLowBand) {
  // A flat grey picture: every lowest band holds the grey value itself.
  TempDir dir;
  auto bmp = MakeBmp(1024, 1024, 8);
  // Rows of 1024 bytes need no fill, so the whole pixel area really is flat.
  std::fill(bmp.begin() + 1078, bmp.end(), uint8_t(77));
  kvtest::WriteFile(dir / "in.bmp", bmp);
  ASSERT_EQ(CompressImageFile((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), 30.0f, 0, 0), 1);
  const auto cmp = ReadFile(dir / "c.cmp");
  const CompressedFileHeader h = HeaderOf(cmp);
  ASSERT_EQ(h.thumbWidth, 32u);
  ASSERT_EQ(h.thumbHeight, 32u);
  for (size_t i = h.blockOffset + h.blockSize; i < cmp.size(); ++i) ASSERT_EQ(cmp[i], 77) << i;
}

// The directory size is a 16-bit field: 1260 * 52 = 65520 still fits, while 1261 * 52 = 65572
// wraps to 36 and the data offset becomes 112 + 36 = 148. The round trip must work all the same,
// so a reader cannot take the tile position from these fields.
TEST(CompressedFile, DirectorySizeWrapsAt1261Records) {
  // One row 256 x 1261 samples wide gives 1261 tiles of 256 x 1.
  for (uint32_t records : {1260u, 1261u}) {
    TempDir dir;
    auto bmp = MakeBmp(256 * records, 1, 8);
    // The value changes every 2048 samples, which is 8 whole tiles, so each tile is flat. The
    // largest is 322815 / 2048 = 157, within a byte.
    for (size_t i = 1078; i < bmp.size(); ++i) bmp[i] = uint8_t((i - 1078) / 2048);  // smooth: fits ratio 1
    kvtest::WriteFile(dir / "in.bmp", bmp);
    ASSERT_EQ(CompressImageFile((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), 1.0f, 0, 0), 1);
    const CompressedFileHeader h = HeaderOf(ReadFile(dir / "c.cmp"));
    EXPECT_EQ(h.tileCount, records);
    EXPECT_EQ(h.directorySize, records == 1260 ? 65520 : 36);
    EXPECT_EQ(h.dataOffset, records == 1260 ? 112u + 65520 : 148u);
    ASSERT_EQ(DecompressImageFile((dir / "c.cmp").c_str(), (dir / "out.bmp").c_str()), 1);
    EXPECT_EQ(Without2TrailingBytes(ReadFile(dir / "out.bmp")), bmp);
  }
}

TEST(CompressedFile, FailuresLeaveNoOutputAndKeepAnExistingTarget) {
  TempDir dir;
  const auto bmp = MakeBmp(300, 300, 24);
  kvtest::WriteFile(dir / "in.bmp", bmp);
  ASSERT_EQ(CompressImageFile((dir / "in.bmp").c_str(), (dir / "good.cmp").c_str(), 5.0f, 0, 0), 1);
  const auto good = ReadFile(dir / "good.cmp");
  const std::vector<uint8_t> existing = {'k', 'e', 'e', 'p'};

  std::vector<std::vector<uint8_t>> bad;
  // Overwrites one 32-bit field in a copy, leaving good intact for the next case.
  auto damaged = [&](size_t at, uint32_t v) {
    auto b = good;
    kvtest::PutLE32(b, at, v);
    return b;
  };
  bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 100));  // short header
  bad.push_back(damaged(0, 0x4D424D42));                                  // magic
  { auto b = good; kvtest::PutLE16(b, 2, 0x4D43); bad.push_back(b); }     // source format "CM"
  bad.push_back(damaged(88, 0x40000000));                                 // tile count
  bad.push_back(damaged(48, 0));                                          // tile width 0
  bad.push_back(damaged(112 + 16, 257));                                  // record cols
  bad.push_back(damaged(112 + 48, 0x10000000));                           // coded length
  bad.push_back(damaged(72, 0xFFFFFF00));                                 // header block offset
  // The file ends in the 54-byte header block, so cutting 60 bytes also removes the end of the
  // coded data.
  bad.push_back(std::vector<uint8_t>(good.begin(), good.end() - 60));     // truncated
  // Each bad file is tried on an existing target, which must keep its bytes, and on a new name,
  // which must not appear.
  for (size_t i = 0; i < bad.size(); ++i) {
    kvtest::WriteFile(dir / "bad.cmp", bad[i]);
    kvtest::WriteFile(dir / "out.bmp", existing);
    EXPECT_EQ(DecompressImageFile((dir / "bad.cmp").c_str(), (dir / "out.bmp").c_str()), 0) << i;
    EXPECT_EQ(ReadFile(dir / "out.bmp"), existing) << i;
    EXPECT_EQ(DecompressImageFile((dir / "bad.cmp").c_str(), (dir / "fresh.bmp").c_str()), 0) << i;
    EXPECT_FALSE(kvtest::FileExists(dir / "fresh.bmp")) << i;
  }
  // A source that is not an image: nothing at the target, an existing one untouched.
  kvtest::WriteFile(dir / "c.cmp", existing);
  EXPECT_EQ(CompressImageFile((dir / "good.cmp").c_str(), (dir / "c.cmp").c_str(), 1.0f, 0, 0), 0);
  EXPECT_EQ(ReadFile(dir / "c.cmp"), existing);
  EXPECT_EQ(CompressImageFile((dir / "missing.bmp").c_str(), (dir / "d.cmp").c_str(), 1.0f, 0, 0), 0);
  // Source and target are the same file here: the call fails and the source keeps its content.
  EXPECT_EQ(CompressImageFile((dir / "in.bmp").c_str(), (dir / "in.bmp").c_str(), 1.0f, 0, 2), 0);
  EXPECT_EQ(ReadFile(dir / "in.bmp"), bmp);
  // The exact listing also catches leftovers under other names, such as temporary files; d.cmp and
  // fresh.bmp must be absent.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"bad.cmp", "c.cmp", "good.cmp", "in.bmp", "out.bmp"}));
}

TEST(Threads, OutputIsIdenticalForAnyThreadCount) {
  TempDir dir;
  kvtest::WriteFile(dir / "in.bmp", MakeBmp(1100, 700, 24));
  std::vector<uint8_t> reference;
  for (uint32_t threads : {1u, 2u, 8u}) {
    KorvantaOptions o{};
    o.threads = threads;
    ASSERT_EQ(KorvantaCompressImageFileEx((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), 6.0f, 0, 0, &o, nullptr),
              1);
    const auto cmp = ReadFile(dir / "c.cmp");
    // The single-threaded run comes first and becomes the reference for the other counts.
    if (reference.empty()) reference = cmp;
    EXPECT_EQ(cmp, reference) << threads;
    ASSERT_EQ(KorvantaDecompressImageFileEx((dir / "c.cmp").c_str(), (dir / "o.bmp").c_str(), &o), 1);
  }
  // The memory form is held to the same rule, with one thread against eight.
  const auto raster = kvtest::MakeRaster(900, 600, 1);
  const MemoryRun one = CompressRaster(raster, 900, 600, 1, 3.0f, 0, 1);
  const MemoryRun eight = CompressRaster(raster, 900, 600, 1, 3.0f, 0, 8);
  EXPECT_EQ(one.stream, eight.stream);
}
