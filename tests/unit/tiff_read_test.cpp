// TIFF band readers: strips, chunks, PackBits, modified Huffman, orientation, and refused files.
#include <gtest/gtest.h>

#include "tests/tiff/tiff_test_util.h"

namespace {

using kvtiff::BuildTiff;
using kvtiff::FillPattern;
using kvtiff::OpenedTiff;
using kvtiff::ScratchDir;
using kvtiff::TestTiff;

// Checks that decoded rows equal those worked out directly from the test spec, whatever the
// layout, compression, orientation or band size, and that undecodable files are refused with the
// right text. The usual path is TestTiff to BuildTiff to a scratch file, then OpenedTiff and
// either ReadAll or single ReadImageRows calls. Opening puts a directory into the session, and it
// is gone once the last row has been asked for, so another pass over the image needs a new open.
// Broken files are made by patching four bytes of a valid one in its own byte order, which keeps
// the damage to one field.
void Patch32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  const bool big = f[0] == 'M';
  for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
}

// One input layout. A zero rowsPerStrip puts the whole image into one strip. noByteCounts drops
// the StripByteCounts tag, and shortStrips stores the strip tags as 16-bit values.
struct DecodeCase {
  const char* name;
  uint32_t width, height;
  uint16_t bits, samples, photometric, compression;
  uint32_t rowsPerStrip;
  bool bigEndian;
  uint16_t orientation;
  bool noByteCounts;
  bool shortStrips;
};

TEST(TiffRead, DeliversRowsForEveryLayoutAndBandSize) {
  const DecodeCase cases[] = {
      {"8-bit one strip", 37, 50, 8, 1, 1, 1, 0, false, 0, false, false},
      {"RGB little-endian, rows straddle chunks", 1000, 40, 8, 3, 2, 1, 0, false, 0, false, false},
      {"RGB big-endian, RowsPerStrip 1", 45, 70, 8, 3, 2, 1, 1, true, 0, false, false},
      {"8-bit RowsPerStrip 100", 20, 700, 8, 1, 1, 1, 100, false, 0, false, false},
      {"8-bit RowsPerStrip 300", 20, 700, 8, 1, 1, 1, 300, true, 0, false, false},
      {"RowsPerStrip beyond ImageLength", 20, 30, 8, 1, 1, 1, 5000, false, 0, false, false},
      {"PackBits RGB", 333, 90, 8, 3, 2, 32773, 0, false, 0, false, false},
      {"PackBits 8-bit RowsPerStrip 100", 70, 350, 8, 1, 1, 32773, 100, true, 0, false, false},
      {"modified Huffman WhiteIsZero", 1731, 60, 1, 1, 0, 2, 25, false, 0, false, false},
      {"modified Huffman BlackIsZero", 200, 33, 1, 1, 1, 2, 0, true, 0, false, false},
      {"1-bit uncompressed WhiteIsZero", 29, 20, 1, 1, 0, 1, 8, false, 0, false, false},
      {"2-bit", 19, 20, 2, 1, 1, 1, 0, false, 0, false, false},
      {"4-bit PackBits", 31, 20, 4, 1, 1, 32773, 6, false, 0, false, false},
      {"16-bit little-endian", 23, 30, 16, 1, 1, 1, 7, false, 0, false, false},
      {"16-bit big-endian", 23, 30, 16, 1, 1, 1, 7, true, 0, false, false},
      {"Orientation 2, 8-bit", 21, 40, 8, 1, 1, 1, 9, false, 2, false, false},
      {"Orientation 2, 24-bit", 21, 40, 8, 3, 2, 1, 9, false, 2, false, false},
      {"Orientation 2, 1-bit", 21, 40, 1, 1, 1, 1, 9, false, 2, false, false},
      {"Orientation 2, 4-bit", 21, 40, 4, 1, 1, 1, 9, false, 2, false, false},
      {"Orientation 2, 16-bit", 21, 40, 16, 1, 1, 1, 9, true, 2, false, false},
      {"Orientation 3, PackBits", 21, 40, 8, 1, 1, 32773, 9, false, 3, false, false},
      {"Orientation 4", 21, 40, 8, 3, 2, 1, 9, false, 4, false, false},
      {"no StripByteCounts, one strip", 25, 10, 8, 1, 1, 1, 0, false, 0, true, false},
      {"no StripByteCounts, several strips", 24, 30, 8, 1, 1, 1, 4, true, 0, true, false},
      {"SHORT strip tags", 24, 30, 8, 1, 1, 1, 4, true, 0, false, true},
  };
  // A single row, a size that does not line up with the strips, two middle sizes and one larger
  // than any image here. With 100-row strips, for example, the second band of 64 covers rows 64 to
  // 127 and crosses from the first strip into the second.
  const uint32_t bands[] = {1, 7, 64, 256, 100000};
  ScratchDir dir;
  for (const DecodeCase& c : cases) {
    TestTiff s;
    s.width = c.width;
    s.height = c.height;
    s.bitsPerSample = c.bits;
    s.samplesPerPixel = c.samples;
    s.photometric = c.photometric;
    s.compression = c.compression;
    s.rowsPerStrip = c.rowsPerStrip;
    s.bigEndian = c.bigEndian;
    s.orientation = c.orientation;
    s.shortStripTags = c.shortStrips;
    // Without tag 279 the reader has to work out the strip sizes by itself.
    if (c.noByteCounts) s.omit.insert(279);
    // The width serves as the seed, so cases of different width do not share one pattern.
    FillPattern(s, c.width);
    const std::string path = kvtiff::WriteTemp(dir, "in.tif", BuildTiff(s));
    // Computed once per case, because the rows must not depend on how they are split into bands.
    const std::vector<uint8_t> expected = kvtiff::ExpectedRows(s);
    for (uint32_t band : bands) {
      SCOPED_TRACE(std::string(c.name) + ", bands of " + std::to_string(band));
      // A fresh open for each band size, since the previous pass released its directory.
      OpenedTiff t(path);
      ASSERT_TRUE(t.opened) << t.session.LastMessage();
      std::vector<uint8_t> rows;
      ASSERT_TRUE(t.ReadAll(band, rows)) << t.session.LastMessage();
      EXPECT_TRUE(rows == expected);
      EXPECT_EQ(t.session.tiffDirectory, nullptr);  // released after the last band
    }
  }
}

