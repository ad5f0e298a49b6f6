// Choice of one truncation point per tile plane for a total length or a total distortion.
#ifndef KORVANTA_CODEC_RATE_ALLOCATION_H
#define KORVANTA_CODEC_RATE_ALLOCATION_H

#include <cstdint>
#include <vector>

#include "coding/tile_coder.h"

namespace korvanta {

struct PlaneCurve {
  std::vector<RatePoint> points;  // falling distortion, increasing length; the last the complete coding
  double weight = 1;              // squared error of the image per squared error of the plane
};

struct Allocation {
  std::vector<int64_t> budgets;  // per plane
  uint64_t length = 0;           // sum of the chosen lengths
  double distortion = 0;         // sum of the chosen weighted distortions
  bool complete = false;         // every plane at its last point
  bool shortest = false;         // every plane at its first point
};

// Segments of the curves' lower convex hulls in decreasing distortion saved per byte (the Lagrangian
// order); the points between hull points serve the last step towards a target.
class RateAllocator {
 public:
  explicit RateAllocator(const std::vector<PlaneCurve>& curves);
  // The least distortion whose length is at most maxLength; false when even the shortest points exceed it.
  bool ForLength(uint64_t maxLength, Allocation* out) const;
  // The shortest coding whose distortion is at most maxDistortion (the complete coding when none is).
  void ForDistortion(double maxDistortion, Allocation* out) const;

 private:
  struct Segment {
    double slope;
    uint32_t plane;
    uint32_t from, to;  // point indices
  };
  void Begin(Allocation* out, std::vector<uint32_t>& at) const;
  void Move(uint32_t plane, uint32_t point, Allocation* out, std::vector<uint32_t>& at) const;
  void End(const std::vector<uint32_t>& at, Allocation* out) const;
  const std::vector<PlaneCurve>& curves_;
  std::vector<Segment> order_;
};

}  // namespace korvanta

#endif
