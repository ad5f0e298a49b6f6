// Saturation of decoded samples to the byte range.
#ifndef KORVANTA_COMMON_CLAMP_H
#define KORVANTA_COMMON_CLAMP_H

#include <cstdint>

namespace korvanta {

inline uint8_t Clamp255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace korvanta

#endif