// One modified-Huffman strip of a 10-pixel row: white 3, black 2, white 5.
std::vector<uint8_t> HuffmanExample(uint16_t photometric) {
  // BuildTiff first writes a regular file for a blank row, then the strip is replaced by hand-made
  // codes. The test therefore checks the reader against known bits and not against the test
  // encoder.
  TestTiff s;
  s.width = 10;
  s.height = 1;
  s.bitsPerSample = 1;
  s.photometric = photometric;
  s.compression = 2;
  s.pixels.assign(2, 0);
  std::vector<uint8_t> f = BuildTiff(s);
  // white 3 "1000", black 2 "11", white 5 "1100": 1000 1111 00 -> 0x8F 0x00
  const size_t strip = 8;
  f[strip] = 0x8F;
  f[strip + 1] = 0x00;
  // With a single strip the byte count sits in the entry's value field itself, so this sets the
  // strip length to the two bytes just written.
  Patch32(f, kvtiff::FindEntry(f, 279) + 8, 2);
  return f;
}

TEST(TiffRead, HuffmanRowDeliversWhiteAsOneBits) {
  ScratchDir dir;
  // Both photometric values must give the same bits. The rows carry the decoded colours, and a
  // white pixel is a 1 either way.
  for (uint16_t photometric : {0, 1}) {
    SCOPED_TRACE(photometric);
    OpenedTiff t(kvtiff::WriteTemp(dir, "mh.tif", HuffmanExample(photometric)));
    ASSERT_TRUE(t.opened);
    std::vector<uint8_t> rows;
    ASSERT_TRUE(t.ReadAll(1, rows)) << t.session.LastMessage();
    // Ten pixels need two bytes, padded to a stride of four.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], 0xE7);  // 111 00 111..
    EXPECT_EQ(rows[1], 0xC0);  // ..11, then fill bits
  }
}

