// Every reproducing input kept in tests/regressions/ is run again through the entry operation its
// fuzz target uses, with the target's checks: image files (.bmp, .tif) are compressed at the lossless
// setting and decompressed again, compressed files (.cmp) decompressed, memory streams (.kvs)
// decompressed into a destination sized from their header, coded tile blocks (.tile: rows - 1 and
// cols - 1 in 2 bytes each, a flag byte, the block) decoded.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "coding/tile_coder.h"
#include "korvanta/korvanta.h"
#include "tests/regressions/regression_support.h"

namespace {

// Finds the stored inputs with a given extension and replays them through compression,
// decompression or the tile decoder. Names are sorted because readdir promises no order, which
// keeps runs comparable. A directory that cannot be opened gives an empty list, so three of the
// tests assert that they found something; the one for compressed files passes without inputs. Many
// inputs may be refused, so the checks are about consistent results, leftover files and staying
// inside exactly sized buffers.
std::vector<std::string> RegressionInputs(const std::string& extension) {
  std::vector<std::string> names;
  if (DIR* d = opendir((std::string(KV_SOURCE_DIR) + "/tests/regressions").c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The length test comes first because the subtraction is unsigned and would wrap for a name
      // shorter than the extension.
      if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RegressionInputs, ImageFilesRoundTrip) {
  std::vector<std::string> names = RegressionInputs(".tif");
  for (const std::string& bmp : RegressionInputs(".bmp")) names.push_back(bmp);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    kvtest::TempDir dir;
    const std::string in = kvregress::InputPath(name);
    const int32_t kind = name.size() > 4 && name.substr(name.size() - 4) == ".bmp" ? KORVANTA_KIND_BMP
                                                                                    : KORVANTA_KIND_TIFF;
    korvanta::ImageInfo info;
    const std::vector<uint8_t> source = kvregress::ImageRows(in, kind, &info);
    KorvantaCompressStats stats{};
    const int32_t compressed =
        KorvantaCompressImageFileEx(in.c_str(), (dir / "a.cmp").c_str(), 1.0f, 0, kind, nullptr, &stats);
    if (source.empty()) {  // a source whose rows cannot be read cannot be compressed either
      EXPECT_EQ(compressed, 0);
      EXPECT_TRUE(dir.List().empty());
      continue;
    }
    ASSERT_EQ(compressed, 1);
    ASSERT_EQ(DecompressImageFile((dir / "a.cmp").c_str(), (dir / "out").c_str()), 1);
    // Inexact blocks rule out a byte-for-byte comparison even at ratio 1.0, so such an input just
    // has to compress and decompress successfully.
    if (stats.inexactBlocks != 0) continue;
    const std::vector<uint8_t> out = kvregress::ImageRows(dir / "out", kind);
    ASSERT_EQ(out.size(), source.size());
    // For 24-bit images the padding after the pixels is left out: a width of 5 compares 15 bytes
    // of a 16-byte row. Other depths compare the whole stride.
    const size_t compared = info.bitsPerPixel == 24 ? size_t(info.width) * 3 : info.rowStride;
    for (size_t at = 0; at < source.size(); at += info.rowStride)
      EXPECT_EQ(std::memcmp(out.data() + at, source.data() + at, compared), 0) << "row " << at / info.rowStride;
  }
}

TEST(RegressionInputs, CompressedFilesLeaveNothingWhenRefused) {
  for (const std::string& name : RegressionInputs(".cmp")) {
    SCOPED_TRACE(name);
    kvtest::TempDir dir;
    const int32_t ok = DecompressImageFile(kvregress::InputPath(name).c_str(), (dir / "out").c_str());
    // The call returns 1 or 0, which is also the number of files allowed in the directory: the
    // output on success, nothing after a refusal.
    EXPECT_EQ(dir.List().size(), size_t(ok));
  }
}

TEST(RegressionInputs, MemoryStreamsStayInTheirBuffers) {
  const std::vector<std::string> names = RegressionInputs(".kvs");
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> stream = kvregress::Input(name);
    uint64_t need = 64;
    if (stream.size() >= 36) {
      const uint64_t bytes = uint64_t(kvtest::GetLE32(stream, 0)) * kvtest::GetLE32(stream, 4) * (stream[14] ? 3 : 1);
      // Sizes above 4 MiB keep the 64-byte default, so a header claiming a huge image meets a
      // small destination.
      if (bytes <= (uint64_t(1) << 22)) need = bytes;
    }
    // At least one byte is allocated, while the decompressor is still told the real need, which
    // can be 0.
    std::vector<uint8_t> dest(std::max<uint64_t>(need, 1));
    const int32_t ok = DecompressImageMemory(stream.data(), uint32_t(stream.size()), dest.data(), uint32_t(need), 0, 0);
    EXPECT_TRUE(ok == 0 || ok == 1);
  }
}

TEST(RegressionInputs, TileBlocksDecodeInsideTheirBuffers) {
  const std::vector<std::string> names = RegressionInputs(".tile");
  ASSERT_FALSE(names.empty());
  // One decoder serves all inputs, so state left behind by a bad block meets the next one.
  korvanta::CTileDecoder decoder;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> input = kvregress::Input(name);
    ASSERT_GE(input.size(), 5u);
    // Bit 1 of the flag byte picks the size limit, 1024 or 64 per side. Masking and adding 1 keeps
    // both sides at 1 or more.
    const uint32_t mask = (input[4] & 2) ? 0x3FF : 0x3F;
    const uint32_t rows = 1 + (kvtest::GetLE16(input, 0) & mask);
    const uint32_t cols = 1 + (kvtest::GetLE16(input, 2) & mask);
    // A separate copy makes the allocation end with the block, so a memory checker can notice a
    // read past it.
    const std::vector<uint8_t> block(input.begin() + 5, input.end());
    std::vector<int16_t> output(size_t(rows) * cols);
    decoder.DecodeTile(block.data(), block.size(), output.data(), rows, cols);
  }
}

}  // namespace
