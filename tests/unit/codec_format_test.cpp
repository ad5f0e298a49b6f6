// Container records, the lossless rule, the colour transform and the per-component values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/colour_transform.h"
#include "codec/compressed_format.h"
#include "codec/wavelet_codec.h"

using namespace korvanta;

// Checks the bytes at fixed offsets as well as the round trip: a writer and a reader that shared
// the same wrong layout would still agree with each other.
TEST(CompressedFormat, TileInfoFieldsAtTheirOffsets) {
  TileInfo t;
  // Four different bytes reveal the byte order: little-endian puts 0x04 first and 0x01 last.
  t.tileCount = 0x01020304;
  t.index = 5;
  t.imageHeight = 600;
  t.imageWidth = 700;
  t.cols = 256;
  t.rows = 200;
  t.bitsPerPixel = 24;
  t.x = 256;
  t.y = 0;
  t.tileRow = 0;
  t.column = 4;
  t.offset = 0xA0B0C0D0;
  t.codedLength = 77;
  uint8_t b[kTileInfoSize];
  WriteTileInfo(t, b);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(b[24], 24);
  // The array starts uninitialised, so these zeros show that the writer fills the bytes after the
  // one-byte bitsPerPixel itself.
  EXPECT_EQ(b[25] | b[26] | b[27], 0);
  EXPECT_EQ(b[40], 4);
  EXPECT_EQ(b[44], 0xD0);
  EXPECT_EQ(b[47], 0xA0);
  EXPECT_EQ(b[48], 77);
  const TileInfo r = ReadTileInfo(b);
  EXPECT_EQ(r.tileCount, t.tileCount);
  EXPECT_EQ(r.cols, 256u);
  EXPECT_EQ(r.rows, 200u);
  EXPECT_EQ(r.x, 256u);
  EXPECT_EQ(r.column, 4u);
  EXPECT_EQ(r.offset, t.offset);
  EXPECT_EQ(r.codedLength, 77u);
}

TEST(CompressedFormat, FileHeaderLayout) {
  CompressedFileHeader h;
  h.sourceFormat = 42;
  // 148 is 112 + 36. The 36 is what a 16-bit field keeps of the directory size for 1261 tiles, as
  // the directory test below works out.
  h.dataOffset = 148;
  h.height = 1000;
  h.width = 999;
  h.bands = 3;
  h.bitsPerPixel = 24;
  h.value = 10.0f;
  h.valueMode = 1;
  h.directorySize = 36;
  h.blockOffset = 0x12345678;
  h.blockSize = 1942;
  h.endOffset = -5;
  h.tileCount = 1261;
  h.thumbHeight = 32;
  h.thumbWidth = 31;
  uint8_t b[kFileHeaderSize];
  WriteCompressedFileHeader(h, b);
  EXPECT_EQ(b[0], 0x43);  // "CM"
  EXPECT_EQ(b[1], 0x4D);
  EXPECT_EQ(b[2], 42);
  EXPECT_EQ(b[40], 1);  // constant fields
  EXPECT_EQ(b[44], 1);
  EXPECT_EQ(b[64], 112);
  EXPECT_EQ(b[68], 36);
  for (int i = 80; i < 88; ++i) EXPECT_EQ(b[i], i == 80 ? 0xFB : 0xFF) << i;  // sign-extended -5
  EXPECT_EQ(b[28], 0x00);  // 10.0f = 0x41200000
  EXPECT_EQ(b[31], 0x41);
  // Bytes the writer must clear itself, since b is not initialised; stray memory content would
  // otherwise end up in files.
  for (int i : {21, 22, 23, 24, 25, 26, 27, 70, 71, 78, 79, 92, 104, 111}) EXPECT_EQ(b[i], 0) << i;
  const CompressedFileHeader r = ReadCompressedFileHeader(b);
  // The test never sets the magic, so it comes from the header's default.
  EXPECT_EQ(r.magic, kFileMagic);
  EXPECT_EQ(r.blockOffset, h.blockOffset);
  EXPECT_EQ(r.endOffset, -5);
  EXPECT_EQ(r.value, 10.0f);
  EXPECT_EQ(r.tileCount, 1261u);
  EXPECT_EQ(r.thumbWidth, 31u);
}