TEST(TiffRead, HuffmanRunsOfEveryCodeLength) {
  ScratchDir dir;
  TestTiff s;
  s.width = 6000;
  s.height = 14;
  s.bitsPerSample = 1;
  s.photometric = 0;
  s.compression = 2;
  s.rowsPerStrip = 4;
  // With WhiteIsZero a cleared buffer is an all-white picture, so only the black runs have to be
  // drawn.
  s.pixels.assign(size_t(s.RowBytes()) * s.height, 0);
  // Runs of every terminating length, every make-up length with a remainder, and runs beyond 2560,
  // laid one after the other in alternating colours across the rows.
  std::vector<uint32_t> runs;
  for (uint32_t r = 0; r < 64; ++r) runs.push_back(r);
  // Each run is a make-up multiple of 64 plus a remainder equal to k: k = 1 gives 65, and k = 40
  // gives 2600, which already needs the 2560 code and a terminating 40.
  for (uint32_t k = 1; k <= 40; ++k) runs.push_back(64 * k + k % 64);
  runs.insert(runs.end(), {5000, 2560, 2561, 5999});
  uint64_t pos = 0;
  // The first run is white with length 0, so the picture opens with a black pixel. A coded row
  // begins with a white run, so the encoder has to emit an empty one there.
  bool black = false;
  for (uint32_t r : runs) {
    // The runs add up to 71436 of the 84000 pixels, so none is cut off and the rest stays white.
    // The second condition protects the buffer if more runs are added. A run that passes a row's
    // end simply goes on in the next row.
    for (uint64_t p = pos; p < pos + r && p < uint64_t(s.width) * s.height; ++p) {
      // The leftmost pixel of a byte is its highest bit, hence 0x80 shifted right by the column.
      if (black) s.pixels[(p / s.width) * s.RowBytes() + (p % s.width) / 8] |= uint8_t(0x80 >> (p % s.width % 8));
    }
    pos += r;
    black = !black;
  }
  OpenedTiff t(kvtiff::WriteTemp(dir, "runs.tif", BuildTiff(s)));
  ASSERT_TRUE(t.opened);
  std::vector<uint8_t> rows;
  ASSERT_TRUE(t.ReadAll(4, rows)) << t.session.LastMessage();
  EXPECT_TRUE(rows == kvtiff::ExpectedRows(s));
}

TEST(TiffRead, BandsResumeInsideCompressedStrips) {
  ScratchDir dir;
  TestTiff s;
  s.width = 50;
  s.height = 300;
  s.compression = 32773;  // one strip of 300 rows
  FillPattern(s, 9);
  OpenedTiff t(kvtiff::WriteTemp(dir, "pb.tif", BuildTiff(s)));
  ASSERT_TRUE(t.opened);
  std::vector<uint8_t> rows;
  // 300 rows in bands of 64 make four full bands and one of 44, all from the same strip. The
  // decoder has to carry its position in the compressed data from one call to the next.
  ASSERT_TRUE(t.ReadAll(64, rows));
  EXPECT_TRUE(rows == kvtiff::ExpectedRows(s));
}

TEST(TiffRead, TwoRunsKeepTheirOwnDirectories) {
  ScratchDir dir;
  TestTiff a;
  a.width = 30;
  a.height = 20;
  a.rowsPerStrip = 3;
  FillPattern(a, 1);
  // The copy keeps the height and the three-row strips; width, samples and compression differ, so
  // a directory or decoder state shared between the runs would give wrong rows.
  TestTiff b = a;
  b.width = 17;
  b.samplesPerPixel = 3;
  b.photometric = 2;
  b.compression = 32773;
  FillPattern(b, 2);
  OpenedTiff ta(kvtiff::WriteTemp(dir, "a.tif", BuildTiff(a)));
  OpenedTiff tb(kvtiff::WriteTemp(dir, "b.tif", BuildTiff(b)));
  ASSERT_TRUE(ta.opened && tb.opened);
  std::vector<uint8_t> ra(size_t(ta.info.rowStride) * a.height), rb(size_t(tb.info.rowStride) * b.height);
  // The two sessions take turns band by band. Five-row bands over three-row strips also make most
  // bands start inside a strip, such as row 5 in the strip of rows 3 to 5.
  for (uint32_t first = 0; first < 20; first += 5) {
    ASSERT_TRUE(korvanta::ReadImageRows(ta.session, ta.file, 1, ta.info, first, 5, ra.data() + first * ta.info.rowStride));
    ASSERT_TRUE(korvanta::ReadImageRows(tb.session, tb.file, 1, tb.info, first, 5, rb.data() + first * tb.info.rowStride));
  }
  EXPECT_TRUE(ra == kvtiff::ExpectedRows(a));
  EXPECT_TRUE(rb == kvtiff::ExpectedRows(b));
}

struct BrokenCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

// Forty by thirty pixels in three strips of ten rows; uncompressed 8-bit strips are 400 bytes
// each. Modified Huffman needs one bit per pixel, so that compression also switches the format.
TestTiff Small(uint16_t compression) {
  TestTiff s;
  s.width = 40;
  s.height = 30;
  s.rowsPerStrip = 10;
  s.compression = compression;
  if (compression == 2) {
    s.bitsPerSample = 1;
    s.photometric = 0;
  }
  FillPattern(s);
  return s;
}

