// Size limits: images whose sizes overflow 32-bit products are refused when they are opened, and the
// largest images each form takes are accepted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "imagefile/bmp_file.h"
#include "imagefile/image_file.h"
#include "imagefile/tiff_file.h"
#include "tests/regressions/oversize_inputs.h"

namespace {

using kvregress::Form;
using kvregress::OversizeCase;

class Oversize : public testing::TestWithParam<OversizeCase> {};

TEST_P(Oversize, RefusedWithNothingLeftBehind) {
  const OversizeCase& c = GetParam();
  kvtest::TempDir dir;
  const kvregress::OversizeRun run = kvregress::RunOversize(c, dir);
  EXPECT_EQ(run.result, 0);
  EXPECT_FALSE(run.outputLeft) << "no output or temporary file";
  EXPECT_FALSE(run.callerChanged) << "length and destination untouched";
}

INSTANTIATE_TEST_SUITE_P(Forms, Oversize, testing::ValuesIn(kvregress::OversizeCases()),
                         [](const testing::TestParamInfo<OversizeCase>& c) { return std::string(c.param.name); });

std::vector<OversizeCase> ImageFileCases() {
  std::vector<OversizeCase> files;
  for (const OversizeCase& c : kvregress::OversizeCases())
    if (c.form == Form::kBmpFile || c.form == Form::kTiffFile) files.push_back(c);
  return files;
}

class OversizeImageFile : public testing::TestWithParam<OversizeCase> {};

// The image files are refused by the open itself, with the format's message.
TEST_P(OversizeImageFile, RefusedAtOpen) {
  const OversizeCase& c = GetParam();
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::WriteFile(dir / "in", c.bytes));
  FILE* f = std::fopen((dir / "in").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  korvanta::ImageFileSession session;
  session.SetEcho(false);
  korvanta::ImageInfo info;
  std::unique_ptr<uint8_t[]> block(new uint8_t[korvanta::kHeaderBlockCapacity]);
  const bool kindBmp = c.form == Form::kBmpFile;
  EXPECT_FALSE(korvanta::OpenImageFile(session, f, kindBmp ? korvanta::kKindBmp : korvanta::kKindTiff, info,
                                       block.get()));
  std::fclose(f);
  EXPECT_EQ(session.LastMessage(), kindBmp ? korvanta::kMsgBmpUnsupported : korvanta::kMsgTiffNoData);
  EXPECT_EQ(session.tiffDirectory, nullptr) << "nothing kept for a refused file";
}

INSTANTIATE_TEST_SUITE_P(Forms, OversizeImageFile, testing::ValuesIn(ImageFileCases()),
                         [](const testing::TestParamInfo<OversizeCase>& c) { return std::string(c.param.name); });

// Opens a file of the given header padded (sparsely) to size bytes.
bool OpensAs(const std::vector<uint8_t>& header, uint64_t size, int32_t kind, korvanta::ImageInfo* info) {
  kvtest::TempDir dir;
  const std::string path = dir / "big";
  if (!kvtest::WriteFile(path, header) || truncate(path.c_str(), off_t(size)) != 0) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  korvanta::ImageFileSession session;
  session.SetEcho(false);
  std::unique_ptr<uint8_t[]> block(new uint8_t[korvanta::kHeaderBlockCapacity]);
  const bool ok = korvanta::OpenImageFile(session, f, kind, *info, block.get());
  std::fclose(f);
  return ok;
}

// BMP: up to 2^31 bytes of rows, which the file must hold.
TEST(SizeLimits, BmpTakesRowsUpTo2GiB) {
  korvanta::ImageInfo info;
  const uint64_t rows = uint64_t(1) << 31;  // 65536 rows of 32768 bytes
  ASSERT_TRUE(OpensAs(kvregress::BmpHeaderOnly(32768, 65536, 8), 1078 + rows, korvanta::kKindBmp, &info));
  EXPECT_EQ(info.rowStride, 32768u);
  EXPECT_EQ(info.height, 65536u);
  EXPECT_FALSE(OpensAs(kvregress::BmpHeaderOnly(32768, 65537, 8), 1078 + rows + 32768, korvanta::kKindBmp, &info));
  // The largest square colour image: 26754 x 26754 (rows of 80264 bytes).
  EXPECT_TRUE(OpensAs(kvregress::BmpHeaderOnly(26754, 26754, 24), 54 + 80264ull * 26754, korvanta::kKindBmp, &info));
  EXPECT_FALSE(OpensAs(kvregress::BmpHeaderOnly(26755, 26755, 24), 54 + 80268ull * 26755, korvanta::kKindBmp, &info));
}

// TIFF: the header block it builds (54 bytes, the palette and the rows) within 32 bits.
TEST(SizeLimits, TiffTakesHeaderBlocksWithin32Bits) {
  korvanta::ImageInfo info;
  ASSERT_TRUE(OpensAs(kvregress::TiffHeaderOnly(65535, 65535, 8, 1), 4096, korvanta::kKindTiff, &info));
  EXPECT_EQ(info.rowStride, 65536u);
  EXPECT_FALSE(OpensAs(kvregress::TiffHeaderOnly(65536, 65536, 8, 1), 4096, korvanta::kKindTiff, &info));
  EXPECT_TRUE(OpensAs(kvregress::TiffHeaderOnly(37837, 37837, 8, 3), 4096, korvanta::kKindTiff, &info));
  EXPECT_FALSE(OpensAs(kvregress::TiffHeaderOnly(37838, 37838, 8, 3), 4096, korvanta::kKindTiff, &info));
}

// Memory compression: up to 2^31 - 1 bytes, and a single tile (width or height below 256) of fewer
// than 2^28 samples. The stream bound is 0 exactly for the images compression refuses.
TEST(SizeLimits, MemoryFormTakesUpTo2GiBAndTilesBelow2To28Samples) {
  struct Size {
    int32_t height, width, bands;
    bool accepted;
  };
  const Size sizes[] = {
      {46340, 46340, 1, true},      {46341, 46341, 1, false},      {26754, 26754, 3, true},
      {26755, 26755, 3, false},     {2, (1 << 27) - 1, 1, true},   {2, 1 << 27, 1, false},
      {255, 1052688, 1, true},      {255, 1052689, 1, false},      {1, (1 << 28) - 1, 3, true},
      {1, 1 << 28, 3, false},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + " x " + std::to_string(s.bands));
    EXPECT_EQ(KorvantaMemoryStreamBound(s.height, s.width, s.bands) > 0, s.accepted);
    if (!s.accepted) {
      uint8_t src[16] = {}, dest[16] = {};
      uint32_t length = 99;
      EXPECT_EQ(CompressImageMemory(src, s.height, s.width, s.bands == 3 ? 24 : 8, s.bands, dest, sizeof dest,
                                    &length, 1.0f, 0),
                0);
      EXPECT_EQ(length, 99u);
    }
  }
}

}  // namespace
