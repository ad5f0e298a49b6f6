// BMP open, row reading and writing through the image-file dispatch.
#include <gtest/gtest.h>

#include "imagefile/bmp_file.h"
#include "imagefile/image_file.h"
#include "test_support.h"

using namespace korvanta;
using kvtest::MakeBmp;

namespace {

// What one open attempt left behind. The block starts as zeros, so the palette checks below can
// tell an entry that was filled from one that was not.
struct Opened {
  bool ok = false;
  ImageInfo info;
  std::vector<uint8_t> block = std::vector<uint8_t>(kHeaderBlockCapacity);
  std::string message;
};

// Opens the bytes through a temporary file that is closed and gone on return, so a caller gets the
// parsed info, the header block and the message but no handle. A test that also wants rows has to
// write and open the file again.
Opened OpenBytes(const std::vector<uint8_t>& bytes, int32_t kind = kKindBmp) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "in.bmp", bytes);
  FILE* f = std::fopen((dir / "in.bmp").c_str(), "rb");
  ImageFileSession session;
  session.SetEcho(false);
  Opened o;
  o.ok = OpenImageFile(session, f, kind, o.info, o.block.data());
  o.message = session.LastMessage();
  std::fclose(f);
  return o;
}

}  // namespace

TEST(BmpOpen, StandardFilesKeepTheirHeadersVerbatim) {
  // Strides are the row bytes rounded up to a multiple of four: 3 x 3 = 9 gives 12, 5 x 3 = 15
  // gives 16, 250 gives 252. Headers are 14 + 40 = 54 bytes, and 8-bit files add 256 palette
  // entries of 4 bytes, which makes 1078.
  struct Case {
    uint32_t w, h, bits, stride, headerSize;
  } cases[] = {{3, 2, 24, 12, 54}, {5, 4, 24, 16, 54}, {8, 3, 8, 8, 1078}, {1, 1, 8, 4, 1078}, {250, 3, 8, 252, 1078}};
  for (const Case& c : cases) {
    const auto bmp = MakeBmp(c.w, c.h, c.bits);
    const Opened o = OpenBytes(bmp);
    ASSERT_TRUE(o.ok) << c.w << "x" << c.h;
    EXPECT_EQ(o.info.formatCode, kFormatBmp);
    EXPECT_EQ(o.info.width, c.w);
    EXPECT_EQ(o.info.height, c.h);
    EXPECT_EQ(o.info.bitsPerPixel, c.bits);
    EXPECT_EQ(o.info.bytesPerPixel, int32_t(c.bits / 8));
    EXPECT_EQ(o.info.rowStride, c.stride);
    EXPECT_EQ(o.info.headerSize, c.headerSize);
    EXPECT_EQ(o.info.imageSize, uint64_t(c.stride) * c.h);
    EXPECT_TRUE(std::equal(bmp.begin(), bmp.begin() + c.headerSize, o.block.begin()));
  }
}

TEST(BmpOpen, RefusalsCarryTheirTexts) {
  auto base = MakeBmp(4, 4, 24);
  // Patches a fresh copy of the good file, so each refusal has a single cause. The offsets used
  // are the signature at 0, width at 18, height at 22, bits per pixel at 28 and compression at 30.
  auto with = [&](size_t at, uint32_t v, int width) {
    auto b = base;
    if (width == 2) kvtest::PutLE16(b, at, v); else kvtest::PutLE32(b, at, v);
    return b;
  };
  // The truncated cases stop one byte before the end of the 14-byte file header, four bytes before
  // the end of the 54 header bytes, and one byte before the end of the pixels. A negative height
  // is how BMP marks top-down rows.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {"short file header", std::vector<uint8_t>(base.begin(), base.begin() + 13), kMsgBmpReadFileHeader},
      {"not BM", with(0, 0x4949, 2), kMsgBmpNotBmp},
      {"short info header", std::vector<uint8_t>(base.begin(), base.begin() + 50), kMsgBmpReadInfoHeader},
      {"RLE compression", with(30, 1, 4), kMsgBmpUnsupported},
      {"bitfields", with(30, 3, 4), kMsgBmpUnsupported},
      {"4 bits", with(28, 4, 2), kMsgBmpUnsupported},
      {"16 bits", with(28, 16, 2), kMsgBmpUnsupported},
      {"32 bits", with(28, 32, 2), kMsgBmpUnsupported},
      {"width 0", with(18, 0, 4), kMsgBmpUnsupported},
      {"height 0", with(22, 0, 4), kMsgBmpUnsupported},
      {"top-down", with(22, uint32_t(-4), 4), kMsgBmpUnsupported},
      {"stride overflow", with(18, 0x7FFFFFFF, 4), kMsgBmpUnsupported},
      {"rows missing", std::vector<uint8_t>(base.begin(), base.end() - 1), kMsgBmpUnsupported},
  };
  for (const Case& c : cases) {
    const Opened o = OpenBytes(c.bytes);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.message, c.text) << c.name;
  }
}

TEST(BmpOpen, KindsOutsideBmpAndTiffAreRefused) {
  for (int32_t kind : {2, 3, -1}) {
    // The bytes are a good BMP, so the kind alone causes the refusal.
    const Opened o = OpenBytes(MakeBmp(4, 4, 24), kind);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, kMsgUnsupportedKind);
  }
}

