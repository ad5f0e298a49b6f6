// What a decoder rebuilds of a band's magnitudes after a given plane.
#ifndef KORVANTA_CODING_PLANE_REBUILD_H
#define KORVANTA_CODING_PLANE_REBUILD_H

#include <cstdint>

#include "coding/tile_tables.h"

namespace korvanta {

// What the decoder rebuilds of the magnitudes of a band with P planes whose last visited plane is q
// (9 right after phase 1): the bits known so far, and ones below them as the visit counter says, once
// any bit is known. A pass changes the error only where it codes a significant bit or a refinement.
struct PlaneRebuild {
  uint32_t known, fill;
  PlaneRebuild(uint32_t planes, uint32_t q) {
    const uint32_t top = planes >= uint32_t(kPhaseOnePlanes) ? 1u << (planes - 1) : 0;
    known = ~((1u << q) - 1) & (0x1FFu | top) & 0x7FFFu;
    const int32_t counter = planes >= uint32_t(kPhaseOnePlanes) ? int32_t(planes + q) - 11 : int32_t(q) - 1;
    fill = counter >= 1 ? (1u << counter) - 1 : 0;
  }
  // Without branches, so that loops over it vectorise; |error| < 2^15.
  int32_t Error(int32_t m) const {
    const int32_t k = m & int32_t(known);
    return m - (k | (int32_t(fill) & -int32_t(k != 0)));
  }
};

}  // namespace korvanta

#endif
