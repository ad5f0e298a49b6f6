// Rate-distortion curves of tile planes.
#ifndef KORVANTA_CODING_RATE_CURVE_H
#define KORVANTA_CODING_RATE_CURVE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/tile_coder.h"

namespace korvanta {

// Points given in increasing budget (so non-decreasing length), the last the complete coding ->
// those that lower the distortion, thinned to about maxPoints (at least 4) evenly over the lengths.
// The first and last are kept.
std::vector<RatePoint> ThinCurve(const std::vector<RatePoint>& points, size_t maxPoints);

// Indices of the points of such a curve that lie on its lower convex hull, the first and last included.
std::vector<uint32_t> HullIndices(const std::vector<RatePoint>& points);

}  // namespace korvanta

#endif