TEST(BmpOpen, LargerInfoHeaderAndShortPaletteAreReadFromWhereTheyAre) {
  // A 108-byte information header, 16 palette entries and a 2-byte gap before the pixels.
  const uint32_t w = 6, h = 3, stride = 8, colours = 16, gap = 2;
  // The palette starts at 122 and the pixels at 122 + 64 + 2 = 188, which makes the file 212 bytes
  // long.
  const uint32_t paletteAt = 14 + 108, pixelsAt = paletteAt + 4 * colours + gap;
  std::vector<uint8_t> b(pixelsAt + stride * h, 0);
  b[0] = 'B';
  b[1] = 'M';
  kvtest::PutLE32(b, 2, uint32_t(b.size()));
  kvtest::PutLE32(b, 10, pixelsAt);
  kvtest::PutLE32(b, 14, 108);
  kvtest::PutLE32(b, 18, w);
  kvtest::PutLE32(b, 22, h);
  kvtest::PutLE16(b, 26, 1);
  kvtest::PutLE16(b, 28, 8);
  kvtest::PutLE32(b, 46, colours);
  for (uint32_t i = 0; i < colours; ++i) b[paletteAt + 4 * i + 2] = uint8_t(i * 16);  // red ramp
  for (uint32_t i = 0; i < stride * h; ++i) b[pixelsAt + i] = uint8_t(i % 16);
  const Opened o = OpenBytes(b);
  ASSERT_TRUE(o.ok) << o.message;
  // This is the size of the normalised block, 54 + 1024, not the 188 bytes that precede the pixels
  // in the file.
  EXPECT_EQ(o.info.headerSize, 1078);
  const std::vector<uint8_t>& blk = o.block;
  EXPECT_EQ(kvtest::GetLE32(blk, 10), 1078u);  // pixels right after the normalised palette
  EXPECT_EQ(kvtest::GetLE32(blk, 14), 40u);
  EXPECT_EQ(kvtest::GetLE32(blk, 2), 1078u + stride * h);
  EXPECT_EQ(kvtest::GetLE32(blk, 18), w);
  // Zero colours used means the full 256 for 8 bits, matching the palette's new length.
  EXPECT_EQ(kvtest::GetLE32(blk, 46), 0u);
  // Entry 15 keeps its red of 15 x 16 = 240; entry 16, which the file does not have, is zero.
  EXPECT_EQ(blk[54 + 4 * 15 + 2], 240);
  EXPECT_EQ(blk[54 + 4 * 16 + 2], 0);

  // Rows come from the real pixel offset.
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "in.bmp", b);
  FILE* f = std::fopen((dir / "in.bmp").c_str(), "rb");
  ImageFileSession session;
  session.SetEcho(false);
  std::vector<uint8_t> rows(stride * h);
  // The session and handle are new, so only o.info carries over from the open. Seeking to
  // headerSize would land at 1078, past the end of this 212-byte file.
  ASSERT_TRUE(ReadImageRows(session, f, kKindBmp, o.info, 0, h, rows.data()));
  std::fclose(f);
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), b.begin() + pixelsAt));
}

TEST(BmpRows, NarrowImagesAreReadAndUnopenedInfoIsRefused) {
  kvtest::TempDir dir;
  ImageFileSession session;
  session.SetEcho(false);
  // Widths 1 to 4 pad to a stride of 4 and widths 5 to 8 to a stride of 8.
  for (uint32_t w = 1; w <= 8; ++w) {
    const auto bmp = MakeBmp(w, 2, 8);
    kvtest::WriteFile(dir / "n.bmp", bmp);
    FILE* f = std::fopen((dir / "n.bmp").c_str(), "rb");
    ImageInfo info;
    std::vector<uint8_t> block(kHeaderBlockCapacity);
    ASSERT_TRUE(OpenImageFile(session, f, kKindBmp, info, block.data()));
    std::vector<uint8_t> rows(info.rowStride * 2);
    EXPECT_TRUE(ReadImageRows(session, f, kKindBmp, info, 0, 2, rows.data())) << w;
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), bmp.begin() + 1078));
    std::fclose(f);
  }
  // An info that no open has filled must be refused with the not-open message; stdin merely serves
  // as a handle.
  ImageInfo closed;
  uint8_t row[4];
  EXPECT_FALSE(ReadImageRows(session, stdin, kKindBmp, closed, 0, 1, row));
  EXPECT_EQ(session.LastMessage(), kMsgBmpNotOpen);
}

TEST(BmpWrite, BandsProduceTheFileWithTwoTrailingBytes) {
  const auto bmp = MakeBmp(10, 10, 24);
  kvtest::TempDir dir;
  FILE* out = std::fopen((dir / "out.bmp").c_str(), "wb");
  ImageFileSession session;
  ImageInfo info;
  // The info is filled by hand: 10 x 3 = 30 bytes a row, padded to 32.
  info.height = 10;
  info.width = 10;
  info.rowStride = 32;
  info.headerSize = 54;
  ASSERT_TRUE(WriteImageHeader(session, out, info, kKindBmp, bmp.data()));
  uint32_t first = 0;
  // The header goes first, then the bands in row order. They start at source offsets 54, 182 and
  // 310 and together cover all 10 rows.
  for (uint32_t band : {4u, 4u, 2u}) {
    ASSERT_TRUE(WriteImageRows(session, out, info, kKindBmp, first, band, bmp.data() + 54 + first * 32));
    first += band;
  }
  // Closing flushes the buffered output, so the file must be closed before it is read back.
  std::fclose(out);
  auto expected = bmp;
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(kvtest::ReadFile(dir / "out.bmp"), expected);
}
