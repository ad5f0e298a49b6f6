// TIFF writers: file layout to the byte, bands, palettes, geographic tags and refused calls.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "tests/tiff/tiff_test_util.h"

namespace {

using kvtiff::BuildTiff;
using kvtiff::FillPattern;
using kvtiff::OpenedTiff;
using kvtiff::ScratchDir;
using kvtiff::TestTiff;

// Little-endian 16-bit read. There is no bounds check, so at + 1 must lie inside the file.
uint32_t U16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
// Works without a cast because U16 returns uint32_t, so shifting the upper half by 16 cannot
// overflow a signed int.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

// The value member holds the entry's last four bytes as they stand: the value itself when it fits,
// otherwise the file offset of the data. A 16-bit value reads correctly as 32 bits when the two
// bytes after it are zero.
struct Entry {
  uint32_t type, count, value;
};

// The entries of the file's directory by tag, and their order.
struct Directory {
  std::map<uint32_t, Entry> entries;
  // Kept beside the map because the map sorts its keys and would hide the order in which the file
  // lists them.
  std::vector<uint32_t> order;
  uint32_t offset = 0;
};

// Follows the directory offset at byte 4, then reads a 16-bit count, that many 12-byte entries
// (tag, type, count, value) and the 32-bit link to a next directory.
Directory ParseDirectory(const std::vector<uint8_t>& f) {
  Directory d;
  d.offset = U32(f, 4);
  const uint32_t n = U16(f, d.offset);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = d.offset + 2 + 12 * i;
    d.entries[U16(f, e)] = {U16(f, e + 2), U32(f, e + 4), U32(f, e + 8)};
    d.order.push_back(U16(f, e));
  }
  EXPECT_EQ(U32(f, d.offset + 2 + 12 * n), 0u);  // no further directory
  // TIFF requires directory entries in ascending tag order.
  EXPECT_TRUE(std::is_sorted(d.order.begin(), d.order.end()));
  return d;
}

// A source opened and read whole, ready to be written back.
struct Source {
  ScratchDir dir;
  // Declared after dir, so it is destroyed first, while the directory object that holds its file
  // still exists.
  std::unique_ptr<OpenedTiff> tiff;
  std::vector<uint8_t> rows;

  explicit Source(const TestTiff& spec) {
    tiff.reset(new OpenedTiff(kvtiff::WriteTemp(dir, "src.tif", BuildTiff(spec))));
    EXPECT_TRUE(tiff->opened);
    EXPECT_TRUE(tiff->ReadAll(100000, rows));
  }
  // Without bands the whole image goes through WriteTiff with bandRows. With bands the header and
  // row calls are made directly, one row call per listed count, and bandRows is ignored. Both
  // routes write the same out.tif, so a second call replaces the first result, and the counts
  // should add up to the image height.
  std::vector<uint8_t> Write(uint32_t bandRows, std::vector<uint32_t> bands = {}) {
    const std::string out = dir / "out.tif";
    if (bands.empty()) {
      EXPECT_TRUE(kvtiff::WriteTiff(out, tiff->info, tiff->block, tiff->Kind(), rows, bandRows));
      return kvtiff::Slurp(out);
    }
    korvanta::ImageFileSession session;
    session.SetEcho(false);
    FILE* f = std::fopen(out.c_str(), "wb");
    EXPECT_TRUE(korvanta::WriteImageHeader(session, f, tiff->info, tiff->Kind(), tiff->block.data()));
    uint32_t first = 0;
    for (uint32_t n : bands) {
      // The row pointer moves on with first, because rows holds the whole image while the writer
      // is given one band at a time. The size_t cast keeps the byte offset from being computed in
      // 32 bits.
      EXPECT_TRUE(korvanta::WriteImageRows(session, f, tiff->info, tiff->Kind(), first, n,
                                           rows.data() + size_t(first) * tiff->info.rowStride));
      first += n;
    }
    // Closing flushes the buffered output, so Slurp must come after it.
    std::fclose(f);
    return kvtiff::Slurp(out);
  }
};

// Three samples give photometric 2 (RGB), anything else 1 (BlackIsZero). FillPattern comes last
// because it is handed the finished dimensions and depth.
TestTiff Spec(uint32_t w, uint32_t h, uint16_t bits, uint16_t samples = 1) {
  TestTiff s;
  s.width = w;
  s.height = h;
  s.bitsPerSample = bits;
  s.samplesPerPixel = samples;
  s.photometric = samples == 3 ? 2 : 1;
  FillPattern(s, w + h);
  return s;
}

