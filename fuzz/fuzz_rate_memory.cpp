// Rate control on a small raster in memory. A target that is not a positive number is refused; any
// other is met or reported unreachable. A stream that is made decodes, fits the target, and gives back
// an image whose squared error is the one reported; a PSNR reported unreachable is one that even the
// lossless setting misses.
//
// Input: width - 1 and height - 1 (2 bytes each), flags, a target (8 bytes), then the samples (repeated
// to fill the raster). Flags: 1 colour; 2 and 4 the target: a size in bytes, bits per pixel, a PSNR, or
// (both) the 8 bytes as a double of any value, given as bits per pixel, or as a PSNR with 8; 8 otherwise
// also two threads, which must give the same stream; 16 also a destination one byte short, or with a
// double a second target beside it; 32, 64 and 128 together: sizes up to 300 instead of 48; 32 and 64
// without 128: heights up to 1100 (several tile rows, whose budgets take in what the rows before left).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "korvanta/korvanta.h"
#include "korvanta/rate_control.h"

namespace {

enum Target { kBytes, kBitsPerPixel, kPsnr, kAnyDouble };

bool PositiveNumber(double v) { return std::isfinite(v) && v > 0; }

// Squared error summed over the samples.
uint64_t SquaredError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int64_t d = int64_t(a[i]) - int64_t(b[i]);
    sum += uint64_t(d * d);
  }
  return sum;
}

double Psnr(uint64_t error, size_t samples) {
  return error == 0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 * double(samples) / double(error));
}

// The stream decoded again.
std::vector<uint8_t> Decoded(const std::vector<uint8_t>& stream, uint32_t length, size_t rasterBytes) {
  std::vector<uint8_t> decoded(rasterBytes);
  KorvantaOptions options{};
  options.threads = 1;
  const int32_t ok =
      KorvantaDecompressImageMemoryEx(stream.data(), length, decoded.data(), uint32_t(decoded.size()), &options);
  KV_FUZZ_CHECK(ok == 1, "a rate-controlled stream decompresses");
  return decoded;
}

