// TIFF open: header and directory checks, ImageInfo, the BMP-style header block and GeoTagVar.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/tiff/tiff_test_util.h"

namespace {

using korvanta::kFormatGeoTiff;
using korvanta::kFormatTiff;
using kvtiff::BuildTiff;
using kvtiff::FillPattern;
using kvtiff::OpenedTiff;
using kvtiff::ScratchDir;
using kvtiff::TestTiff;

// Builds small TIFF files in memory or from raw bytes, writes them to a scratch directory and
// opens them through OpenedTiff. A refused file must leave its message in the session and no
// directory there. An accepted file must fill the image info and a header block that holds a
// BMP-style header at 0, the palette at 54 and the geo tag record at 54 + 1024. The tests read
// that block byte by byte, or copy the record into a GeoTagVar and look up its places by tag; a
// tag that is not in the table yields the first place instead of an error.
const korvanta::GeoTagPlace& Place(uint16_t tag) {
  for (const korvanta::GeoTagPlace& p : korvanta::kGeoTagPlaces) {
    if (p.tag == tag) return p;
  }
  return korvanta::kGeoTagPlaces[0];
}

// Puts the value together from its lowest byte up, so the result does not depend on the host's
// byte order. The casts come before the shifts because a byte of 128 or more shifted by 24 would
// not fit a signed int. The caller must leave four readable bytes from at onward.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Starting point for most cases here: one sample per pixel, with the other fields left at
// TestTiff's defaults. A test that later changes the bits or samples calls FillPattern again,
// because the row size changes with them.
TestTiff Grey(uint32_t w, uint32_t h) {
  TestTiff s;
  s.width = w;
  s.height = h;
  FillPattern(s);
  return s;
}

// Overwrites four bytes in place in the file's own byte order, read from its first byte. With v =
// 0x40000000 an 'I' file gets 00 00 00 40 and an 'M' file gets 40 00 00 00. The file keeps its
// length, so a test damages exactly one field.
void Patch32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  const bool big = f[0] == 'M';
  for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
}

struct RefusedCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* message;
};

TEST(TiffOpen, RefusesBadHeadersAndDirectories) {
  std::vector<RefusedCase> cases;
  cases.push_back({"short header", {'I', 'I', 42, 0, 8}, "读GEOTIFF文件头出错！"});
  cases.push_back({"version 43", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, "打开的不是GeoTIFF文件！"});
  cases.push_back({"big-endian version 43", {'M', 'M', 0, 43, 0, 0, 0, 8, 0, 0}, "打开的不是GeoTIFF文件！"});
  // Apart from the mark this is a valid big-endian start, with version 42 and offset 8, so only
  // the first two bytes can cause the refusal.
  cases.push_back({"unknown byte-order mark", {'X', 'Y', 0, 42, 0, 0, 0, 8, 0, 0}, "打开的不是GeoTIFF文件！"});
  // Offset 4 would place the directory inside the eight-byte header itself.
  cases.push_back({"directory offset below 8", {'I', 'I', 42, 0, 4, 0, 0, 0, 0, 0}, "找不到TIFF文件的第一个IFD指针！"});
  cases.push_back({"directory offset past the end", {'I', 'I', 42, 0, 200, 0, 0, 0, 0, 0},
                   "找不到TIFF文件的第一个IFD指针！"});
  // The directory announces ten entries of twelve bytes each, but the file ends four bytes into
  // the first one.
  cases.push_back({"truncated entries", {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0, 0, 1, 4, 0}, "取不出图象数据!"});

  TestTiff noWidth = Grey(8, 8);
  noWidth.omit.insert(256);
  cases.push_back({"no ImageWidth", BuildTiff(noWidth), "取不出图象数据!"});
  TestTiff zeroLength = Grey(8, 8);
  // The pixels are cleared along with the height so that the spec stays consistent and the zero
  // length is the only thing wrong.
  zeroLength.height = 0;
  zeroLength.pixels.clear();
  cases.push_back({"ImageLength 0", BuildTiff(zeroLength), "取不出图象数据!"});
  TestTiff twelveBits = Grey(8, 8);
  twelveBits.bitsPerSample = 12;
  FillPattern(twelveBits);
  cases.push_back({"12 bits per sample", BuildTiff(twelveBits), "取不出图象数据!"});
  TestTiff rgba = Grey(8, 8);
  rgba.samplesPerPixel = 4;
  rgba.photometric = 2;
  FillPattern(rgba);
  cases.push_back({"four samples", BuildTiff(rgba), "取不出图象数据!"});
  TestTiff offsetsOut = Grey(8, 40);
  offsetsOut.rowsPerStrip = 4;  // ten strips: the StripOffsets array lies out of line
  std::vector<uint8_t> outside = BuildTiff(offsetsOut);
  // A directory entry is tag (2 bytes), type (2), count (4) and value or offset (4), so + 8
  // reaches the last field. It holds an offset only because ten values do not fit in four bytes;
  // with a single strip the patch would hit the strip's own offset.
  Patch32(outside, kvtiff::FindEntry(outside, 273) + 8, 0x7FFFFF00);
  cases.push_back({"StripOffsets array past the end", outside, "取不出图象数据!"});
  TestTiff hugeCount = Grey(8, 8);
  std::vector<uint8_t> huge = BuildTiff(hugeCount);
  // Here + 4 reaches the count. At four bytes per value 0x40000000 values take 2^32 bytes, which
  // wraps to 0 in 32 bits, so the size check has to be done in a wider type or by division.
  Patch32(huge, kvtiff::FindEntry(huge, 273) + 4, 0x40000000);
  cases.push_back({"StripOffsets count beyond the file", huge, "取不出图象数据!"});

  ScratchDir dir;
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedTiff t(kvtiff::WriteTemp(dir, "bad.tif", c.bytes));
    EXPECT_FALSE(t.opened);
    EXPECT_EQ(t.session.LastMessage(), c.message);
    // A failed open must not leave a half-read directory in the session.
    EXPECT_EQ(t.session.tiffDirectory, nullptr);
  }
}