// A row is 300 bytes, so a strip takes 27 rows (8100 bytes) and the second the other 23 (6900).
// After the 8-byte header the pixels end at 15008. Bit depths take 6 bytes, two resolutions 16,
// strip offsets 8 and strip sizes 8, which puts the directory at 15046. Its 2 + 13 * 12 + 4 bytes
// end at 15208.
TEST(TiffWrite, Rgb100x50LayoutToTheByte) {
  TestTiff s = Spec(100, 50, 8, 3);
  Source src(s);
  const std::vector<uint8_t> f = src.Write(50);
  ASSERT_EQ(f.size(), 15208u);
  EXPECT_EQ(f[0], 'I');
  EXPECT_EQ(f[1], 'I');
  EXPECT_EQ(U16(f, 2), 42u);
  EXPECT_EQ(U32(f, 4), 15046u);
  EXPECT_EQ(U16(f, 15008), 8u);
  EXPECT_EQ(U16(f, 15010), 8u);
  EXPECT_EQ(U16(f, 15012), 8u);
  // Resolutions are stored as numerator and denominator, here 96 / 1 for each axis.
  EXPECT_EQ(U32(f, 15014), 96u);
  EXPECT_EQ(U32(f, 15018), 1u);
  EXPECT_EQ(U32(f, 15022), 96u);
  EXPECT_EQ(U32(f, 15030), 8u);
  EXPECT_EQ(U32(f, 15034), 8108u);
  EXPECT_EQ(U32(f, 15038), 8100u);
  EXPECT_EQ(U32(f, 15042), 6900u);
  // Pixels go back to R, G, B order.
  EXPECT_EQ(0, std::memcmp(f.data() + 8, s.pixels.data(), s.pixels.size()));

  const Directory d = ParseDirectory(f);
  EXPECT_EQ(d.entries.size(), 13u);
  // Each expected entry is type, count, value, with type 3 a 16-bit number, 4 a 32-bit number and
  // 5 a rational. Tags with more data than four bytes show the offsets checked above.
  const std::map<uint32_t, Entry> expected = {
      {256, {4, 1, 100}},     {257, {4, 1, 50}},      {258, {3, 3, 15008}}, {259, {3, 1, 1}},
      {262, {3, 1, 2}},       {273, {4, 2, 15030}},   {274, {3, 1, 1}},     {277, {3, 1, 3}},
      {278, {4, 1, 27}},      {279, {4, 2, 15038}},   {282, {5, 1, 15014}}, {283, {5, 1, 15022}},
      {296, {3, 1, 2}}};
  for (const auto& [tag, e] : expected) {
    SCOPED_TRACE(tag);
    // Stops here when the tag is absent, since at() below would throw.
    ASSERT_TRUE(d.entries.count(tag));
    EXPECT_EQ(d.entries.at(tag).type, e.type);
    EXPECT_EQ(d.entries.at(tag).count, e.count);
    EXPECT_EQ(d.entries.at(tag).value, e.value);
  }
  // Bands of 20, 20 and 10 rows give the identical file, the strip across two bands included.
  EXPECT_TRUE(src.Write(0, {20, 20, 10}) == f);
  // The first strip has 27 rows, so 1 + 26 ends a band exactly on the strip boundary, while 20 +
  // 20 crosses it.
  EXPECT_TRUE(src.Write(0, {1, 26, 1, 22}) == f);
}

TEST(TiffWrite, PaletteImage10x10) {
  TestTiff s = Spec(10, 10, 8);
  s.photometric = 3;
  s.colorMap.resize(768);
  // The low byte is 0x55 on purpose: the writer keeps the high byte and repeats it, so entry 1
  // goes in as 0x0755 and comes out as 0x0707 (7 * 257).
  for (uint32_t i = 0; i < 768; ++i) s.colorMap[i] = uint16_t(((i * 7) & 0xFF) << 8 | 0x55);
  Source src(s);
  const std::vector<uint8_t> f = src.Write(10);
  const Directory d = ParseDirectory(f);
  EXPECT_EQ(d.entries.size(), 14u);
  EXPECT_EQ(d.entries.at(320).count, 768u);
  EXPECT_EQ(d.entries.at(320).value, 8u);
  EXPECT_EQ(d.entries.at(262).value, 3u);
  // The map comes first: 8 + 768 * 2 = 1544.
  EXPECT_EQ(d.entries.at(273).value, 1544u);
  EXPECT_EQ(d.entries.at(279).value, 100u);
  // 819 rows of 10 bytes make 8190, the most that fits in 8192; the 27 rows of 300 bytes above
  // follow the same limit.
  EXPECT_EQ(d.entries.at(278).value, 819u);
  for (uint32_t i = 0; i < 768; ++i) EXPECT_EQ(U16(f, 8 + 2 * i), (s.colorMap[i] >> 8) * 257u) << i;
  EXPECT_EQ(0, std::memcmp(f.data() + 1544, s.pixels.data(), 100));
  EXPECT_EQ(d.offset, 1544u + 100 + 16);
}

