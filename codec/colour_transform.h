// Reversible integer colour transform and the per-component values of lossy colour coding.
#ifndef KORVANTA_CODEC_COLOUR_TRANSFORM_H
#define KORVANTA_CODEC_COLOUR_TRANSFORM_H

#include <cstdint>

namespace korvanta {

struct CodingKernels;

// rows x cols interleaved pixels -> three planes of rows x cols samples, one after the other.
void ColourForward(int16_t* planes, uint32_t rows, uint32_t cols, const uint8_t* pixels);
// Three planes in buffer -> rows x cols interleaved pixels in the first 3 x rows x cols bytes of buffer.
// scratch holds 3 x rows x cols bytes.
void ColourInverse(int16_t* buffer, uint32_t rows, uint32_t cols, uint8_t* scratch);
// Planes -> pixels into a separate destination, with the best kernels for this machine or a given set.
void ColourInverseTo(const int16_t* planes, uint32_t rows, uint32_t cols, uint8_t* pixels);
void ColourInverseTo(const int16_t* planes, uint32_t rows, uint32_t cols, uint8_t* pixels,
                     const CodingKernels& kernels);

float ScaleRatio(float value, int component);
float ScaleQuality(float quality, int component);

// Float to 32-bit integer by truncation, as the target's x86 conversion does: NaN, infinities and
// values outside the 32-bit range give INT32_MIN.
int32_t TruncateToInt32(double v);

}  // namespace korvanta

#endif
