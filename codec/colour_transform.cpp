/*
 * Converts pixels to and from three planes through the coding kernels, and derives the values of
 * lossy colour coding, where component 0 is scaled unlike 1 and 2.
 */
#include "codec/colour_transform.h"

#include <cmath>
#include <cstring>

#include "coding/coding_kernels.h"

namespace korvanta {

void ColourForward(int16_t* planes, uint32_t rows, uint32_t cols, const uint8_t* pixels) {
  BestKernels().colourForward(pixels, size_t(rows) * cols, planes);
}

void ColourInverseTo(const int16_t* planes, uint32_t rows, uint32_t cols, uint8_t* pixels) {
  ColourInverseTo(planes, rows, cols, pixels, BestKernels());
}

void ColourInverseTo(const int16_t* planes, uint32_t rows, uint32_t cols, uint8_t* pixels,
                     const CodingKernels& kernels) {
  kernels.colourInverse(planes, size_t(rows) * cols, pixels);
}

void ColourInverse(int16_t* buffer, uint32_t rows, uint32_t cols, uint8_t* scratch) {
  // Goes through scratch because buffer still holds the planes being read.
  ColourInverseTo(buffer, rows, cols, scratch);
  std::memcpy(buffer, scratch, size_t(rows) * cols * 3);
}

int32_t TruncateToInt32(double v) {
  // Negated so that NaN, which fails both comparisons, also gives INT32_MIN.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return int32_t(v);
}

float ScaleRatio(float value, int component) {
  if (component == 0) return float(double(value) * 0.39999999999999997);
  if (component == 1 || component == 2) return float(double(value) * 4.0);
  return value;
}

float ScaleQuality(float quality, int component) {
  const uint32_t q = uint32_t(TruncateToInt32(quality));
  int32_t r;
  if (component == 0) {
    // Quality 75 gives 600 / 10 + 2 = 62 here, and 75 / 2 + 1 = 38 for components 1 and 2.
    r = int32_t(uint32_t(int32_t(q * 8u) / 10) + 2u);
  } else if (component == 1 || component == 2) {
    r = int32_t(uint32_t(int32_t(q) / 2) + 1u);
  } else {
    r = int32_t(q);
  }
  return float(r);
}

}  // namespace korvanta
