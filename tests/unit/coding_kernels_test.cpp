// Kernel sets: every set this machine runs (the portable one always among them) decodes the same
// samples from the same blocks and gives the same pixels from the same colour planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/colour_transform.h"
#include "coding/coding_kernels.h"
#include "coding/lifting53.h"
#include "coding/tile_coder.h"
#include "coding/tile_tables.h"
#include "test_support.h"

namespace korvanta {
namespace {

TEST(CodingKernels, PortableFirstBestLast) {
  const KernelSetList list = AvailableKernels();
  ASSERT_GE(list.count, 1u);
  EXPECT_EQ(list.sets[0], &PortableKernels());
  EXPECT_EQ(list.sets[list.count - 1], &BestKernels());
  std::string names;
  for (size_t i = 0; i < list.count; ++i) {
    names += std::string(i ? " " : "") + list.sets[i]->name;
    EXPECT_NE(list.sets[i]->decodeDetails, nullptr);
    EXPECT_NE(list.sets[i]->colourInverse, nullptr);
    EXPECT_NE(list.sets[i]->colourForward, nullptr);
    EXPECT_NE(list.sets[i]->clampSamples, nullptr);
    EXPECT_NE(list.sets[i]->lifting.forwardRun, nullptr);
    EXPECT_NE(list.sets[i]->lifting.inverseColumns, nullptr);
  }
  RecordProperty("kernel_sets", names);
}


TEST(CodingKernels, EverySetDecodesTheSameSamples) {
  struct Case {
    uint32_t rows, cols;
    float value;
    uint8_t mode;  // 0: ratio, 1: quality
  };
  // Lossless, ratios with stop points inside entries (some budgets below zero), quality limits,
  // bands one coefficient wide, bands wider than a mask block, and widest bands of exactly one.
  const Case cases[] = {{256, 256, 1, 0}, {256, 256, 10, 0},   {256, 256, 40, 0}, {200, 300, 150, 0}, {64, 64, 100, 0},
                        {256, 256, 5, 1}, {97, 3, 1, 0},       {1, 333, 4, 0},    {131, 517, 1, 0},   {131, 517, 7, 0},
                        {33, 1, 1, 0},    {512, 160, 2.5f, 0}, {128, 128, 1, 0},  {128, 128, 6, 0}};
  const KernelSetList list = AvailableKernels();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " value " + std::to_string(c.value));
    std::vector<int16_t> plane = kvtest::ShadedPlane(c.rows, c.cols, c.rows ^ c.cols);
    const std::vector<int16_t> original = plane;
    CTileEncoder enc;
    std::vector<uint8_t> block(CTileEncoder::MaxBlockLength(c.rows, c.cols));
    uint32_t length = 0;
    ASSERT_TRUE(enc.EncodeTile(plane.data(), c.rows, c.cols, block.data(), block.size(), &length, c.value, c.mode,
                               nullptr, nullptr));
    std::vector<int16_t> expected;
    for (size_t i = 0; i < list.count; ++i) {
      SCOPED_TRACE(list.sets[i]->name);
      CTileDecoder dec(*list.sets[i]);
      std::vector<int16_t> out(size_t(c.rows) * c.cols, 0x5A5A);
      ASSERT_TRUE(dec.DecodeTile(block.data(), length, out.data(), c.rows, c.cols));
      if (i == 0) {
        expected = out;
        if (c.value == 1 && c.mode == 0) {
          EXPECT_EQ(out, original);
        }
      } else {
        EXPECT_EQ(out, expected);
      }
    }
  }
}

TEST(CodingKernels, EverySetGivesTheSamePixels) {
  // Sample values over the whole 16-bit range (sums that leave 16 bits, clamping at both ends), and
  // counts around the vector width.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(-32768, 32767), near(-300, 600);
  const KernelSetList list = AvailableKernels();
  for (size_t count : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(48), size_t(1000)}) {
    std::vector<int16_t> planes(3 * count);
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = int16_t(i % 3 == 0 ? any(rng) : near(rng));
    planes[0] = 32767, planes[count] = 32767, planes[2 * count] = 32767;
    std::vector<uint8_t> expected(3 * count);
    ColourInverseTo(planes.data(), 1, uint32_t(count), expected.data(), PortableKernels());
    for (size_t i = 1; i < list.count; ++i) {
      SCOPED_TRACE(std::string(list.sets[i]->name) + " count " + std::to_string(count));
      std::vector<uint8_t> pixels(3 * count + 16, 0xEE);
      ColourInverseTo(planes.data(), 1, uint32_t(count), pixels.data(), *list.sets[i]);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels.begin()));
      for (size_t j = 3 * count; j < pixels.size(); ++j) EXPECT_EQ(pixels[j], 0xEE);  // nothing beyond
    }
  }
}