struct DepthCase {
  const char* name;
  uint16_t bits;
  uint32_t photometric;
  // The 8-byte header plus a map of three 16-bit values per colour: 2 colours take 12 bytes, 4
  // take 24 and 16 take 96.
  uint32_t firstStrip;
  bool colorMapEntry;
};

TEST(TiffWrite, DepthsDeclareAValidPhotometric) {
  const DepthCase cases[] = {
      {"1-bit: colour map written, not declared", 1, 1, 8 + 12, false},
      {"2-bit palette", 2, 3, 8 + 24, true},
      {"4-bit palette", 4, 3, 8 + 96, true},
      {"16-bit grey: BlackIsZero, no map", 16, 1, 8, false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Spec asks for photometric 1 in each case, so the 3 expected for 2 and 4 bits comes from the
    // writer. Thirteen pixels also leave the last byte of a row partly used at 1, 2 and 4 bits.
    TestTiff s = Spec(13, 9, c.bits);
    Source src(s);
    const std::vector<uint8_t> f = src.Write(4);
    const Directory d = ParseDirectory(f);
    EXPECT_EQ(d.entries.at(262).value, c.photometric);
    EXPECT_EQ(d.entries.at(258).value, c.bits);
    EXPECT_EQ(d.entries.at(273).value, c.firstStrip);
    EXPECT_EQ(d.entries.count(320), c.colorMapEntry ? 1u : 0u);
    EXPECT_EQ(0, std::memcmp(f.data() + c.firstStrip, s.pixels.data(), s.pixels.size()));
  }
}

TEST(TiffWrite, RowsBeyondSixteenBits) {
  // Both widths exceed 8192 bytes, so a strip falls back to one row instead of none. The second
  // also exceeds 65535, so row sizes must be kept in 32 bits.
  for (uint32_t width : {8195u, 70000u}) {
    SCOPED_TRACE(width);
    TestTiff s = Spec(width, 5, 8);
    Source src(s);
    const std::vector<uint8_t> f = src.Write(2);
    const Directory d = ParseDirectory(f);
    EXPECT_EQ(d.entries.at(278).value, 1u);
    EXPECT_EQ(d.entries.at(273).count, 5u);
    // Five offsets do not fit in an entry, so the value is the position of a table of 32-bit
    // numbers.
    const uint32_t offsets = d.entries.at(273).value;
    const uint32_t counts = d.entries.at(279).value;
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(U32(f, counts + 4 * i), width);
      EXPECT_EQ(0, std::memcmp(f.data() + U32(f, offsets + 4 * i), s.pixels.data() + size_t(i) * width, width));
    }
  }
}

TEST(TiffWrite, GeoTiffWriterAddsTheGeographicTags) {
  TestTiff s = Spec(20, 10, 8, 3);
  s.tiepoints = {0, 0, 0, 350000, 5000000, 0};
  s.pixelScale = {10, 10, 0};
  // Sixteen values are the four-value key header plus three keys of four values, matching the key
  // count of 3 in element 3.
  s.geoKeys.assign(16, 0);
  s.geoKeys[0] = 1;
  s.geoKeys[1] = 1;
  s.geoKeys[3] = 3;
  Source src(s);
  ASSERT_EQ(src.tiff->Kind(), korvanta::kKindGeoTiff);
  const std::vector<uint8_t> f = src.Write(10);
  const Directory d = ParseDirectory(f);
  // The 13 entries of a plain RGB file, less Orientation, plus tie points, pixel scale and keys.
  EXPECT_EQ(d.entries.size(), 15u);
  EXPECT_EQ(d.entries.count(274), 0u);  // no Orientation
  const uint32_t values = 8 + 600 + 6 + 16;  // after the strip, 8,8,8 and the resolutions
  EXPECT_EQ(d.entries.at(33922).type, 12u);
  EXPECT_EQ(d.entries.at(33922).count, 6u);
  EXPECT_EQ(d.entries.at(33922).value, values);
  // Six tie-point doubles take 48 bytes and three scale doubles 24, so the keys start at 72 and
  // use 32 more.
  EXPECT_EQ(d.entries.at(33550).value, values + 48);
  EXPECT_EQ(d.entries.at(34735).value, values + 72);
  EXPECT_EQ(d.entries.at(34735).count, 16u);
  EXPECT_EQ(d.offset, values + 72 + 32);
  double x;
  // The fourth tie-point double, at 3 * 8, is the easting. It is copied out because the offset is
  // not aligned for a double.
  std::memcpy(&x, f.data() + values + 24, 8);
  EXPECT_EQ(x, 350000.0);
}

