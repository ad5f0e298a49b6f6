// Images whose sizes overflow 32-bit products are refused from their headers, before any buffer is
// sized for them: no refused run asks for a large block (a failed allocation of a wrapped or
// oversized size would "refuse" them too, but only after trying).
#include <gtest/gtest.h>

#include "tests/alloc/counting_allocator.h"
#include "tests/regressions/oversize_inputs.h"

namespace {

// The largest buffer a refused run may ask for: the memory stream's directory copy of 65536 records.
constexpr size_t kLargestAllowed = size_t(8) << 20;

class OversizeAllocation : public testing::TestWithParam<kvregress::OversizeCase> {};

TEST_P(OversizeAllocation, RefusedBeforeAnyLargeBuffer) {
  kvtest::TempDir dir;
  size_t largest = 0;
  const kvregress::OversizeRun run = kvregress::RunOversize(GetParam(), dir, [&](bool starting) {
    if (starting) kvalloc::ResetLargest();
    else largest = kvalloc::Largest();
  });
  EXPECT_EQ(run.result, 0);
  EXPECT_LE(largest, kLargestAllowed);
}

INSTANTIATE_TEST_SUITE_P(Forms, OversizeAllocation, testing::ValuesIn(kvregress::OversizeCases()),
                         [](const testing::TestParamInfo<kvregress::OversizeCase>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
