// Thinning and lower convex hull of a tile plane's truncation points.
#include "coding/rate_curve.h"

namespace korvanta {

std::vector<RatePoint> ThinCurve(const std::vector<RatePoint>& points, size_t maxPoints) {
  std::vector<RatePoint> out;
  if (points.empty()) return out;
  if (maxPoints < 4) maxPoints = 4;
  const RatePoint& full = points.back();
  std::vector<RatePoint> useful;
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const RatePoint& p = points[i];
    if (p.length >= full.length || p.distortion <= full.distortion) continue;
    if (!useful.empty() && (useful.back().distortion <= p.distortion)) continue;
    if (!useful.empty() && useful.back().length == p.length) useful.pop_back();  // same length, less error
    useful.push_back(p);
  }
  useful.push_back(full);
  if (useful.size() <= maxPoints) return useful;
  const double step = (double(full.length) - double(useful.front().length)) / double(maxPoints - 1);
  out.push_back(useful.front());
  for (size_t i = 1; i + 1 < useful.size(); ++i)
    if (double(useful[i].length) - double(out.back().length) >= step) out.push_back(useful[i]);
  out.push_back(full);
  return out;
}

std::vector<uint32_t> HullIndices(const std::vector<RatePoint>& points) {
  std::vector<uint32_t> hull;
  for (uint32_t i = 0; i < points.size(); ++i) {
    const RatePoint& c = points[i];
    while (hull.size() >= 2) {
      const RatePoint& a = points[hull[hull.size() - 2]];
      const RatePoint& b = points[hull.back()];
      // b on or above the segment from a to c is no use.
      const double cross = (double(b.length) - double(a.length)) * (c.distortion - a.distortion) -
                           (b.distortion - a.distortion) * (double(c.length) - double(a.length));
      if (cross > 0) break;
      hull.pop_back();
    }
    hull.push_back(i);
  }
  return hull;
}

}  // namespace korvanta