TEST(CodingKernels, EverySetGivesTheSamePlanes) {
  // Pixels of any bytes (the ends of the range included), counts around the vector width: every set
  // gives the portable set's planes, writes nothing beyond them, and its planes give the pixels back.
  std::mt19937 rng(13);
  const KernelSetList list = AvailableKernels();
  for (size_t count : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(48), size_t(1000)}) {
    std::vector<uint8_t> pixels(3 * count);
    for (uint8_t& b : pixels) b = uint8_t(rng());
    pixels[0] = 255, pixels[1] = 0, pixels[2] = 255;
    std::vector<int16_t> expected(3 * count);
    PortableKernels().colourForward(pixels.data(), count, expected.data());
    for (size_t i = 0; i < list.count; ++i) {
      SCOPED_TRACE(std::string(list.sets[i]->name) + " count " + std::to_string(count));
      std::vector<int16_t> planes(3 * count + 16, 0x7EEE);
      list.sets[i]->colourForward(pixels.data(), count, planes.data());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), planes.begin()));
      for (size_t j = 3 * count; j < planes.size(); ++j) EXPECT_EQ(planes[j], 0x7EEE);  // nothing beyond
      std::vector<uint8_t> back(3 * count);
      ColourInverseTo(planes.data(), 1, uint32_t(count), back.data(), *list.sets[i]);
      EXPECT_EQ(back, pixels);
    }
  }
}

TEST(CodingKernels, EverySetClampsGreySamplesAlike) {
  // The whole 16-bit range with the edges of the byte range among them, counts around the vector widths.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> any(-32768, 32767), near(-3, 258);
  const KernelSetList list = AvailableKernels();
  for (size_t count : {size_t(1), size_t(15), size_t(16), size_t(31), size_t(32), size_t(33), size_t(1000)}) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = int16_t(i % 2 ? any(rng) : near(rng));
    samples[0] = -32768;
    samples[count - 1] = 32767;
    std::vector<uint8_t> expected(count);
    for (size_t i = 0; i < count; ++i) expected[i] = uint8_t(std::min(255, std::max(0, int(samples[i]))));
    for (size_t k = 0; k < list.count; ++k) {
      SCOPED_TRACE(std::string(list.sets[k]->name) + " count " + std::to_string(count));
      std::vector<uint8_t> pixels(count + 32, 0xEE);
      list.sets[k]->clampSamples(samples.data(), count, pixels.data());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels.begin()));
      for (size_t j = count; j < pixels.size(); ++j) EXPECT_EQ(pixels[j], 0xEE);  // nothing beyond
    }
  }
}

TEST(CodingKernels, EverySetLiftsAlike) {
  // Rows and columns around the vector widths and the shortest run the wide sets take (64), odd and
  // even, of any 16-bit values: every set transforms as the portable one, and back exactly.
  const int32_t sizes[][2] = {{1, 1},   {2, 3},    {15, 17},  {16, 16},  {31, 33},  {63, 64},
                              {64, 63}, {65, 66},  {97, 130}, {127, 1},  {1, 129}, {256, 256},
                              {257, 97}, {300, 257}, {600, 40}, {34, 600}};
  std::mt19937 rng(29);
  const KernelSetList list = AvailableKernels();
  for (const auto& size : sizes) {
    const int32_t w = size[0], h = size[1];
    std::vector<int16_t> plane(size_t(w) * size_t(h));
    for (int16_t& v : plane) v = int16_t(rng());
    for (int32_t levels : {1, 5, CLifting53::kMaxLevels}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", " + std::to_string(levels) + " levels");
      std::vector<int16_t> expected = plane;
      ASSERT_TRUE(CLifting53(PortableKernels()).Forward(expected.data(), w, h, levels));
      for (size_t k = 0; k < list.count; ++k) {
        SCOPED_TRACE(list.sets[k]->name);
        CLifting53 lifting(*list.sets[k]);
        std::vector<int16_t> work = plane;
        ASSERT_TRUE(lifting.Forward(work.data(), w, h, levels));
        EXPECT_EQ(work, expected);
        ASSERT_TRUE(lifting.Inverse(work.data(), w, h, levels));
        EXPECT_EQ(work, plane);
      }
    }
  }
}

}  // namespace
}  // namespace korvanta