TEST(TiffRead, RefusesStripsThatCannotBeDecoded) {
  // These files have a valid directory and must open. The refusal comes only when rows are read.
  std::vector<BrokenCase> cases;
  cases.push_back({"unknown compression", BuildTiff(Small(7))});
  TestTiff huffman8 = Small(1);
  // Changing the field after Small(1) has filled the pixels keeps the 8-bit layout; Small(2) would
  // have produced a bilevel image.
  huffman8.compression = 2;  // modified Huffman is bilevel only; the rows are stored as they are
  cases.push_back({"modified Huffman on 8-bit samples", BuildTiff(huffman8)});
  std::vector<uint8_t> f = BuildTiff(Small(1));
  Patch32(f, kvtiff::FindEntry(f, 273) + 4, 2);  // two strips listed, three needed
  cases.push_back({"fewer strips than rows need", f});
  // The file is rebuilt before each patch so that a case carries one kind of damage only.
  f = BuildTiff(Small(1));
  {
    const size_t e = kvtiff::FindEntry(f, 273);
    // With three strips the value field holds the table's offset. Two bytes are enough to read it,
    // because these little-endian files are far smaller than 64 KiB.
    const uint32_t table = f[e + 8] | f[e + 9] << 8;
    Patch32(f, table + 8, 0x10000000);  // third strip's offset past the end
  }
  cases.push_back({"strip offset past the end", f});
  f = BuildTiff(Small(1));
  {
    const size_t e = kvtiff::FindEntry(f, 279);
    const uint32_t table = f[e + 8] | f[e + 9] << 8;
    // The second value in the table, since each takes four bytes. The second strip needs 10 * 40 =
    // 400 bytes.
    Patch32(f, table + 4, 399);  // one byte short of ten rows of 40
  }
  cases.push_back({"uncompressed strip too short", f});
  f = BuildTiff(Small(32773));
  {
    const size_t e = kvtiff::FindEntry(f, 279);
    const uint32_t table = f[e + 8] | f[e + 9] << 8;
    Patch32(f, table, 5);
  }
  cases.push_back({"PackBits strip too short", f});
  f = BuildTiff(Small(2));
  {
    const size_t e = kvtiff::FindEntry(f, 273);
    const uint32_t table = f[e + 8] | f[e + 9] << 8;
    // The table's first value is the offset of the first strip's data, which is where the zero
    // bits go.
    const uint32_t first = f[table] | f[table + 1] << 8;
    for (int i = 0; i < 4; ++i) f[first + i] = 0;  // thirteen zero bits: no run-length code
  }
  cases.push_back({"invalid modified-Huffman code", f});

  ScratchDir dir;
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedTiff t(kvtiff::WriteTemp(dir, "broken.tif", c.bytes));
    ASSERT_TRUE(t.opened) << t.session.LastMessage();
    std::vector<uint8_t> rows;
    EXPECT_FALSE(t.ReadAll(10, rows));
    EXPECT_EQ(t.session.LastMessage(), "取不出图象数据!");
  }
}

TEST(TiffRead, LzwIsRefusedWithBothTexts) {
  ScratchDir dir;
  OpenedTiff t(kvtiff::WriteTemp(dir, "lzw.tif", BuildTiff(Small(5))));
  ASSERT_TRUE(t.opened);
  // LastMessage is compared with a single text elsewhere, so the refusal's two texts are caught on
  // stdout, where echoing prints them one after the other.
  t.session.SetEcho(true);
  std::vector<uint8_t> rows(size_t(t.info.rowStride) * 30);
  testing::internal::CaptureStdout();
  const bool ok = korvanta::ReadImageRows(t.session, t.file, 1, t.info, 0, 30, rows.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "暂时无法解开采用了LZW压缩的TIF文件!取不出图象数据!");
  // A failed read also releases the directory.
  EXPECT_EQ(t.session.tiffDirectory, nullptr);
}

TEST(TiffRead, RefusesBandsOutsideTheImageAndReadsAfterRelease) {
  ScratchDir dir;
  OpenedTiff t(kvtiff::WriteTemp(dir, "s.tif", BuildTiff(Small(1))));
  ASSERT_TRUE(t.opened);
  // Room for forty rows, although the image has thirty, so the buffer is large enough for the band
  // of rows 25 to 34 asked for below.
  std::vector<uint8_t> rows(size_t(t.info.rowStride) * 40);
  EXPECT_FALSE(korvanta::ReadImageRows(t.session, t.file, 1, t.info, 25, 10, rows.data()));
  EXPECT_EQ(t.session.LastMessage(), "取不出图象数据!");
  // That band reached the last row, so the directory is gone.
  EXPECT_FALSE(korvanta::ReadImageRows(t.session, t.file, 1, t.info, 0, 10, rows.data()));
  EXPECT_EQ(t.session.LastMessage(), "文件没有打开!");
}

