// The codec's runs: one compression or decompression each, with its inputs and outputs as parameters.
#ifndef KORVANTA_CODEC_WAVELET_CODEC_H
#define KORVANTA_CODEC_WAVELET_CODEC_H

#include <cstdint>

#include "imagefile/image_file.h"
#include "korvanta/korvanta.h"
#include "korvanta/status.h"

namespace korvanta {

// The lossless rule: ratio exactly 1.0 or quality exactly 10.0, compared as 32-bit floats.
bool IsLossy(float value, uint8_t valueMode);

// What coding aims at: a compression ratio (valueMode 0) or a quality (valueMode 1).
struct CodingTarget {
  float value = 1.0f;
  uint8_t valueMode = 0;

  bool lossy() const { return IsLossy(value, valueMode); }
  // The value colour component `component` is coded with (grey planes use value itself).
  float ComponentValue(uint32_t component) const;
};

// A run's settings, whichever entry point's options they came from.
struct RunOptions {
  uint32_t threads = 1;  // as in KorvantaOptions
  KorvantaProgressFn progress = nullptr;
  void* progressUser = nullptr;
  MessageSink messages;
  int32_t* targetError = nullptr;  // may be null; file forms: 0 or the target's errno
};

// Each returns the status of the run's first failure, or KORVANTA_STATUS_OK.
KorvantaStatus CompressFile(const RunOptions& options, const char* sourcePath, const char* targetPath, int32_t kind,
                            const CodingTarget& target, KorvantaCompressStats* stats);
KorvantaStatus DecompressFile(const RunOptions& options, const char* sourcePath, const char* targetPath);
KorvantaStatus CompressMemory(const RunOptions& options, const uint8_t* src, int32_t height, int32_t width,
                              int32_t bitsPerPixel, int32_t bands, uint8_t* dest, uint32_t destCapacity,
                              uint32_t* length, const CodingTarget& target, KorvantaCompressStats* stats);
KorvantaStatus DecompressMemory(const RunOptions& options, const uint8_t* src, uint32_t srcLength, uint8_t* dest,
                                uint32_t destCapacity);

// Rate control: every tile plane's budget chosen for one target (exactly one set).
struct RateRequest {
  uint64_t bytes = 0;
  double bitsPerPixel = 0;
  double psnr = 0;
  bool reportPsnr = true;  // false: a size target leaves out the exact error of what it codes
};
struct RateResult {
  double meanSquaredError = 0;
  double psnr = 0;
  uint32_t codingPasses = 0;
  KorvantaCompressStats stats{};
};
KorvantaStatus CompressFileRate(const RunOptions& options, const char* sourcePath, const char* targetPath, int32_t kind,
                                const RateRequest& request, RateResult* result);
KorvantaStatus CompressMemoryRate(const RunOptions& options, const uint8_t* src, int32_t height, int32_t width,
                                  int32_t bitsPerPixel, int32_t bands, uint8_t* dest, uint32_t destCapacity,
                                  uint32_t* length, const RateRequest& request, RateResult* result);

}  // namespace korvanta

#endif
