// Choice of one truncation point per tile plane for a total length or a total distortion.
#ifndef KORVANTA_CODEC_RATE_ALLOCATION_H
#define KORVANTA_CODEC_RATE_ALLOCATION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/tile_coder.h"
#include "coding/tile_tables.h"

namespace korvanta {

struct PlaneCurve {
  std::vector<RatePoint> points;  // falling distortion, increasing length; the last the complete coding
  double weight = 1;              // squared error of the image per squared error of the plane
};

struct Allocation {
  std::vector<int64_t> budgets;   // per plane
  std::vector<uint64_t> lengths;  // per plane: the most its block can take with that budget
  std::vector<int32_t> entries;   // per plane: the schedule entry its coding stops within, or before
  // Per plane: what a byte more would save there, on the hull segment its budget lies on or ends
  // (weighted; 0 at the complete coding).
  std::vector<double> nextSlopes;
  // Per plane: what its last bytes saved, per byte, on the hull segment its budget lies on or ends
  // (weighted; the next segment's at the shortest coding).
  std::vector<double> lastSlopes;
  uint64_t length = 0;    // sum of the chosen lengths
  double distortion = 0;  // sum of the chosen weighted distortions
  bool complete = false;  // every plane at its last point
  bool shortest = false;  // every plane at its first point
  // Planes at the end of a curve that stops short of the complete coding (in a plan for a length,
  // when the marginal segment is met).
  std::vector<uint32_t> atBound;
  double slope = 0;  // distortion saved per byte by the last segment taken
};

// Segments of the curves' lower convex hulls in decreasing distortion saved per byte (the Lagrangian
// order); budgets between hull points, interpolated, serve the last step towards a target.
class RateAllocator {
 public:
  // The first count curves (all by default).
  explicit RateAllocator(const std::vector<PlaneCurve>& curves, size_t count = SIZE_MAX);
  // Takes in the curves up to count as well; those taken before must not have changed.
  void Extend(size_t count);
  // Takes in afresh the curves of the planes not marked kept (measured again since).
  void Retake(const std::vector<bool>& kept);
  // The least distortion whose length is at most maxLength; false when even the shortest points exceed it.
  // With settled, the planes whose entry is not kUnsettled keep that length (their blocks are coded);
  // their budgets and slopes in out mean nothing.
  static constexpr int64_t kUnsettled = -1;
  bool ForLength(uint64_t maxLength, Allocation* out, const std::vector<int64_t>& settled = {}) const;
  // The shortest coding whose distortion is at most maxDistortion (the complete coding when none is).
  void ForDistortion(double maxDistortion, Allocation* out) const;

 private:
  struct Segment {
    double slope;
    uint32_t plane;
    uint32_t from, to;  // point indices
  };
  struct Span {
    uint32_t begin, end;  // a plane's segments in bySegment_
  };
  static bool Before(const Segment& a, const Segment& b);
  Span TakeHull(size_t plane);
  void Reserve(size_t planesTaken);
  void MergeFrom(size_t known, size_t from);
  // Per plane: the last curve point reached, and the point chosen (that one, or a budget between it
  // and the next).
  struct State {
    std::vector<uint32_t> at;
    std::vector<RatePoint> chosen;
  };
  void Begin(Allocation* out, State& s, const std::vector<int64_t>& settled = {}) const;
  void Move(uint32_t plane, const RatePoint& to, Allocation* out, State& s) const;
  void MoveTo(uint32_t plane, uint32_t point, Allocation* out, State& s) const;
  void End(const State& s, Allocation* out) const;
  void AtBound(const State& s, std::vector<uint32_t>* planes) const;
  double NextSlope(uint32_t plane, uint32_t at) const;
  double LastSlope(uint32_t plane, uint32_t at) const;
  const std::vector<PlaneCurve>& curves_;
  size_t count_ = 0;
  std::vector<Segment> order_;
  std::vector<Span> spans_;  // per plane
  // Each plane's segments in order along its hull, where its span says; a plane taken in again leaves
  // its old ones unused.
  std::vector<Segment> bySegment_;
};

}  // namespace korvanta

#endif
