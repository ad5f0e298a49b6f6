// Lagrangian choice of truncation points over all tile planes.
#include "codec/rate_allocation.h"

#include <algorithm>

#include "coding/rate_curve.h"

namespace korvanta {

RateAllocator::RateAllocator(const std::vector<PlaneCurve>& curves) : curves_(curves) {
  for (uint32_t i = 0; i < curves.size(); ++i) {
    const std::vector<RatePoint>& p = curves[i].points;
    const std::vector<uint32_t> hull = HullIndices(p);
    for (size_t j = 1; j < hull.size(); ++j) {
      const RatePoint& a = p[hull[j - 1]];
      const RatePoint& b = p[hull[j]];
      const double saved = curves[i].weight * (a.distortion - b.distortion);
      const double bytes = double(b.length) - double(a.length);
      order_.push_back(Segment{saved / (bytes > 0 ? bytes : 1), i, hull[j - 1], hull[j]});
    }
  }
  // Within a hull the slopes fall, so this order takes each plane's segments in turn.
  std::sort(order_.begin(), order_.end(), [](const Segment& a, const Segment& b) {
    if (a.slope != b.slope) return a.slope > b.slope;
    if (a.plane != b.plane) return a.plane < b.plane;
    return a.from < b.from;
  });
}

void RateAllocator::Begin(Allocation* out, std::vector<uint32_t>& at) const {
  out->length = 0;
  out->distortion = 0;
  at.assign(curves_.size(), 0);
  for (const PlaneCurve& c : curves_) {
    if (c.points.empty()) continue;
    out->length += c.points.front().length;
    out->distortion += c.weight * c.points.front().distortion;
  }
}

void RateAllocator::Move(uint32_t plane, uint32_t point, Allocation* out, std::vector<uint32_t>& at) const {
  const PlaneCurve& c = curves_[plane];
  const RatePoint& from = c.points[at[plane]];
  const RatePoint& to = c.points[point];
  out->length = out->length - from.length + to.length;
  out->distortion += c.weight * (to.distortion - from.distortion);
  at[plane] = point;
}

void RateAllocator::End(const std::vector<uint32_t>& at, Allocation* out) const {
  out->budgets.assign(curves_.size(), kFullBudget);
  out->complete = out->shortest = true;
  for (size_t i = 0; i < curves_.size(); ++i) {
    const std::vector<RatePoint>& p = curves_[i].points;
    if (p.empty()) continue;
    out->budgets[i] = p[at[i]].budget;
    if (at[i] + 1 != p.size()) out->complete = false;
    if (at[i] != 0) out->shortest = false;
  }
}

bool RateAllocator::ForLength(uint64_t maxLength, Allocation* out) const {
  std::vector<uint32_t> at;
  Begin(out, at);
  if (out->length > maxLength) return false;
  std::vector<bool> blocked(curves_.size(), false);
  for (const Segment& s : order_) {
    if (blocked[s.plane]) continue;
    const std::vector<RatePoint>& p = curves_[s.plane].points;
    // The whole segment when it fits, else the longest point before its end that does; the plane's
    // later segments would skip this one.
    uint32_t point = s.to;
    while (point > s.from && out->length - p[s.from].length + p[point].length > maxLength) --point;
    if (point != s.to) blocked[s.plane] = true;
    if (point != s.from) Move(s.plane, point, out, at);
  }
  End(at, out);
  return true;
}

void RateAllocator::ForDistortion(double maxDistortion, Allocation* out) const {
  std::vector<uint32_t> at;
  Begin(out, at);
  for (const Segment& s : order_) {
    if (out->distortion <= maxDistortion) break;
    const PlaneCurve& c = curves_[s.plane];
    // The first point of the segment that reaches the goal, or its end.
    uint32_t point = s.from + 1;
    while (point < s.to &&
           out->distortion + c.weight * (c.points[point].distortion - c.points[s.from].distortion) > maxDistortion)
      ++point;
    Move(s.plane, point, out, at);
  }
  End(at, out);
}

}  // namespace korvanta
