// The colour transform of one run of samples, both ways, written once and compiled per kernel set.
#ifndef KORVANTA_CODING_COLOUR_KERNELS_H
#define KORVANTA_CODING_COLOUR_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "coding/compiler_hints.h"

namespace korvanta {

inline uint8_t ClampToByte(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Samples from..count of the three planes -> interleaved pixels, clamped to 0..255.
KV_ALWAYS_INLINE void ColourInverseScalar(const int16_t* planes, size_t count, size_t from, uint8_t* pixels) {
  const int16_t* p0 = planes;
  const int16_t* p1 = planes + count;
  const int16_t* p2 = planes + 2 * count;
  for (size_t i = from; i < count; ++i) {
    const int32_t y = p0[i], d1 = p1[i], d2 = p2[i];
    const int32_t c1 = y - ((d1 + d2 + 2) >> 2);
    const int32_t c2 = d1 + c1;
    const int32_t c0 = d2 + c1;
    pixels[3 * i] = ClampToByte(c0);
    pixels[3 * i + 1] = ClampToByte(c1);
    pixels[3 * i + 2] = ClampToByte(c2);
  }
}

// Pixels from..count (interleaved) -> the three planes: Y = (c0 + 2 c1 + c2 + 2) / 4 (floor), then
// c2 - c1 and c0 - c1.
KV_ALWAYS_INLINE void ColourForwardScalar(const uint8_t* pixels, size_t count, size_t from, int16_t* planes) {
  int16_t* p0 = planes;
  int16_t* p1 = planes + count;
  int16_t* p2 = planes + 2 * count;
  for (size_t i = from; i < count; ++i) {
    const int32_t c0 = pixels[3 * i], c1 = pixels[3 * i + 1], c2 = pixels[3 * i + 2];
    p0[i] = int16_t((c0 + 2 * c1 + c2 + 2) >> 2);
    p1[i] = int16_t(c2 - c1);
    p2[i] = int16_t(c0 - c1);
  }
}

}  // namespace korvanta

#endif