TEST(TiffWrite, PlainWriterKeepsOtherGeoreferencing) {
  TestTiff s = Spec(20, 10, 8);
  s.transformation = {2, 0, 0, 100, 0, -2, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1};
  s.geoKeys = {1, 1, 0, 1, 1024, 0, 1, 2};
  s.geoAscii = "x";  // two bytes: in the entry itself
  Source src(s);
  ASSERT_EQ(src.tiff->Kind(), korvanta::kKindTiff);
  const std::vector<uint8_t> f = src.Write(10);
  const Directory d = ParseDirectory(f);
  // Fourteen entries as for the other 8-bit single-sample image, plus the transformation, the keys
  // and the text.
  EXPECT_EQ(d.entries.size(), 14u + 3);
  EXPECT_EQ(d.entries.at(274).value, 1u);
  EXPECT_EQ(d.entries.at(34264).count, 16u);
  EXPECT_EQ(d.entries.at(34737).count, 2u);
  // The letter and its terminating zero fill the low two bytes, so the entry reads as the plain
  // character code.
  EXPECT_EQ(d.entries.at(34737).value, uint32_t('x'));
  double v;
  std::memcpy(&v, f.data() + d.entries.at(34264).value + 3 * 8, 8);
  EXPECT_EQ(v, 100.0);
}

// One session serves the whole sequence. A valid header is written before each later row case, so
// that each refusal comes from the row numbers and not from the state an earlier refusal left.
TEST(TiffWrite, RefusesCallsThatDoNotFit) {
  TestTiff s = Spec(30, 20, 8);
  Source src(s);
  ScratchDir dir;
  const std::string out = dir / "o.tif";
  const korvanta::ImageInfo& info = src.tiff->info;
  auto header = [&](korvanta::ImageFileSession& session, FILE* f, const korvanta::ImageInfo& i,
                    const std::vector<uint8_t>& block, int32_t kind = korvanta::kKindTiff) {
    return korvanta::WriteImageHeader(session, f, i, kind, block.data());
  };
  korvanta::ImageFileSession session;
  session.SetEcho(false);
  FILE* f = std::fopen(out.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const uint8_t* rows = src.rows.data();

  EXPECT_FALSE(korvanta::WriteImageRows(session, f, info, korvanta::kKindTiff, 0, 5, rows));  // no header
  korvanta::ImageInfo shortBlock = info;
  // A full palette needs 256 * 4 = 1024 bytes after the 54-byte header.
  shortBlock.headerSize = 54 + 1000;  // palette cut short
  EXPECT_FALSE(header(session, f, shortBlock, src.tiff->block));
  korvanta::ImageInfo otherWidth = info;
  // The block still describes 30 columns, so info and block disagree.
  otherWidth.width = 31;
  EXPECT_FALSE(header(session, f, otherWidth, src.tiff->block));
  std::vector<uint8_t> badGeo = src.tiff->block;
  badGeo[54 + 1024 + 1524] = 7;  // seven tie-point values do not fit the record
  EXPECT_FALSE(header(session, f, info, badGeo, korvanta::kKindGeoTiff));
  korvanta::ImageInfo noGeo = info;
  // The header now ends at the palette, which leaves no room for the geographic record this kind
  // needs.
  noGeo.headerSize = 54 + 1024;
  EXPECT_FALSE(header(session, f, noGeo, src.tiff->block, korvanta::kKindGeoTiff));

  ASSERT_TRUE(header(session, f, info, src.tiff->block));
  EXPECT_FALSE(korvanta::WriteImageRows(session, f, info, korvanta::kKindTiff, 5, 5, rows));  // not from row 0
  ASSERT_TRUE(header(session, f, info, src.tiff->block));
  ASSERT_TRUE(korvanta::WriteImageRows(session, f, info, korvanta::kKindTiff, 0, 5, rows));
  EXPECT_FALSE(korvanta::WriteImageRows(session, f, info, korvanta::kKindTiff, 10, 5, rows));  // a gap
  ASSERT_TRUE(header(session, f, info, src.tiff->block));
  ASSERT_TRUE(korvanta::WriteImageRows(session, f, info, korvanta::kKindTiff, 0, 15, rows));
  EXPECT_FALSE(korvanta::WriteImageRows(session, f, info, korvanta::kKindTiff, 15, 6, rows));  // past the end
  // A refused row call also drops the session's writer.
  EXPECT_EQ(session.tiffWriter, nullptr);
  std::fclose(f);
}

}  // namespace