TEST(TiffOpen, FillsInfoAndBlockForRgb) {
  ScratchDir dir;
  TestTiff s = Grey(101, 7);
  s.samplesPerPixel = 3;  // BitsPerSample 8,8,8 lies out of line
  s.photometric = 2;
  FillPattern(s);
  OpenedTiff t(kvtiff::WriteTemp(dir, "rgb.tif", BuildTiff(s)));
  ASSERT_TRUE(t.opened);
  EXPECT_EQ(t.info.formatCode, kFormatTiff);
  EXPECT_EQ(t.info.width, 101u);
  EXPECT_EQ(t.info.height, 7u);
  EXPECT_EQ(t.info.bytesPerPixel, 3);
  EXPECT_EQ(t.info.bitsPerPixel, 24);
  // 101 pixels of three bytes make 303, rounded up to the next multiple of four.
  EXPECT_EQ(t.info.rowStride, 304u);
  // 1942 is the header size without a palette; palette images add four bytes per entry, as the
  // tests below check.
  EXPECT_EQ(t.info.headerSize, 1942);
  const std::vector<uint8_t>& b = t.block;
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  // The size field counts the 54 header bytes and the padded rows, 54 + 2128 = 2182. It does not
  // follow headerSize, which is larger.
  EXPECT_EQ(Le32(b, 2), 54u + 304 * 7);
  EXPECT_EQ(Le32(b, 10), 54u);
  EXPECT_EQ(Le32(b, 14), 40u);
  EXPECT_EQ(Le32(b, 18), 101u);
  EXPECT_EQ(Le32(b, 22), 7u);
  EXPECT_EQ(b[26] | b[27] << 8, 1);
  EXPECT_EQ(b[28] | b[29] << 8, 24);
  EXPECT_EQ(Le32(b, 34), 304u * 7);
  EXPECT_EQ(Le32(b, 46), 0u);
  // This has to be an ASSERT because the next line dereferences the pointer.
  ASSERT_NE(t.session.tiffDirectory, nullptr);
  EXPECT_EQ(t.session.tiffDirectory->rowsPerStrip, 7u);  // no RowsPerStrip: one strip
}

