// Encoder kernel sets: every set this machine runs writes the same raw bit field as the portable one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "coding/encoder_kernels.h"
#include "coding/tile_coder.h"
#include "test_support.h"

namespace korvanta {
namespace {

TEST(EncoderKernels, PortableFirstBestLast) {
  const EncoderKernelList list = AvailableEncoderKernels();
  ASSERT_GE(list.count, 1u);
  EXPECT_EQ(list.sets[0], &PortableEncoderKernels());
  EXPECT_EQ(list.sets[list.count - 1], &BestEncoderKernels());
  std::string names;
  for (size_t i = 0; i < list.count; ++i) names += std::string(i ? " " : "") + list.sets[i]->name;
  RecordProperty("encoder_kernel_sets", names);
}

// The bytes a sequence of gathers leaves, finished, and the writer's bit count.
struct Field {
  std::vector<uint8_t> bytes;
  uint64_t bits;
};

Field Gathered(const EncoderKernels& set, const std::vector<std::pair<uint64_t, uint64_t>>& calls) {
  std::vector<uint8_t> out(calls.size() * 8 + 8, 0xEE);
  RawBitWriter raw;
  for (const auto& c : calls) set.gatherRaw(raw, out.data(), c.first, c.second);
  raw.Finish(out.data());
  return Field{out, raw.Bits()};
}

TEST(EncoderKernels, EverySetGathersTheSameBits) {
  std::mt19937_64 rng(7);
  // Positions against bits: whole blocks, halves, one position at either end (the writer's 32-bit
  // flush falls inside a half), empty masks, and random masks of every density.
  std::vector<std::pair<uint64_t, uint64_t>> calls = {
      {~0ull, 0x0123456789ABCDEFull},
      {0, ~0ull},
      {1, 1},
      {1ull << 63, ~0ull},
      {0xFFFFFFFFull, ~0ull},
      {~0ull << 32, 0xF0F0F0F0F0F0F0F0ull},
      {0x8000000180000001ull, ~0ull},
      {~0ull, 0},
      {0x7FFFFFFFull, 0x5555555555555555ull},
  };
  for (int32_t i = 0; i < 3000; ++i) {
    uint64_t positions = rng();
    for (int32_t thin = i % 4; thin > 0; --thin) positions &= rng();
    calls.emplace_back(i % 5 == 0 ? ~positions : positions, rng());
  }
  const Field expected = Gathered(PortableEncoderKernels(), calls);
  const EncoderKernelList list = AvailableEncoderKernels();
  for (size_t s = 0; s < list.count; ++s) {
    const Field got = Gathered(*list.sets[s], calls);
    EXPECT_EQ(got.bits, expected.bits) << list.sets[s]->name;
    EXPECT_EQ(got.bytes, expected.bytes) << list.sets[s]->name;
  }
}

// Each set against the bits put one at a time, in position order.
TEST(EncoderKernels, GatherKeepsPositionOrder) {
  std::mt19937_64 rng(11);
  const EncoderKernelList list = AvailableEncoderKernels();
  for (size_t s = 0; s < list.count; ++s) {
    std::vector<uint8_t> byPut(64 * 8 + 8), byGather(64 * 8 + 8);
    RawBitWriter put, gather;
    for (int32_t block = 0; block < 64; ++block) {
      const uint64_t positions = rng() & rng(), bits = rng();
      for (uint32_t i = 0; i < 64; ++i)
        if ((positions >> i) & 1u) put.Put(byPut.data(), uint32_t(bits >> i) & 1u);
      list.sets[s]->gatherRaw(gather, byGather.data(), positions, bits);
    }
    put.Finish(byPut.data());
    gather.Finish(byGather.data());
    EXPECT_EQ(gather.Bits(), put.Bits()) << list.sets[s]->name;
    EXPECT_EQ(byGather, byPut) << list.sets[s]->name;
  }
}


TEST(EncoderKernels, EverySetWritesTheSameBlocks) {
  struct Case {
    uint32_t rows, cols;
    float value;
    uint8_t mode;  // 0: ratio, 1: quality
  };
  // Lossless, budgets that stop inside a pass (the checked path after the fast one), quality limits,
  // bands one coefficient wide and bands wider than a mask block; samples far outside the byte range.
  const Case cases[] = {{256, 256, 1, 0}, {256, 256, 10, 0},   {256, 256, 40, 0}, {200, 300, 150, 0},
                        {256, 256, 5, 1}, {97, 3, 1, 0},       {1, 333, 4, 0},    {131, 517, 1, 0},
                        {131, 517, 7, 0}, {512, 160, 2.5f, 0}, {64, 64, 1, 0}};
  const EncoderKernelList list = AvailableEncoderKernels();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " value " + std::to_string(c.value));
    std::vector<int16_t> picture = kvtest::ShadedPlane(c.rows, c.cols, c.rows ^ c.cols);
    if (c.rows == 64)
      for (size_t i = 0; i < picture.size(); ++i) picture[i] = int16_t(i % 3 == 0 ? -32768 : (i % 3 == 1 ? 32767 : 0));
    std::vector<uint8_t> expected;
    for (size_t s = 0; s < list.count; ++s) {
      SCOPED_TRACE(list.sets[s]->name);
      std::vector<int16_t> plane = picture;
      CTileEncoder enc;
      enc.UseKernels(*list.sets[s]);
      std::vector<uint8_t> block;
      uint32_t length = 0;
      ASSERT_TRUE(enc.EncodeTile(plane.data(), c.rows, c.cols, &block, &length, c.value, c.mode, nullptr, nullptr));
      ASSERT_EQ(block.size(), length);
      if (s == 0) {
        expected = block;
      } else {
        EXPECT_EQ(block, expected);
      }
    }
  }
}

}  // namespace
}  // namespace korvanta
