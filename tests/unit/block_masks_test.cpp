// Block masks: the run starts the tile encoder takes from its decision masks, and the flags it sets.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coding/block_masks.h"

namespace korvanta {
namespace {

// One position at a time: a marked position whose next present position is marked too.
uint64_t FollowedByMarkedOneByOne(uint64_t present, uint64_t marked) {
  uint64_t out = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    if (!((marked >> i) & 1u)) continue;
    uint32_t j = i + 1;
    while (j < 64 && !((present >> j) & 1u)) ++j;
    if (j < 64 && ((marked >> j) & 1u)) out |= 1ull << i;
  }
  return out;
}

TEST(BlockMasks, FollowedByMarked) {
  struct Case {
    uint64_t present, marked, expected;
  };
  // Neighbours, marked ones apart with absent positions between (up to the whole block), an unmarked
  // present position between, and the last position, which nothing follows.
  const Case cases[] = {
      {0b0111, 0b0011, 0b0001},
      {0b0111, 0b0111, 0b0011},
      {0b1001, 0b1001, 0b0001},
      {0b1101, 0b1001, 0},
      {1ull | 1ull << 63, 1ull | 1ull << 63, 1},
      {3ull << 62, 3ull << 62, 1ull << 62},
      {~0ull, ~0ull, ~0ull >> 1},
      {~0ull, 0x5555555555555555ull, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FollowedByMarked(c.present, c.marked), c.expected) << std::hex << c.present << " " << c.marked;
    EXPECT_EQ(FollowedByMarkedOneByOne(c.present, c.marked), c.expected);
  }
  std::mt19937_64 rng(5);
  for (int32_t i = 0; i < 20000; ++i) {
    uint64_t present = rng(), marked = rng();
    for (int32_t thin = i % 3; thin > 0; --thin) present &= rng();
    for (int32_t thin = i % 4; thin > 0; --thin) marked &= rng();
    marked &= present;
    ASSERT_EQ(FollowedByMarked(present, marked), FollowedByMarkedOneByOne(present, marked)) << i;
  }
}

TEST(BlockMasks, SetBlockBytesSetsWhatSetBytesSets) {
  // Flags of 0 and 1 with guard bytes either side: whole blocks and the short last block of a band,
  // masks empty, full and random; nothing outside the block may change.
  std::mt19937_64 rng(9);
  for (int32_t i = 0; i < 4000; ++i) {
    const uint32_t n = i % 4 == 0 ? 1 + uint32_t(rng() % 64) : kBlock;
    const uint64_t m = (i % 50 == 0 ? ~0ull : i % 50 == 1 ? 0 : rng() & rng()) & FirstBits(n);
    std::vector<uint8_t> flags(64 + 32);
    for (uint8_t& b : flags) b = uint8_t(rng() & 1u);
    std::vector<uint8_t> expected = flags;
    SetBytes(expected.data() + 16, m);
    SetBlockBytes(flags.data() + 16, m, n);
    ASSERT_EQ(flags, expected) << i;
  }
}

}  // namespace
}  // namespace korvanta
