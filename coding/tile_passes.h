// What the decoder's coding passes of one tile plane read and what they leave for its reconstruction.
#ifndef KORVANTA_CODING_TILE_PASSES_H
#define KORVANTA_CODING_TILE_PASSES_H

#include <cstddef>
#include <cstdint>

#include "coding/tile_tables.h"

namespace korvanta {

// The coded fields of a block (checked to lie inside it) and its stop point.
struct PassFields {
  const uint8_t* sign = nullptr;
  size_t signLength = 0;
  const uint8_t* significance = nullptr;
  size_t significanceLength = 0;
  const uint8_t* raw = nullptr;
  size_t rawLength = 0;
  uint32_t stopEntry = 0;         // schedule entries left at the stop entry, 0: none
  int32_t stopCoefficient = -1;   // last coefficient coded in the stop entry, -1: the whole entry
  uint8_t planes[kTileBands] = {};  // bit-planes of each band
};

// How often each band's coefficients were visited; the band of the stop entry was visited once more
// up to its stop coefficient (partialEnd), when that is not its end.
struct PassVisits {
  uint32_t visits[kTileBands] = {};
  int32_t partialBand = -1;
  size_t partialEnd = 0;
};

}  // namespace korvanta

#endif