// PSNR of the lossless setting's stream.
double LosslessPsnr(const std::vector<uint8_t>& raster, int32_t height, int32_t width, int32_t bands) {
  std::vector<uint8_t> stream(size_t(KorvantaMemoryStreamBound(height, width, bands)));
  uint32_t length = 0;
  KorvantaOptions options{};
  options.threads = 1;
  KV_FUZZ_CHECK(KorvantaCompressImageMemoryEx(raster.data(), height, width, bands == 3 ? 24 : 8, bands, stream.data(),
                                              uint32_t(stream.size()), &length, 1.0f, 0, &options, nullptr) == 1,
                "lossless compression");
  return Psnr(SquaredError(Decoded(stream, length, raster.size()), raster), raster.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const uint8_t flags = data[4];
  const uint32_t sizes = flags & 0xE0;
  const uint32_t across = sizes == 0xE0 ? 300 : 48, down = sizes == 0xE0 ? 300 : sizes == 0x60 ? 1100 : 48;
  const int32_t width = int32_t(1 + kvfuzz::LE16(data) % across);
  const int32_t height = int32_t(1 + kvfuzz::LE16(data + 2) % down);
  const int32_t bands = (flags & 1) ? 3 : 1;
  const Target kind = Target((flags >> 1) & 3);
  const uint64_t parameter = uint64_t(kvfuzz::LE32(data + 5)) | uint64_t(kvfuzz::LE32(data + 9)) << 32;

  std::vector<uint8_t> raster(size_t(width) * size_t(height) * size_t(bands));
  const size_t sampleBytes = size - 13;
  for (size_t i = 0; i < raster.size(); ++i) raster[i] = sampleBytes ? data[13 + i % sampleBytes] : uint8_t(i * 7);

  KorvantaRateOptions options{};
  options.size = sizeof options;
  options.threads = 1;
  bool valid = true;
  switch (kind) {
    case kBytes:  // up to twice the raster and then some, so that some targets are too small
      options.targetBytes = 1 + parameter % (2 * raster.size() + 2000);
      break;
    case kBitsPerPixel:  // 0 to 16 in steps of 1/4096, and below that the tiniest positive values
      options.targetBitsPerPixel = (parameter & 0xFFFF) != 0 ? double(parameter & 0xFFFF) / 4096.0 : 1e-300;
      break;
    case kPsnr:  // 10 to 70 dB in steps of 0.1
      options.targetPsnr = 10.0 + double(parameter % 601) / 10.0;
      break;
    case kAnyDouble: {  // zero, negative, tiny, huge, infinite, NaN
      double v;
      std::memcpy(&v, &parameter, sizeof v);
      (flags & 8 ? options.targetPsnr : options.targetBitsPerPixel) = v;
      valid = PositiveNumber(v);
      if (flags & 16) {
        options.targetBytes = 5000;
        valid = false;
      }
      break;
    }
  }

  std::vector<uint8_t> stream(size_t(KorvantaMemoryStreamBound(height, width, bands)));
  uint32_t length = 0;
  KorvantaRateStats stats{};
  stats.size = sizeof stats;
  const KorvantaStatus status =
      KorvantaCompressImageMemoryRate(raster.data(), height, width, bands == 3 ? 24 : 8, bands, stream.data(),
                                      uint32_t(stream.size()), &length, &options, &stats);
  if (!valid) {
    KV_FUZZ_CHECK(status == KORVANTA_STATUS_INVALID_ARGUMENT, "a target that is not a positive number is refused");
    return 0;
  }
  KV_FUZZ_CHECK(status == KORVANTA_STATUS_OK || status == KORVANTA_STATUS_TARGET_UNREACHABLE,
                "a valid target is met or unreachable");
  const double pixels = double(width) * double(height);
  if (status == KORVANTA_STATUS_TARGET_UNREACHABLE) {
    // A PSNR is out of reach only where even the complete coding misses it.
    if (options.targetPsnr > 0)
      KV_FUZZ_CHECK(LosslessPsnr(raster, height, width, bands) < options.targetPsnr,
                    "a PSNR reported unreachable is missed by the lossless setting");
    return 0;
  }

  KV_FUZZ_CHECK(length <= stream.size() && length == stats.compress.compressedBytes, "stream length as reported");
  if (options.targetBytes != 0) KV_FUZZ_CHECK(length <= options.targetBytes, "a size target is kept");
  if (options.targetBitsPerPixel > 0)
    KV_FUZZ_CHECK(double(length) * 8.0 <= options.targetBitsPerPixel * pixels, "a bits-per-pixel target is kept");
  const uint64_t error = SquaredError(Decoded(stream, length, raster.size()), raster);
  KV_FUZZ_CHECK(stats.meanSquaredError == double(error) / double(raster.size()), "the reported error is exact");
  const double psnr = Psnr(error, raster.size());
  KV_FUZZ_CHECK(std::isinf(psnr) ? std::isinf(stats.psnr) : std::fabs(stats.psnr - psnr) <= 1e-9 * psnr,
                "the reported PSNR is the decoded image's");
  if (options.targetPsnr > 0) KV_FUZZ_CHECK(psnr >= options.targetPsnr, "a PSNR target is reached");

  if (kind != kAnyDouble && (flags & 8)) {
    KorvantaRateOptions two = options;
    two.threads = 2;
    std::vector<uint8_t> again(stream.size());
    uint32_t againLength = 0;
    KV_FUZZ_CHECK(
        KorvantaCompressImageMemoryRate(raster.data(), height, width, bands == 3 ? 24 : 8, bands, again.data(),
                                        uint32_t(again.size()), &againLength, &two, nullptr) == KORVANTA_STATUS_OK,
        "two threads without stats meet the target too");
    KV_FUZZ_CHECK(againLength == length && std::equal(stream.begin(), stream.begin() + length, again.begin()),
                  "the same stream for any thread count, with stats or without");
  }
  if (kind != kAnyDouble && (flags & 16) && length > 0) {
    uint32_t shortLength = 12345;
    KV_FUZZ_CHECK(KorvantaCompressImageMemoryRate(raster.data(), height, width, bands == 3 ? 24 : 8, bands,
                                                  stream.data(), length - 1, &shortLength, &options,
                                                  nullptr) == KORVANTA_STATUS_BUFFER_TOO_SMALL,
                  "a destination one byte short is refused");
  }
  return 0;
}
