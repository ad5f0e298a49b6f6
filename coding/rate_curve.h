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

// Lower convex hull of truncation points that come in increasing length, built as they come.
class HullBuilder {
 public:
  void Clear() { points_.clear(); }
  // A point that does not lower the distortion is dropped.
  void Add(const RatePoint& p);
  // The end of the curve (the complete coding), kept whatever its distortion.
  void AddLast(const RatePoint& p);
  const std::vector<RatePoint>& points() const { return points_; }

 private:
  void Push(const RatePoint& p);
  std::vector<RatePoint> points_;
};

}  // namespace korvanta

#endif