TEST(TiffOpen, BigEndianFileMatchesLittleEndianTwin) {
  ScratchDir dir;
  TestTiff s = Grey(13, 9);
  s.photometric = 3;
  s.rowsPerStrip = 4;
  s.colorMap.resize(768);
  // The values pass 65535 and wrap in the cast. That gives the three thirds of the map different
  // high bytes, so a swapped colour or byte order shows up.
  for (size_t i = 0; i < s.colorMap.size(); ++i) s.colorMap[i] = uint16_t(i * 331);
  s.tiepoints = {0, 0, 0, 1000.5, 2000.25, 0};
  s.pixelScale = {2, 3, 0};
  s.geoKeys = {1, 1, 0, 1, 1024, 0, 1, 2};
  s.geoAscii = "ab|";
  s.geoDoubles = {6378137.0, 298.257};
  OpenedTiff little(kvtiff::WriteTemp(dir, "le.tif", BuildTiff(s)));
  s.bigEndian = true;
  OpenedTiff big(kvtiff::WriteTemp(dir, "be.tif", BuildTiff(s)));
  ASSERT_TRUE(little.opened);
  ASSERT_TRUE(big.opened);
  EXPECT_EQ(big.info.formatCode, kFormatGeoTiff);
  EXPECT_EQ(big.info.headerSize, 2966);
  EXPECT_EQ(big.info.headerSize, little.info.headerSize);
  EXPECT_EQ(big.info.rowStride, little.info.rowStride);
  // The whole block is compared, so palette and geo values must have been converted to one byte
  // order whatever the source used.
  EXPECT_EQ(big.block, little.block);
  // Palette entry 5 from the high bytes of the three thirds of the ColorMap.
  EXPECT_EQ(big.block[54 + 4 * 5 + 2], uint8_t((5 * 331) >> 8));
  // The mask repeats the wrap made when the map was filled: 261 * 331 = 86391 becomes 20855, whose
  // high byte 81 is the green value. For blue, 517 * 331 becomes 40055 and gives 156. Entries are
  // stored as blue, green, red and a zero byte.
  EXPECT_EQ(big.block[54 + 4 * 5 + 1], uint8_t(((256 + 5) * 331 & 0xFFFF) >> 8));
  EXPECT_EQ(big.block[54 + 4 * 5 + 0], uint8_t(((512 + 5) * 331 & 0xFFFF) >> 8));
}

struct PaletteCase {
  const char* name;
  uint16_t bits;
  uint16_t photometric;
  uint32_t entry;
  uint8_t blue, green, red;
};

TEST(TiffOpen, PalettesWithoutColorMap) {
  // Grey entries are spread evenly over 0 to 255: entry 2 of four is 2 * 255 / 3 = 170, and entry
  // 1 of sixteen is 17, or 255 - 17 = 238 when white is zero. The expected colours stand in stored
  // order, blue first.
  const PaletteCase cases[] = {
      {"1-bit BlackIsZero entry 0", 1, 1, 0, 0, 0, 0},
      {"1-bit BlackIsZero entry 1", 1, 1, 1, 255, 255, 255},
      {"1-bit WhiteIsZero entry 0", 1, 0, 0, 255, 255, 255},
      {"1-bit WhiteIsZero entry 1", 1, 0, 1, 0, 0, 0},
      {"2-bit grey", 2, 1, 2, 170, 170, 170},
      {"4-bit grey", 4, 1, 15, 255, 255, 255},
      {"4-bit grey, WhiteIsZero", 4, 0, 1, 238, 238, 238},
      {"4-bit colour table entry 9", 4, 2, 9, 255, 0, 0},
      {"4-bit colour table entry 6", 4, 2, 6, 0, 128, 128},
      {"8-bit grey", 8, 1, 200, 200, 200, 200},
      {"8-bit grey, WhiteIsZero", 8, 0, 200, 55, 55, 55},
      {"8-bit without grey or map", 8, 2, 200, 0, 0, 0},
  };
  ScratchDir dir;
  for (const PaletteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestTiff s = Grey(9, 3);
    s.bitsPerSample = c.bits;
    s.photometric = c.photometric;
    FillPattern(s);
    OpenedTiff t(kvtiff::WriteTemp(dir, "p.tif", BuildTiff(s)));
    ASSERT_TRUE(t.opened);
    // The palette is sized by the bit depth alone: 1 bit gives 1942 + 8 = 1950, and 8 bits give
    // 2966.
    EXPECT_EQ(t.info.headerSize, 1942 + 4 * (1 << c.bits));
    EXPECT_EQ(Le32(t.block, 46), uint32_t(1 << c.bits));
    const uint8_t* e = t.block.data() + 54 + 4 * c.entry;
    EXPECT_EQ(e[0], c.blue);
    EXPECT_EQ(e[1], c.green);
    EXPECT_EQ(e[2], c.red);
    EXPECT_EQ(e[3], 0);
  }
}