TEST(TiffRead, GeoTiffKindNeedsAnOpenFile) {
  ScratchDir dir;
  OpenedTiff t(kvtiff::WriteTemp(dir, "s.tif", BuildTiff(Small(1))));
  ASSERT_TRUE(t.opened);
  korvanta::ImageInfo closed = t.info;
  // Only the copied info is changed and the session keeps its directory, so the refusal comes from
  // the zero header size. Its text ends in a full-width exclamation mark, unlike the message for a
  // missing directory.
  closed.headerSize = 0;
  std::vector<uint8_t> rows(size_t(t.info.rowStride) * 30);
  EXPECT_FALSE(korvanta::ReadImageRows(t.session, t.file, korvanta::kKindGeoTiff, closed, 0, 30, rows.data()));
  EXPECT_EQ(t.session.LastMessage(), "文件没有打开！");
}

}  // namespace

namespace {

// Damaged copies of valid files: every one is opened and read, or refused, without a bad access
// (the sanitizer build checks this) and without delivering rows past the band.
TEST(TiffRead, DamagedFilesAreReadOrRefusedSafely) {
  // The three seeds reach different code: PackBits RGB in short strips, big-endian modified
  // Huffman turned by Orientation 3, and a mirrored 4-bit palette image with geo tags.
  std::vector<TestTiff> seeds;
  TestTiff s;
  s.width = 23;
  s.height = 17;
  s.rowsPerStrip = 5;
  s.compression = 32773;
  s.samplesPerPixel = 3;
  s.photometric = 2;
  seeds.push_back(s);
  // Resetting the spec keeps settings of the previous seed from carrying over.
  s = TestTiff();
  s.width = 70;
  s.height = 12;
  s.bitsPerSample = 1;
  s.photometric = 0;
  s.compression = 2;
  s.rowsPerStrip = 4;
  s.bigEndian = true;
  s.orientation = 3;
  seeds.push_back(s);
  s = TestTiff();
  s.width = 9;
  s.height = 11;
  s.photometric = 3;
  s.bitsPerSample = 4;
  s.colorMap.assign(48, 0x1234);
  s.tiepoints = {0, 0, 0, 1, 2, 0};
  s.geoKeys = {1, 1, 0, 0};
  s.geoAscii = "abc|";
  s.orientation = 2;
  seeds.push_back(s);

  ScratchDir dir;
  // A fixed start value makes every run produce the same damaged files, so a failure can be
  // repeated.
  uint32_t state = 12345;
  auto next = [&]() {
    state = state * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat after very few steps, and the small remainders
    // taken below would show that, so they are dropped.
    return state >> 8;
  };
  int opened = 0;
  for (TestTiff& seed : seeds) {
    FillPattern(seed, 3);
    const std::vector<uint8_t> original = BuildTiff(seed);
    for (int m = 0; m < 400; ++m) {
      std::vector<uint8_t> f = original;
      const int edits = 1 + int(next() % 4);
      for (int k = 0; k < edits; ++k) {
        const size_t at = next() % f.size();
        switch (next() % 3) {
          case 0: f[at] = uint8_t(next()); break;
          case 1: f[at] ^= uint8_t(1u << (next() % 8)); break;
          default: f[at] = (next() % 2) ? 0xFF : 0x00; break;
        }
      }
      // About one file in eight is also cut to a random length, which may be zero.
      if (next() % 8 == 0) f.resize(next() % f.size());
      OpenedTiff t(kvtiff::WriteTemp(dir, "m.tif", f));
      if (!t.opened) continue;
      ++opened;
      // Damaged dimensions can ask for a huge image. Above 16 MiB the file still counts as opened,
      // but its rows are not read.
      if (uint64_t(t.info.rowStride) * t.info.height > (16u << 20)) continue;
      // Guard bytes after the image catch rows written past the last band.
      std::vector<uint8_t> rows(size_t(t.info.rowStride) * t.info.height + 64, 0xA5);
      for (uint32_t first = 0; first < t.info.height; first += 5) {
        // The last band may be shorter: a height of 17 gives 5, 5, 5 and 2.
        const uint32_t count = std::min(5u, t.info.height - first);
        if (!korvanta::ReadImageRows(t.session, t.file, t.Kind(), t.info, first, count,
                                     rows.data() + size_t(first) * t.info.rowStride)) {
          // Refusing a band is a valid outcome; the guard bytes are still checked afterwards.
          break;
        }
      }
      for (size_t g = rows.size() - 64; g < rows.size(); ++g) ASSERT_EQ(rows[g], 0xA5);
    }
  }
  EXPECT_GT(opened, 100);  // the damage leaves many files open-able, so the readers were exercised
}

}  // namespace