TEST(CompressedFormat, MemoryHeaderLayout) {
  MemoryStreamHeader h;
  h.height = 400;
  h.width = 600;
  h.bands = 1;
  h.colour = 0;
  h.lossy = 1;
  h.tilesDown = 1;
  h.tilesAcross = 2;
  h.pixelCount = 240000;
  h.tileCount = 2;
  uint8_t b[kMemoryHeaderSize];
  WriteMemoryStreamHeader(h, b);
  EXPECT_EQ(b[12], 0x55);
  EXPECT_EQ(b[13], 0x55);
  EXPECT_EQ(b[15], 1);
  // 240000 is 0x03A980, stored as 80 A9 03 from offset 24. The shifts bind tighter than the ors,
  // so no brackets are needed.
  EXPECT_EQ(b[24] | b[25] << 8 | b[26] << 16, 240000);
  EXPECT_EQ(b[28] | b[29] | b[30] | b[31], 0);
  EXPECT_EQ(ReadMemoryStreamHeader(b).tileCount, 2u);
}

TEST(CompressedFormat, DirectorySizeRefusesOverflowAndShortInput) {
  uint64_t bytes = 0;
  // 1261 records of 52 bytes are 65572, exactly the bytes available; one byte fewer is refused
  // below.
  EXPECT_TRUE(DirectoryBytes(1261, 1261 * 52, &bytes));
  EXPECT_EQ(bytes, 65572u);
  EXPECT_EQ(uint16_t(bytes), 36);  // what the 16-bit field keeps
  EXPECT_FALSE(DirectoryBytes(1261, 1261 * 52 - 1, &bytes));
  // The product is 223,338,299,340, far beyond 32 bits. It must be formed in 64 bits for this
  // refusal and for the exact value expected below.
  EXPECT_FALSE(DirectoryBytes(0xFFFFFFFFu, uint64_t(1) << 30, &bytes));
  EXPECT_TRUE(DirectoryBytes(0xFFFFFFFFu, std::numeric_limits<uint64_t>::max(), &bytes));
  EXPECT_EQ(bytes, 0xFFFFFFFFull * 52);
}

