// Large buffers: writable storage of the size asked for, aligned for huge pages where it is big.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/large_buffer.h"

namespace {

TEST(LargeBuffer, GivesWritableStorageOfTheSizeAskedFor) {
  const size_t sizes[] = {0, 1, 4095, size_t(1) << 20, (size_t(3) << 20) + 17, size_t(6) << 20};
  korvanta::LargeBuffer buffer;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(buffer.Allocate(size));
    EXPECT_EQ(buffer.size(), size);
    if (size == 0) continue;
    ASSERT_NE(buffer.data(), nullptr);
    std::memset(buffer.data(), 0xA5, size);  // the sanitizers see any byte past the end
    EXPECT_EQ(buffer.data()[size - 1], 0xA5);
#if defined(__linux__)
    if (size >= (size_t(1) << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % (size_t(2) << 20), 0u);
    }
#endif
  }
}

}  // namespace
