// Rate control's choice of coefficient values: at the last plane a band is coded to, significances that
// cost more bytes than the error they save is worth are dropped, and ones that are worth it are added.
#ifndef KORVANTA_CODING_COEFFICIENT_CHOICE_H
#define KORVANTA_CODING_COEFFICIENT_CHOICE_H

#include <cstddef>
#include <cstdint>

#include "coding/plane_rebuild.h"

namespace korvanta {

// One band at the last plane its coding reaches.
struct BandAtPlane {
  uint16_t* words;  // sign-magnitude words of the band, rows packed
  uint32_t width;   // at least 2
  size_t size;
  uint32_t planes;  // the band's plane count
  uint32_t plane;   // the last plane coded, at most 8
  double gain;      // squared error of the plane per squared error of a coefficient
};

// Estimated bits of each significance decision at the band's plane, by value and neighbourhood
// context, from how often each comes up in the band's pass. codes (band.size bytes) receives each
// word's decision code: its context, 16 for a 1, 32 for a word significant before the plane.
struct SignificanceCosts {
  double bits[2][16];
};
SignificanceCosts EstimateCosts(const BandAtPlane& band, uint8_t* codes);

// Among the words of band not significant before its plane, in coding order, each seeing the choices
// before it: one significant at the plane is set to zero where the squared error it saves is less than
// freedSlope times the bytes it costs (its decision, its sign, and the dearer decisions of the
// neighbours after it whose context it changes); one of a magnitude more than halfway to what a word
// significant at the plane rebuilds to is raised to the plane's bit where what it would save is more
// than spentSlope times what it would cost. codes: room for band.size bytes. Returns how many words
// changed.
size_t ChooseSignificances(const BandAtPlane& band, double freedSlope, double spentSlope, uint8_t* codes);

}  // namespace korvanta

#endif
