// Reversible 5/3 wavelet: worked values, packed band layout, level geometry, exact round trips.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coding/lifting53.h"

namespace korvanta {
namespace {

std::vector<int16_t> Transformed(std::vector<int16_t> plane, int32_t width, int32_t height, int32_t levels) {
  CLifting53 lifting;
  EXPECT_TRUE(lifting.Forward(plane.data(), width, height, levels));
  return plane;
}

TEST(Lifting53, OneLevelWorkedValues) {
  struct Case {
    const char* what;
    std::vector<int16_t> in;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      {"length 1 passes unchanged", {-7}, {-7}},
      {"length 2: low a + ((b - a + 1) >> 1), high b - a", {10, 3}, {7, -7}},
      {"odd length, right edge mirrored", {1, 7, 3, 9, 4}, {4, 6, 7, 5, 6}},
      {"shifts round towards minus infinity", {0, -3, 0, 0}, {-1, -1, -3, 0}},
      {"even length, constant", {5, 5, 5, 5, 5, 5}, {5, 5, 5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const int32_t n = int32_t(c.in.size());
    EXPECT_EQ(Transformed(c.in, n, 1, 1), c.out) << c.what << " (row)";
    EXPECT_EQ(Transformed(c.in, 1, n, 1), c.out) << c.what << " (column)";
    std::vector<int16_t> back = c.out;
    CLifting53 lifting;
    ASSERT_TRUE(lifting.Inverse(back.data(), n, 1, 1));
    EXPECT_EQ(back, c.in) << c.what << " (inverse)";
  }
}

TEST(Lifting53, PackedBandLayout) {
  // Two identical rows: the column step gives the row itself as low row and zeros as high row,
  // so the bands are the row's own low and high parts, packed LL, HL, LH, HH.
  const std::vector<int16_t> plane = {1, 7, 3, 9, 4, 1, 7, 3, 9, 4};
  EXPECT_EQ(Transformed(plane, 5, 2, 1), (std::vector<int16_t>{4, 6, 7, 5, 6, 0, 0, 0, 0, 0}));
}

TEST(Lifting53, LevelGeometry) {
  CLifting53 lifting;
  std::vector<int16_t> plane(300 * 257, 0);
  ASSERT_TRUE(lifting.Forward(plane.data(), 300, 257, 5));
  const int32_t* r0 = lifting.LevelGeometry(0);
  EXPECT_EQ(r0[0], 300);
  EXPECT_EQ(r0[1], 257);
  const int32_t* r1 = lifting.LevelGeometry(1);
  const int32_t level0[8] = {150, 129, 150, 129, 150, 128, 150, 128};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r1[i], level0[i]) << i;
  const int32_t lows[5][2] = {{150, 129}, {75, 65}, {38, 33}, {19, 17}, {10, 9}};
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(lifting.LevelGeometry(j + 1)[0], lows[j][0]) << j;
    EXPECT_EQ(lifting.LevelGeometry(j + 1)[1], lows[j][1]) << j;
  }
}

TEST(Lifting53, ConstantPlaneHasOnlyLowestBand) {
  // 256 x 256 after five levels: LL 8 x 8 at samples 0 to 63, everything after it zero.
  const std::vector<int16_t> out = Transformed(std::vector<int16_t>(256 * 256, 77), 256, 256, 5);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 64 ? 77 : 0) << i;
  const std::vector<int16_t> odd = Transformed(std::vector<int16_t>(300 * 257, -12), 300, 257, 5);
  for (size_t i = 0; i < odd.size(); ++i) ASSERT_EQ(odd[i], i < 90 ? -12 : 0) << i;
}

TEST(Lifting53, RoundTripIsExact) {
  std::mt19937 rng(531);
  CLifting53 lifting;  // one instance for every size, as in the tile coders
  auto check = [&](int32_t w, int32_t h, int32_t lo, int32_t hi) {
    std::uniform_int_distribution<int32_t> dist(lo, hi);
    std::vector<int16_t> plane(size_t(w) * h);
    for (int16_t& v : plane) v = int16_t(dist(rng));
    std::vector<int16_t> work = plane;
    ASSERT_TRUE(lifting.Forward(work.data(), w, h, 5));
    ASSERT_TRUE(lifting.Inverse(work.data(), w, h, 5));
    ASSERT_EQ(work, plane) << w << " x " << h << " in " << lo << ".." << hi;
  };
  for (int32_t w = 1; w <= 40; ++w)
    for (int32_t h = 1; h <= 40; ++h) {
      check(w, h, 0, 255);     // 8-bit samples
      check(w, h, -255, 255);  // colour differences
    }
  const int32_t sizes[][2] = {{600, 600}, {511, 511}, {256, 256}, {257, 300}, {1, 600}, {600, 1}, {333, 77}};
  for (const auto& s : sizes) {
    check(s[0], s[1], 0, 255);
    check(s[0], s[1], -510, 510);
  }
  // Any 16-bit plane survives too, and every level count up to six.
  for (int32_t levels = 0; levels <= CLifting53::kMaxLevels; ++levels) {
    std::vector<int16_t> plane(97 * 61);
    for (int16_t& v : plane) v = int16_t(rng());
    std::vector<int16_t> work = plane;
    ASSERT_TRUE(lifting.Forward(work.data(), 97, 61, levels));
    ASSERT_TRUE(lifting.Inverse(work.data(), 97, 61, levels));
    ASSERT_EQ(work, plane) << levels;
  }
}

TEST(Lifting53, RefusesBadArguments) {
  CLifting53 lifting;
  int16_t one = 3;
  EXPECT_FALSE(lifting.Forward(&one, 1, 1, CLifting53::kMaxLevels + 1));
  EXPECT_FALSE(lifting.Forward(&one, -1, 1, 1));
  EXPECT_FALSE(lifting.Inverse(nullptr, 1, 1, 1));
  EXPECT_EQ(one, 3);
}

}  // namespace
}  // namespace korvanta
