// CTileDecoder::DecodeTile on a raw block. Input: rows - 1 and cols - 1 (2 bytes each), flags
// (1: decode into the block's own memory, 2: sizes up to 1024), then the block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "coding/tile_coder.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // rows and cols up to 64, or with flag 2 up to 1024: the drivers use up to 511, the decoder takes
  // any size.
  const uint32_t mask = (data[4] & 2) ? 0x3FF : 0x3F;
  const uint32_t rows = 1 + (kvfuzz::LE16(data) & mask);
  const uint32_t cols = 1 + (kvfuzz::LE16(data + 2) & mask);
  const bool inPlace = (data[4] & 1) != 0;
  const uint8_t* block = data + 5;
  const size_t length = size - 5;
  const size_t samples = size_t(rows) * cols;

  korvanta::CTileDecoder decoder;
  if (inPlace) {
    const size_t bytes = std::max(length, samples * sizeof(int16_t));
    std::unique_ptr<int16_t[]> buffer(new int16_t[(bytes + 1) / 2]);
    std::memcpy(buffer.get(), block, length);
    decoder.DecodeTile(reinterpret_cast<const uint8_t*>(buffer.get()), length, buffer.get(), rows, cols);
  } else {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    std::memcpy(copy.get(), block, length);
    std::unique_ptr<int16_t[]> output(new int16_t[samples]);
    decoder.DecodeTile(copy.get(), length, output.get(), rows, cols);
  }
  return 0;
}
