// Inverse colour transform of one run of samples, written once and compiled per kernel set.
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

}  // namespace korvanta

#endif
