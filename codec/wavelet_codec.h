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

// Each returns true on success. options.targetError (may be null) receives the target's error for
// the file forms.
bool CompressFile(const KorvantaOptions& options, const char* sourcePath, const char* targetPath, int32_t kind,
                  const CodingTarget& target, KorvantaCompressStats* stats);
bool DecompressFile(const KorvantaOptions& options, const char* sourcePath, const char* targetPath);
bool CompressMemory(const KorvantaOptions& options, const uint8_t* src, int32_t height, int32_t width,
                    int32_t bitsPerPixel, int32_t bands, uint8_t* dest, uint32_t destCapacity, uint32_t* length,
                    const CodingTarget& target, KorvantaCompressStats* stats);
bool DecompressMemory(const KorvantaOptions& options, const uint8_t* src, uint32_t srcLength, uint8_t* dest,
                      uint32_t destCapacity);

// Rate control: every tile plane's budget chosen for one target (exactly one set).
struct RateRequest {
  uint64_t bytes = 0;
  double bitsPerPixel = 0;
  double psnr = 0;
};
struct RateResult {
  double meanSquaredError = 0;
  double psnr = 0;
  uint32_t codingPasses = 0;
  KorvantaCompressStats stats{};
};
KorvantaStatus CompressFileRate(const KorvantaOptions& options, const char* sourcePath, const char* targetPath,
                                int32_t kind, const RateRequest& request, RateResult* result);
KorvantaStatus CompressMemoryRate(const KorvantaOptions& options, const uint8_t* src, int32_t height, int32_t width,
                                  int32_t bitsPerPixel, int32_t bands, uint8_t* dest, uint32_t destCapacity,
                                  uint32_t* length, const RateRequest& request, RateResult* result);

}  // namespace korvanta

#endif
