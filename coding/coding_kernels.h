// Kernels per instruction set behind one table chosen at run time: the detail decoding of the tile
// decoder, the inverse colour transform and the steps of the wavelet. Every set gives the same output;
// tests run each set available on the machine by passing it explicitly.
#ifndef KORVANTA_CODING_CODING_KERNELS_H
#define KORVANTA_CODING_CODING_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "coding/kernel_list.h"
#include "coding/lifting_steps.h"
#include "coding/tile_passes.h"

namespace korvanta {

struct TileGeometry;

struct CodingKernels {
  const char* name;
  // Decodes the passes of a plane into its detail values and flags (both zeroed, flags with their
  // margins), then reconstructs the values: bits not decoded set to the middle of their range, signs.
  void (*decodeDetails)(const TileGeometry& g, const PassFields& fields, uint16_t* values, uint8_t* flags);
  // Three planes of count samples (Y, then the two differences) -> count interleaved pixels.
  void (*colourInverse)(const int16_t* planes, size_t count, uint8_t* pixels);
  // And the other way.
  void (*colourForward)(const uint8_t* pixels, size_t count, int16_t* planes);
  // A grey plane of count samples -> count pixels, clamped to 0..255.
  void (*clampSamples)(const int16_t* samples, size_t count, uint8_t* pixels);
  // The 5/3 wavelet's steps, both ways.
  LiftingSteps lifting;
};

// Samples from..count of clampSamples, one at a time: every set's remainder.
inline void ClampSamplesScalar(const int16_t* samples, size_t count, size_t from, uint8_t* pixels) {
  for (size_t i = from; i < count; ++i) {
    const int32_t v = samples[i];
    pixels[i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

// Plain C++ without inline assembly (the wavelet's steps use SSE2 where the build targets it): built and
// runnable everywhere.
const CodingKernels& PortableKernels();
// The sets this machine runs.
constexpr size_t kMaxKernelSets = 3;
using KernelSetList = KernelList<CodingKernels, kMaxKernelSets>;
KernelSetList AvailableKernels();
// The best set for this machine, chosen once.
const CodingKernels& BestKernels();

}  // namespace korvanta

#endif
