// Compress a small raster in memory and decompress it again, in both value modes. The stream must
// fit the bound the library states, and the raster must come back exactly whenever the compressor
// reports every block exact (at the lossless setting that is whenever the tiles fit).
//
// Input: width - 1 and height - 1 (2 bytes each), flags, value (4 bytes), then the samples (repeated
// to fill the raster). Flags: 1 colour, 2 quality mode, 4 and 8 how the value is read, 16 also a
// destination one byte short, 32, 64 and 128 together sizes up to 600 instead of 64.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "korvanta/korvanta.h"

namespace {

// Raster bytes at most: grey images of two tiles fit, colour ones are a single tile.
constexpr uint32_t kMaxBytes = 1u << 17;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t flags = data[4];
  // Mostly single small tiles; flags 0xE0 allow several tiles with remainders (much slower).
  const uint32_t side = (flags & 0xE0) == 0xE0 ? 600 : 64;
  uint32_t width = 1 + kvfuzz::LE16(data) % side;
  uint32_t height = 1 + kvfuzz::LE16(data + 2) % side;
  const bool colour = flags & 1;
  const uint8_t valueMode = (flags & 2) ? 1 : 0;
  const uint32_t bands = colour ? 3 : 1;
  if (uint64_t(width) * height * bands > kMaxBytes) height = std::max<uint32_t>(1, kMaxBytes / (width * bands));
  float value;
  switch ((flags >> 2) & 3) {
    case 0:  // the lossless setting
      value = valueMode ? 10.0f : 1.0f;
      break;
    case 1:  // a small ratio or a quality level
      value = valueMode ? float(1 + data[5] % 10) : 1.0f + float(data[5]) / 16.0f;
      break;
    default: {  // any float at all: zero, negative, huge, infinite, NaN
      uint32_t bits = kvfuzz::LE32(data + 5);
      std::memcpy(&value, &bits, 4);
      break;
    }
  }
  const uint8_t* samples = data + 9;
  const size_t sampleBytes = size - 9;

  std::vector<uint8_t> raster(size_t(width) * height * bands);
  for (size_t i = 0; i < raster.size(); ++i) raster[i] = sampleBytes ? samples[i % sampleBytes] : uint8_t(i * 7);

  const uint64_t bound = KorvantaMemoryStreamBound(int32_t(height), int32_t(width), int32_t(bands));
  KV_FUZZ_CHECK(bound > 0 && bound < (uint64_t(1) << 32), "stream bound of a valid image");
  std::vector<uint8_t> stream(static_cast<size_t>(bound));
  KorvantaOptions options{};
  options.threads = 1;
  KorvantaCompressStats stats{};
  uint32_t length = 0;
  const uint8_t compressed = KorvantaCompressImageMemoryEx(raster.data(), int32_t(height), int32_t(width),
                                                           colour ? 24 : 8, int32_t(bands), stream.data(),
                                                           uint32_t(bound), &length, value, valueMode, &options,
                                                           &stats);
  KV_FUZZ_CHECK(compressed == 1, "compression into a destination of the stated bound succeeds");
  KV_FUZZ_CHECK(length <= bound && length == stats.compressedBytes, "stream length within the bound");

  // One byte less room than the stream needs is refused, and the length is left alone.
  if (flags & 0x10) {
    uint32_t shortLength = 12345;
    const uint8_t tooSmall = CompressImageMemory(raster.data(), int32_t(height), int32_t(width), colour ? 24 : 8,
                                                 int32_t(bands), stream.data(), length - 1, &shortLength, value,
                                                 valueMode);
    KV_FUZZ_CHECK(tooSmall == 0 && shortLength == 12345, "a destination one byte short is refused");
    KV_FUZZ_CHECK(KorvantaCompressImageMemoryEx(raster.data(), int32_t(height), int32_t(width), colour ? 24 : 8,
                                                int32_t(bands), stream.data(), uint32_t(bound), &length, value,
                                                valueMode, &options, nullptr) == 1,
                  "the stream is made again");
  }

  std::vector<uint8_t> decoded(raster.size());
  const int32_t decompressed =
      KorvantaDecompressImageMemoryEx(stream.data(), length, decoded.data(), uint32_t(decoded.size()), &options);
  KV_FUZZ_CHECK(decompressed == 1, "a stream the compressor made decompresses");
  // Blocks that all decode exactly give back the raster, at the lossless setting and at any other.
  if (stats.inexactBlocks == 0) KV_FUZZ_CHECK(decoded == raster, "round trip with every block exact");
  return 0;
}