TEST(TiffOpen, GeoTagsGoIntoTheRecord) {
  ScratchDir dir;
  TestTiff s = Grey(10, 10);
  s.tiepoints = {0, 0, 0, 440720, 3751320, 0};
  s.pixelScale = {60, 60, 0};
  s.geoKeys = {1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32611};
  s.geoAscii = "UT";  // three bytes with the NUL: kept in the entry itself
  s.extra.push_back({33432, 2, 5, {'a', 'b', 'c', 'd', 0}});
  OpenedTiff t(kvtiff::WriteTemp(dir, "geo.tif", BuildTiff(s)));
  ASSERT_TRUE(t.opened);
  EXPECT_EQ(t.info.formatCode, kFormatGeoTiff);
  korvanta::GeoTagVar geo;
  // The record starts at 54 + 1024, behind room for a full 256-entry palette.
  std::memcpy(geo.bytes.data(), t.block.data() + 54 + 1024, korvanta::kGeoTagVarSize);
  EXPECT_EQ(Le32(t.block, 54 + 1024), 5u);  // tag 33432: count only
  EXPECT_EQ(geo.Count(Place(33922)), 6u);
  EXPECT_EQ(geo.Count(Place(33550)), 3u);
  EXPECT_EQ(geo.Count(Place(34735)), 12u);
  EXPECT_EQ(geo.Count(Place(34737)), 3u);
  EXPECT_EQ(geo.Count(Place(34264)), 0u);
  double d;
  // The doubles are copied out because the record is a plain byte array that need not be aligned
  // for them. Index 3 is the tie point's X coordinate, after the three raster values.
  std::memcpy(&d, geo.Values(Place(33922)) + 3 * 8, 8);
  EXPECT_EQ(d, 440720.0);
  std::memcpy(&d, geo.Values(Place(33550)) + 8, 8);
  EXPECT_EQ(d, 60.0);
  // The twelfth key value starts at byte 22, two bytes per value.
  EXPECT_EQ(geo.Values(Place(34735))[22], 0x63);  // 32611 = 0x7F63, little-endian
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(geo.Values(Place(34737)))), "UT");
}

TEST(TiffOpen, GeoTiffOnlyWithExactlyOneTiePoint) {
  ScratchDir dir;
  TestTiff s = Grey(10, 10);
  // Two tie points of six doubles each. The second one is what keeps the file from counting as
  // GeoTIFF, and it is also what gets cut from the record.
  for (int k = 0; k < 2; ++k) s.tiepoints.insert(s.tiepoints.end(), {k * 5.0, 0, 0, 100.0 + k, 200, 0});
  s.transformation.assign(16, 0.0);
  s.transformation[0] = s.transformation[5] = s.transformation[15] = 1;
  s.geoKeys.assign(250, 7);  // more than the record's 200 places
  OpenedTiff t(kvtiff::WriteTemp(dir, "two.tif", BuildTiff(s)));
  ASSERT_TRUE(t.opened);
  EXPECT_EQ(t.info.formatCode, kFormatTiff);
  korvanta::GeoTagVar geo;
  std::memcpy(geo.bytes.data(), t.block.data() + 54 + 1024, korvanta::kGeoTagVarSize);
  // Cut to the record's places; the count stored is the count kept.
  EXPECT_EQ(geo.Count(Place(33922)), 6u);
  EXPECT_EQ(geo.Count(Place(34735)), 200u);
  EXPECT_EQ(geo.Count(Place(34264)), 16u);
}

}  // namespace
