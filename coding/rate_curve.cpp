// Thinning and lower convex hull of a tile plane's truncation points.
#include "coding/rate_curve.h"

namespace korvanta {

// Every point kept before the last is shorter than the complete coding and has more error, with
// distortion strictly falling. An empty input gives an empty curve.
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
  // Positive, since the first useful point is shorter than full. Lengths 0 to 100 with maxPoints 5
  // give a step of 25, which leaves room for three points between the ends.
  const double step = (double(full.length) - double(useful.front().length)) / double(maxPoints - 1);
  out.push_back(useful.front());
  for (size_t i = 1; i + 1 < useful.size(); ++i)
    if (double(useful[i].length) - double(out.back().length) >= step) out.push_back(useful[i]);
  out.push_back(full);
  return out;
}

namespace {

// b on or above the segment from a to c: no use on a lower hull.
bool Above(const RatePoint& a, const RatePoint& b, const RatePoint& c) {
  // Converted before subtracting, because unsigned lengths could wrap. With (length, distortion) a
  // (0, 100), b (10, 60), c (20, 0), cross is -1000 + 800 = -200: b is above the segment's 50.
  // Collinear points give 0 and go too.
  const double cross = (double(b.length) - double(a.length)) * (c.distortion - a.distortion) -
                       (b.distortion - a.distortion) * (double(c.length) - double(a.length));
  return cross <= 0;
}

}  // namespace

void HullBuilder::Push(const RatePoint& p) {
  while (points_.size() >= 2 && Above(points_[points_.size() - 2], points_.back(), p)) points_.pop_back();
  points_.push_back(p);
}

void HullBuilder::Add(const RatePoint& p) {
  if (!points_.empty() && p.distortion >= points_.back().distortion) return;
  if (!points_.empty() && p.length <= points_.back().length) points_.pop_back();  // as long, less error
  Push(p);
}

void HullBuilder::AddLast(const RatePoint& p) {
  // An end with more error than the point before it does not replace that point here.
  if (!points_.empty() && p.length <= points_.back().length && p.distortion <= points_.back().distortion)
    points_.pop_back();
  Push(p);
}

std::vector<uint32_t> HullIndices(const std::vector<RatePoint>& points) {
  std::vector<uint32_t> hull;
  for (uint32_t i = 0; i < points.size(); ++i) {
    const RatePoint& c = points[i];
    // Popping needs two indices, so the first point always stays.
    while (hull.size() >= 2) {
      if (!Above(points[hull[hull.size() - 2]], points[hull.back()], c)) break;
      hull.pop_back();
    }
    hull.push_back(i);
  }
  return hull;
}

}  // namespace korvanta