TEST(LosslessRule, ExactFloatEquality) {
  const float justAboveOne = std::nextafter(1.0f, 2.0f);
  // With mode 0 only exactly 1 is lossless; with any other mode listed, only exactly 10. There is
  // no tolerance, so the next float above 1 is already lossy, and NaN, which equals nothing, is
  // lossy too.
  struct Case {
    float value;
    uint8_t mode;
    bool lossy;
  } cases[] = {
      {1.0f, 0, false}, {justAboveOne, 0, true}, {10.0f, 0, true},  {0.0f, 0, true},   {-1.0f, 0, true},
      {10.0f, 1, false}, {10.0f, 7, false},      {9.0f, 1, true},   {11.0f, 1, true},  {1.0f, 1, true},
      {std::nanf(""), 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLossy(c.value, c.mode), c.lossy) << c.value << " mode " << int(c.mode);
}

TEST(ColourTransform, WorkedExamples) {
  const uint8_t px[3] = {10, 200, 30};
  int16_t planes[3];
  ColourForward(planes, 1, 1, px);
  // The numbers fit (10 + 2 * 200 + 30) / 4 = 110 for the first plane and differences from the
  // middle sample for the others: 30 - 200 = -170 and 10 - 200 = -190.
  EXPECT_EQ(planes[0], 110);
  EXPECT_EQ(planes[1], -170);
  EXPECT_EQ(planes[2], -190);
  uint8_t back[3];
  ColourInverseTo(planes, 1, 1, back);
  EXPECT_EQ(back[0], 10);
  EXPECT_EQ(back[1], 200);
  EXPECT_EQ(back[2], 30);

  // No pixel gives these planes, so the inverse must clamp. The middle sample is 255 - 510 / 4
  // with the quotient 127.5 rounded up to 128, hence 127; the others would be 127 + 255 = 382 and
  // stop at 255.
  const int16_t saturated[3] = {255, 255, 255};
  ColourInverseTo(saturated, 1, 1, back);
  EXPECT_EQ(back[0], 255);
  EXPECT_EQ(back[1], 127);
  EXPECT_EQ(back[2], 255);
}

TEST(ColourTransform, EveryExtremePixelRoundTripsInPlace) {
  // All 8 corners of the colour cube plus a sweep, in one 3 x 6 tile through the in-place inverse.
  std::vector<uint8_t> px;
  for (int c = 0; c < 8; ++c) px.insert(px.end(), {uint8_t(c & 1 ? 255 : 0), uint8_t(c & 2 ? 255 : 0), uint8_t(c & 4 ? 255 : 0)});
  for (int i = 0; i < 10; ++i) px.insert(px.end(), {uint8_t(i * 25), uint8_t(255 - i * 20), uint8_t(i * 7)});
  std::vector<int16_t> buf(px.size());
  std::vector<uint8_t> scratch(px.size());
  ColourForward(buf.data(), 3, 6, px.data());
  ColourInverse(buf.data(), 3, 6, scratch.data());
  // The inverse leaves bytes at the start of the 16-bit buffer: 18 pixels fill the first 54 of its
  // 108 bytes.
  const uint8_t* out = reinterpret_cast<const uint8_t*>(buf.data());
  EXPECT_EQ(std::vector<uint8_t>(out, out + px.size()), px);
}

TEST(ComponentValues, RatioAndQualityScaling) {
  // Exact equality, so the factor must be applied in double and rounded to float once. Component 0
  // is scaled by about 0.4, components 1 and 2 by 4, and component 3 is left alone.
  EXPECT_EQ(ScaleRatio(1.5f, 0), float(1.5 * 0.39999999999999997));
  EXPECT_FLOAT_EQ(ScaleRatio(1.5f, 0), 0.6f);
  EXPECT_EQ(ScaleRatio(1.5f, 1), 6.0f);
  EXPECT_EQ(ScaleRatio(10.0f, 2), 40.0f);
  EXPECT_EQ(ScaleRatio(10.0f, 0), 4.0f);
  EXPECT_EQ(ScaleRatio(7.0f, 3), 7.0f);
  // The quality is cut to a whole number first. The values fit q * 8 / 10 + 2 for luma and q / 2 +
  // 1 for the differences, in integer division: 9.9 becomes 9, then 72 / 10 + 2 = 9 and 9 / 2 + 1
  // = 5.
  struct Case {
    float q;
    float luma, diff;
  } cases[] = {{9.9f, 9, 5}, {9.0f, 9, 5}, {1.0f, 2, 1}, {5.0f, 6, 3}, {0.5f, 2, 1}, {-3.0f, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleQuality(c.q, 0), c.luma) << c.q;
    EXPECT_EQ(ScaleQuality(c.q, 1), c.diff) << c.q;
    EXPECT_EQ(ScaleQuality(c.q, 2), c.diff) << c.q;
  }
  EXPECT_EQ(ScaleQuality(9.9f, 5), 9.0f);
}

TEST(ComponentValues, UnrepresentableQualityFollowsTheTargetConversion) {
  // NaN, infinities and out-of-range values truncate to INT32_MIN; arithmetic wraps without overflow.
  const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       3e9f};
  for (float q : bad) {
    // A plain C++ cast of such values is undefined, so the result has to be produced on purpose.
    EXPECT_EQ(TruncateToInt32(q), INT32_MIN);
    EXPECT_EQ(ScaleQuality(q, 0), 2.0f);  // INT32_MIN * 8 wraps to 0
    EXPECT_EQ(ScaleQuality(q, 1), float(INT32_MIN / 2 + 1));
    EXPECT_EQ(ScaleQuality(q, 4), float(INT32_MIN));
  }
}
