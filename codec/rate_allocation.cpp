// Lagrangian choice of truncation points over all tile planes.
#include "codec/rate_allocation.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "coding/rate_curve.h"

namespace korvanta {

namespace {

// Bytes a block can have beyond its budget, bounded from two points of a curve: either point's
// excess, and what one more coefficient adds.
uint64_t Excess(const RatePoint& a, const RatePoint& b) {
  const int64_t ea = int64_t(a.length) - a.budget, eb = int64_t(b.length) - b.budget;
  return uint64_t(std::max<int64_t>(std::max(ea, eb), 0)) + 5;
}

// A budget between two points of a curve: its length bound and its distortion, interpolated.
RatePoint Between(const RatePoint& a, const RatePoint& b, int64_t budget) {
  const double f = double(budget - a.budget) / double(b.budget - a.budget);
  return RatePoint{budget, uint64_t(budget) + Excess(a, b), a.distortion + f * (b.distortion - a.distortion), b.entry};
}

// Budgets strictly between a and b exist to interpolate.
bool Interpolable(const RatePoint& a, const RatePoint& b) {
  return b.budget != kFullBudget && a.budget >= -1 && b.budget - a.budget > 1;
}

}  // namespace

RateAllocator::RateAllocator(const std::vector<PlaneCurve>& curves, size_t count) : curves_(curves) { Extend(count); }

// Within a hull the slopes fall, so this order takes each plane's segments in turn.
bool RateAllocator::Before(const Segment& a, const Segment& b) {
  if (a.slope != b.slope) return a.slope > b.slope;
  if (a.plane != b.plane) return a.plane < b.plane;
  return a.from < b.from;
}

// The segments of a plane's hull, appended to bySegment_.
RateAllocator::Span RateAllocator::TakeHull(size_t plane) {
  const uint32_t begin = uint32_t(bySegment_.size());
  const std::vector<RatePoint>& p = curves_[plane].points;
  const std::vector<uint32_t> hull = HullIndices(p);
  for (size_t j = 1; j < hull.size(); ++j) {
    const RatePoint& a = p[hull[j - 1]];
    const RatePoint& b = p[hull[j]];
    const double saved = curves_[plane].weight * (a.distortion - b.distortion);
    const double bytes = double(b.length) - double(a.length);
    bySegment_.push_back(Segment{saved / (bytes > 0 ? bytes : 1), uint32_t(plane), hull[j - 1], hull[j]});
  }
  return Span{begin, uint32_t(bySegment_.size())};
}

// Room for the segments of every plane, reckoned from the planesTaken so far with half as many again
// to spare. A measuring pass extends the allocator once a tile row: grown by doubling instead, both
// vectors would be copied into fresh storage time and again, at a page fault for every 4 KB.
void RateAllocator::Reserve(size_t planesTaken) {
  if (planesTaken == 0) return;
  const double expected = double(bySegment_.size()) / double(planesTaken) * double(curves_.size()) * 1.5;
  if (expected <= double(bySegment_.capacity()) || expected > double(order_.max_size())) return;
  try {
    bySegment_.reserve(size_t(expected));
    order_.reserve(size_t(expected));
  } catch (const std::exception&) {  // only a hint: the vectors grow as they need
  }
}

// The segments of bySegment_ from from on, sorted on their own, merged with the known ones of the order.
void RateAllocator::MergeFrom(size_t known, size_t from) {
  order_.insert(order_.end(), bySegment_.begin() + ptrdiff_t(from), bySegment_.end());
  std::sort(order_.begin() + ptrdiff_t(known), order_.end(), Before);
  std::inplace_merge(order_.begin(), order_.begin() + ptrdiff_t(known), order_.end(), Before);
}

void RateAllocator::Extend(size_t count) {
  const size_t first = count_, known = order_.size(), from = bySegment_.size();
  count_ = std::max(count_, std::min(count, curves_.size()));
  Reserve(first);
  for (size_t i = first; i < count_; ++i) spans_.push_back(TakeHull(i));
  MergeFrom(known, from);
}

// The changed planes' old segments leave the order and stay in bySegment_ unused: nothing is copied
// but what changed.
void RateAllocator::Retake(const std::vector<bool>& kept) {
  auto changed = [&](size_t plane) { return plane < kept.size() && !kept[plane]; };
  order_.erase(std::remove_if(order_.begin(), order_.end(), [&](const Segment& g) { return changed(g.plane); }),
               order_.end());
  const size_t known = order_.size(), from = bySegment_.size();
  for (size_t i = 0; i < count_; ++i)
    if (changed(i)) spans_[i] = TakeHull(i);
  MergeFrom(known, from);
}

void RateAllocator::Begin(Allocation* out, State& s, const std::vector<int64_t>& settled) const {
  out->length = 0;
  out->distortion = 0;
  out->slope = 0;
  out->atBound.clear();
  s.at.assign(count_, 0);
  s.chosen.assign(count_, RatePoint{kFullBudget, 0, 0});
  for (size_t i = 0; i < count_; ++i) {
    const PlaneCurve& c = curves_[i];
    if (c.points.empty()) continue;
    s.chosen[i] = c.points.front();
    if (i < settled.size() && settled[i] != kUnsettled) s.chosen[i].length = uint64_t(settled[i]);
    out->length += s.chosen[i].length;
    out->distortion += c.weight * c.points.front().distortion;
  }
}

void RateAllocator::Move(uint32_t plane, const RatePoint& to, Allocation* out, State& s) const {
  const RatePoint& from = s.chosen[plane];
  out->length = out->length - from.length + to.length;
  out->distortion += curves_[plane].weight * (to.distortion - from.distortion);
  s.chosen[plane] = to;
}

void RateAllocator::MoveTo(uint32_t plane, uint32_t point, Allocation* out, State& s) const {
  Move(plane, curves_[plane].points[point], out, s);
  s.at[plane] = point;
}

double RateAllocator::NextSlope(uint32_t plane, uint32_t at) const {
  for (uint32_t j = spans_[plane].begin; j < spans_[plane].end; ++j)
    if (bySegment_[j].to > at) return bySegment_[j].slope;
  return 0;
}

double RateAllocator::LastSlope(uint32_t plane, uint32_t at) const {
  for (uint32_t j = spans_[plane].begin; j < spans_[plane].end; ++j)
    if (bySegment_[j].to >= at) return bySegment_[j].slope;
  return 0;
}

void RateAllocator::End(const State& s, Allocation* out) const {
  out->budgets.assign(count_, kFullBudget);
  out->lengths.assign(count_, 0);
  out->entries.assign(count_, kScheduleLength - 1);
  out->nextSlopes.assign(count_, 0.0);
  out->lastSlopes.assign(count_, 0.0);
  out->complete = out->shortest = true;
  for (size_t i = 0; i < count_; ++i) {
    const std::vector<RatePoint>& p = curves_[i].points;
    if (p.empty()) continue;
    out->budgets[i] = s.chosen[i].budget;
    out->lengths[i] = s.chosen[i].length;
    out->entries[i] = s.chosen[i].entry;
    out->nextSlopes[i] = NextSlope(uint32_t(i), s.at[i]);
    out->lastSlopes[i] = LastSlope(uint32_t(i), s.at[i]);
    if (s.chosen[i].budget != kFullBudget) out->complete = false;
    if (s.chosen[i].budget != p.front().budget) out->shortest = false;
  }
}

void RateAllocator::AtBound(const State& s, std::vector<uint32_t>* planes) const {
  planes->clear();
  for (uint32_t i = 0; i < count_; ++i) {
    const std::vector<RatePoint>& p = curves_[i].points;
    if (!p.empty() && p.back().budget != kFullBudget && s.at[i] + 1 == p.size()) planes->push_back(i);
  }
}

bool RateAllocator::ForLength(uint64_t maxLength, Allocation* out, const std::vector<int64_t>& settled) const {
  State s;
  Begin(out, s, settled);
  if (out->length > maxLength) return false;
  std::vector<bool> blocked(count_, false);
  for (size_t i = 0; i < settled.size() && i < count_; ++i) blocked[i] = settled[i] != kUnsettled;
  for (const Segment& g : order_) {
    if (blocked[g.plane]) continue;
    const std::vector<RatePoint>& p = curves_[g.plane].points;
    // The whole segment when it fits, else the longest budget before its end that does; the plane's
    // later segments would skip this one.
    uint32_t point = g.to;
    while (point > g.from && out->length - p[g.from].length + p[point].length > maxLength) --point;
    if (point != g.from) MoveTo(g.plane, point, out, s);
    if (point == g.to) continue;
    blocked[g.plane] = true;
    const RatePoint& a = p[point];
    const RatePoint& b = p[point + 1];
    const uint64_t room = maxLength - (out->length - a.length);  // bytes this plane's block may take
    const uint64_t excess = Excess(a, b);
    if (Interpolable(a, b) && room > excess) {
      const int64_t budget = std::min<int64_t>(int64_t(room - excess), b.budget - 1);
      if (budget > a.budget) Move(g.plane, Between(a, b, budget), out, s);
    }
    if (out->slope == 0) {
      // The marginal segment: what the planes hold up to here is the plan proper, the rest fills.
      out->slope = g.slope;
      AtBound(s, &out->atBound);
    }
  }
  if (out->slope == 0) AtBound(s, &out->atBound);
  End(s, out);
  return true;
}

void RateAllocator::ForDistortion(double maxDistortion, Allocation* out) const {
  State s;
  Begin(out, s);
  for (const Segment& g : order_) {
    if (out->distortion <= maxDistortion) break;
    const PlaneCurve& c = curves_[g.plane];
    // The first point of the segment that reaches the goal, or its end; then the least budget
    // before that point that does, by interpolation.
    uint32_t point = g.from + 1;
    while (point < g.to &&
           out->distortion + c.weight * (c.points[point].distortion - c.points[g.from].distortion) > maxDistortion)
      ++point;
    const RatePoint& a = c.points[point - 1];
    const RatePoint& b = c.points[point];
    if (point - 1 != g.from) MoveTo(g.plane, point - 1, out, s);
    const double need = (out->distortion - maxDistortion) / c.weight;  // still to save on this plane
    if (Interpolable(a, b) && need < a.distortion - b.distortion) {
      const double f = need / (a.distortion - b.distortion);
      const int64_t budget = a.budget + int64_t(std::ceil(f * double(b.budget - a.budget)));
      if (budget < b.budget) {
        Move(g.plane, Between(a, b, budget), out, s);
        out->slope = g.slope;
        break;
      }
    }
    MoveTo(g.plane, point, out, s);
    out->slope = g.slope;
  }
  AtBound(s, &out->atBound);
  End(s, out);
}

}  // namespace korvanta
