// Images of fewer than 8 bits per pixel are tiled over the bytes of their rows. A tile as wide as the
// image in pixels is wider than such a row, which left no tile column: nothing was coded, the run
// reported success and decompression gave an image of zeros (and a 1-bit image of a million pixels
// asked for a thumbnail of a wrapped width, gigabytes).
#include <gtest/gtest.h>

#include "codec/compressed_format.h"
#include "korvanta/korvanta.h"
#include "tests/regressions/regression_support.h"
#include "tests/tiff/tiff_builder.h"

namespace {

struct SubByteCase {
  const char* name;
  uint32_t width, height;
  uint16_t bits;
  uint16_t compression;
};

void PrintTo(const SubByteCase& c, std::ostream* os) { *os << c.name; }

const SubByteCase kCases[] = {
    {"two_bit_narrow", 11, 5, 2, 1},          // the fuzzer's input has this geometry
    {"one_bit_huffman", 100, 40, 1, 2},       // stride 16, tiles 16 bytes wide
    {"four_bit_packbits", 300, 20, 4, 32773},  // stride 152 < 256
    {"one_bit_thumbnail", 1000, 1000, 1, 1},  // 1,000,000 pixels: a thumbnail of 4 x 32
    {"one_bit_wide", 3000, 10, 1, 1},         // stride 376: 256-byte tiles as before
};

class SubByteTiles : public testing::TestWithParam<SubByteCase> {};

TEST_P(SubByteTiles, LosslessRoundTripCodesEveryRowByte) {
  const SubByteCase& c = GetParam();
  kvtest::TempDir dir;
  kvtiff::TestTiff spec;
  spec.width = c.width;
  spec.height = c.height;
  spec.bitsPerSample = c.bits;
  spec.compression = c.compression;
  spec.rowsPerStrip = 16;
  kvtiff::FillSmooth(spec);
  ASSERT_TRUE(kvtest::WriteFile(dir / "in.tif", kvtiff::BuildTiff(spec)));

  KorvantaCompressStats stats{};
  // Quality 10: lossless, and no byte budget that the smallest tiles could not meet.
  ASSERT_EQ(KorvantaCompressImageFileEx((dir / "in.tif").c_str(), (dir / "a.cmp").c_str(), 10.0f, 1,
                                        KORVANTA_KIND_TIFF, nullptr, &stats),
            1);
  const uint32_t stride = spec.Stride();
  EXPECT_GE(stats.blockCount, 1u);
  EXPECT_EQ(stats.inexactBlocks, 0u);
  const std::vector<uint8_t> cmp = kvtest::ReadFile(dir / "a.cmp");
  ASSERT_GE(cmp.size(), 112u);
  const korvanta::CompressedFileHeader h = korvanta::ReadCompressedFileHeader(cmp.data());
  EXPECT_LE(h.tileWidth, stride);
  EXPECT_EQ(h.tileWidth * (h.tileCount / (h.height / h.tileHeight)) + h.extraColumns, stride);
  EXPECT_LT(h.thumbWidth, stride);

  ASSERT_EQ(DecompressImageFile((dir / "a.cmp").c_str(), (dir / "out.tif").c_str()), 1);
  const std::vector<uint8_t> source = kvregress::ImageRows(dir / "in.tif", KORVANTA_KIND_TIFF);
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(kvregress::ImageRows(dir / "out.tif", KORVANTA_KIND_TIFF), source);
}

INSTANTIATE_TEST_SUITE_P(Depths, SubByteTiles, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SubByteCase>& c) { return std::string(c.param.name); });

TEST(SubByteTiles, FuzzerInputComesBackExactly) {
  kvtest::TempDir dir;
  const std::string in = kvregress::InputPath("compress_2bit_no_tile_column.tif");
  KorvantaCompressStats stats{};
  ASSERT_EQ(KorvantaCompressImageFileEx(in.c_str(), (dir / "a.cmp").c_str(), 10.0f, 1, KORVANTA_KIND_TIFF, nullptr,
                                        &stats),
            1);
  EXPECT_EQ(stats.blockCount, 1u);
  ASSERT_EQ(stats.inexactBlocks, 0u);
  ASSERT_EQ(DecompressImageFile((dir / "a.cmp").c_str(), (dir / "out.tif").c_str()), 1);
  const std::vector<uint8_t> source = kvregress::ImageRows(in, KORVANTA_KIND_TIFF);
  ASSERT_EQ(source.size(), 5u * 4u);
  EXPECT_EQ(kvregress::ImageRows(dir / "out.tif", KORVANTA_KIND_TIFF), source);
}

}  // namespace
