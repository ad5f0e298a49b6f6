// Rate control: a measuring pass gathers every tile plane's curve, the allocator picks a budget per
// plane, and ordinary coding passes write the blocks those budgets give.
#include <algorithm>
#include <cmath>
#include <limits>

#include "codec/atomic_file.h"
#include "codec/codec_internal.h"
#include "codec/colour_transform.h"
#include "codec/rate_allocation.h"
#include "common/clamp.h"
#include "korvanta/rate_control.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KV_RATE_SSE2 1
#endif

namespace korvanta {

namespace {

// Squared error of the image per squared error of a plane: the inverse colour transform adds a luma
// error to all three bytes and spreads a difference error as -1/4, 3/4, -1/4.
constexpr double kColourWeights[3] = {3.0, 11.0 / 16.0, 11.0 / 16.0};

// How far above the target a PSNR may land, and where the passes aim.
constexpr double kPsnrWindow = 0.1;
constexpr double kPsnrFirstAim = 0.03;
constexpr double kPsnrAim = 0.05;
constexpr int kMaxCodingPasses = 8;

// A goal below any error: the complete coding. A goal of 0 is not one, since points short of the
// complete coding can be estimated to rebuild the plane exactly (a later visit of the same plane, coded
// within their budget, can take that back).
constexpr double kCompleteCoding = -1;

// Payloads past anything an image codes to plan alike; capped here, a few times one still fits a 64-bit count.
constexpr uint64_t kMaxPayload = uint64_t(1) << 60;

// Most points kept of a plane's curve.
constexpr size_t kCurvePoints = 512;

// A plane's curve stops after a group of schedule entries that saves less per byte than this share of
// the slope the tile rows before need: the groups after save about a quarter as much each, and a plan
// that still reaches the end of such a curve measures those tile rows again without bounds.
constexpr double kStopShare = 1.0;

// The first tile row's curves stop past a plane's share of the target size, or below its share of the
// target error: nothing before it tells a slope. The second row's, planned from the first alone, stop
// at that slope or past this many shares, whichever comes first.
constexpr double kFirstRowShares = 1;
constexpr double kSecondRowShares = 3;

// In rows stopped by a length or an error, curves that end at least this share of a plan's slope are
// measured again.
constexpr double kNearShare = 0.5;

// Rows measured again stop after a group that saves less than this share of the plan's slope.
constexpr double kRemeasureShare = 0.25;

// The status a failed step of run recorded, or otherwise when it recorded none.
KorvantaStatus Failure(const RunStatus& run, KorvantaStatus otherwise) {
  return run.status() != KORVANTA_STATUS_OK ? run.status() : otherwise;
}

#ifdef KV_RATE_SSE2
// Squares of eight 16-bit differences (each within +-255), added to the two 64-bit lanes of acc.
inline __m128i AddSquares(__m128i acc, __m128i d) {
  const __m128i squares = _mm_madd_epi16(d, d), zero = _mm_setzero_si128();
  return _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(squares, zero), _mm_unpackhi_epi32(squares, zero)));
}

inline uint64_t LaneSum(__m128i acc) {
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  return lanes[0] + lanes[1];
}
#endif

// Sum of the squared differences of n bytes.
uint64_t SquaredDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
#ifdef KV_RATE_SSE2
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc = AddSquares(acc, _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero)));
    acc = AddSquares(acc, _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero)));
  }
  sum = LaneSum(acc);
#endif
  for (; i < n; ++i) {
    const int64_t d = int64_t(a[i]) - int64_t(b[i]);
    sum += uint64_t(d * d);
  }
  return sum;
}

// Sum of the squared differences of n samples, clamped to bytes, and n bytes.
uint64_t ClampedSquaredDifference(const int16_t* samples, const uint8_t* bytes, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
#ifdef KV_RATE_SSE2
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    const __m128i clamped = _mm_unpacklo_epi8(_mm_packus_epi16(x, x), zero);
    const __m128i y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i)), zero);
    acc = AddSquares(acc, _mm_sub_epi16(clamped, y));
  }
  sum = LaneSum(acc);
#endif
  for (; i < n; ++i) {
    const int64_t d = int64_t(Clamp255(samples[i])) - int64_t(bytes[i]);
    sum += uint64_t(d * d);
  }
  return sum;
}

bool Positive(double v) { return std::isfinite(v) && v > 0; }

bool ValidRequest(const RateRequest& r) {
  if (std::isnan(r.bitsPerPixel) || std::isnan(r.psnr) || r.bitsPerPixel < 0 || r.psnr < 0) return false;
  const int set = (r.bytes != 0) + (r.bitsPerPixel != 0) + (r.psnr != 0);
  if (set != 1) return false;
  return r.bytes != 0 || Positive(r.bitsPerPixel) || Positive(r.psnr);
}

// The bytes a size target allows, at least one; 0 for a PSNR target.
uint64_t TargetBytes(const RateRequest& r, uint32_t width, uint32_t height) {
  if (r.bytes != 0) return r.bytes;
  if (r.bitsPerPixel == 0) return 0;
  const double bytes = std::floor(r.bitsPerPixel * double(width) * double(height) / 8.0);
  if (bytes < 1) return 1;
  return bytes >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : uint64_t(bytes);
}

// A size that leaves no room for the blocks is known to be out of reach before anything is measured.
KorvantaStatus Reachable(uint64_t targetBytes, uint64_t fixedBytes) {
  return targetBytes != 0 && targetBytes <= fixedBytes ? KORVANTA_STATUS_TARGET_UNREACHABLE : KORVANTA_STATUS_OK;
}

double Psnr(uint64_t error, uint64_t samples) {
  if (error == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 * double(samples) / double(error));
}

// Where the measuring pass's bounds aim: the payload for a size, the squared error for a PSNR.
void AimPlan(const RateRequest& r, uint64_t targetBytes, uint64_t fixedBytes, uint64_t samples, RatePlan* plan) {
  plan->payload = targetBytes > fixedBytes ? std::min(targetBytes - fixedBytes, kMaxPayload) : 0;
  plan->goalError = 255.0 * 255.0 * double(samples) / std::pow(10.0, (r.psnr + kPsnrFirstAim) / 10.0);
  plan->exactError = targetBytes == 0 || r.reportPsnr;
}

// A row's curves stop past shares times a plane's share of the target size, or below its share of
// the target error divided by shares.
void CapRow(double shares, MeasureStop* stop, const RatePlan& plan) {
  const double planes = double(plan.curves.size());
  if (plan.payload != 0) stop->length = uint64_t(shares * double(plan.payload) / planes);
  if (plan.payload == 0) stop->distortion = plan.goalError / (shares * planes);
}

// A fresh measuring plan: no curves yet; the first row's curves stop past a plane's share of the
// target.
void StartMeasuring(const TileGrid& grid, RatePlan* plan) {
  const uint64_t planes = grid.RecordCount();
  plan->planesPerRow = grid.tilesAcross() * grid.components();
  plan->curves.assign(planes, PlaneCurve{});
  plan->rowStops.assign(grid.tilesDown(), MeasureStop());
  plan->kept.assign(planes, false);
  CapRow(kFirstRowShares, &plan->rowStops[0], *plan);
}

// The slope a plan for the allocator's curves ends at, for the target scaled by share; 0 when there
// is none.
double MarginalSlope(const RateAllocator& allocator, double share, uint64_t payload, double goalError) {
  Allocation a;
  if (payload != 0) {
    if (!allocator.ForLength(uint64_t(double(payload) * share), &a)) return 0;
  } else {
    allocator.ForDistortion(goalError * share, &a);
  }
  return a.slope;
}

// The slope of the last segment of a curve that stops short of the complete coding; 0 otherwise.
double EndSlope(const PlaneCurve& c) {
  const std::vector<RatePoint>& p = c.points;
  if (p.size() < 2 || p.back().budget == kFullBudget) return 0;
  const RatePoint& a = p[p.size() - 2];
  const RatePoint& b = p.back();
  return b.length > a.length ? c.weight * (a.distortion - b.distortion) / double(b.length - a.length) : 0;
}

// Planes whose curves a plan may want measured further: those it takes to their end, and, in rows
// stopped by a length or an error rather than a slope, those that end not far below the plan's
// slope (such a stop can fall just before a group that saves more per byte than the one before it).
std::vector<uint32_t> ShortCurves(const Allocation& chosen, const RatePlan& plan) {
  std::vector<uint32_t> planes = chosen.atBound;
  if (chosen.slope <= 0) return planes;
  std::vector<bool> listed(plan.curves.size(), false);
  for (uint32_t i : planes) listed[i] = true;
  for (uint32_t i = 0; i < plan.curves.size(); ++i) {
    const MeasureStop& stop = plan.rowStops[i / plan.planesPerRow];
    if (listed[i] || (stop.length == 0 && stop.distortion == 0)) continue;
    if (EndSlope(plan.curves[i]) >= kNearShare * chosen.slope) planes.push_back(i);
  }
  return planes;
}

// Marks the planes a plan needs measured further, if any: they stop again well below the plan's
// slope, or at the end when they already did.
bool MarkForRemeasuring(const Allocation& chosen, RatePlan* plan) {
  const std::vector<uint32_t> planes = ShortCurves(chosen, *plan);
  if (planes.empty()) return false;
  plan->kept.assign(plan->kept.size(), true);
  std::vector<bool> rowDone(plan->rowStops.size(), false);
  for (uint32_t plane : planes) {
    plan->kept[plane] = false;
    const uint32_t row = plane / plan->planesPerRow;
    if (rowDone[row]) continue;
    rowDone[row] = true;
    MeasureStop& stop = plan->rowStops[row];
    const bool lowEnough = stop.slope > 0 && stop.slope <= kRemeasureShare * chosen.slope;
    stop = MeasureStop();
    if (!lowEnough && chosen.slope > 0) stop.slope = kRemeasureShare * chosen.slope;
  }
  plan->remeasure = true;
  return true;
}

// Takes an allocation's choices into the plan for the planes from first on.
void TakePlan(const Allocation& a, size_t first, RatePlan* plan) {
  auto take = [first](auto& to, const auto& from) {
    to.resize(from.size());
    std::copy(from.begin() + ptrdiff_t(first), from.end(), to.begin() + ptrdiff_t(first));
  };
  take(plan->budgets, a.budgets);
  take(plan->lengths, a.lengths);
  take(plan->entries, a.entries);
  take(plan->nextSlopes, a.nextSlopes);
  take(plan->lastSlopes, a.lastSlopes);
}

}  // namespace

bool TileRowEncoder::RatePlane(Worker& worker, TileJob& j, int16_t* plane, uint32_t index, uint32_t component) const {
  if (plan_->measuring) {
    PlaneCurve& curve = plan_->curves[index];
    curve.weight = grid_.components() == 3 ? kColourWeights[component] : 1.0;
    if (plan_->Kept(index, 1)) return true;
    MeasureStop stop = plan_->rowStops[index / plan_->planesPerRow];
    stop.slope /= curve.weight;
    stop.distortion /= curve.weight;
    return worker.encoder->MeasureTile(plane, j.rows, j.cols, &curve.points, kCurvePoints, stop);
  }
  const double weight = plan_->curves[index].weight;
  const CoefficientChoice choice{plan_->entries[index], plan_->nextSlopes[index] / weight,
                                 plan_->lastSlopes[index] / weight};
  if (!worker.encoder->EncodeTileWithBudget(plane, j.rows, j.cols, &j.data, &j.length[component], plan_->budgets[index],
                                            &j.llWidth, &j.llHeight, &j.report[component], &choice))
    return false;
  plan_->coded[index] = int64_t(j.length[component]);
  if (!plan_->exactError) return true;
  // The plane a decoder makes of the block, for the exact error of the pass.
  const size_t g = size_t(j.rows) * j.cols;
  if (worker.decoded.size() < g * j.components) worker.decoded.resize(g * j.components);
  return worker.encoder->RebuildTile(plane, j.rows, j.cols, worker.decoded.data() + component * g);
}

// Only rows waited for count (the coded lengths of rows up to tileRow - 2; row tileRow - 1 may still be
// coding and keeps its planned lengths), so the budgets are the same for any thread count.
void SpendSavedBytes(RatePlan* plan, uint32_t tileRow) {
  if (plan->payload == 0 || tileRow < 2 || !plan->allocator) return;
  const size_t next = size_t(tileRow) * plan->planesPerRow, done = next - plan->planesPerRow;
  std::vector<int64_t> settled(plan->curves.size(), RateAllocator::kUnsettled);
  bool saved = false;
  for (size_t i = 0; i < next; ++i) {
    settled[i] = i < done ? plan->coded[i] : int64_t(plan->lengths[i]);
    saved = saved || uint64_t(settled[i]) != plan->lengths[i];
  }
  Allocation a;
  if (saved && plan->allocator->ForLength(plan->payload, &a, settled)) TakePlan(a, next, plan);
}

// Sums the squared error of the planes the job's blocks decode to against the source pixels, which
// are still in the worker's pixel buffer. Fill bytes past a grey row's width do not count.
bool TileRowEncoder::TileError(Worker& worker, TileJob& j, uint32_t column) const {
  const size_t g = size_t(j.rows) * j.cols;
  uint64_t error = 0;
  if (grid_.components() == 3) {
    worker.rebuilt.resize(3 * g);
    ColourInverseTo(worker.decoded.data(), j.rows, j.cols, worker.rebuilt.data());
    error = SquaredDifference(worker.rebuilt.data(), worker.pixels.data(), 3 * g);
  } else {
    const uint64_t x0 = uint64_t(column) * grid_.tileWidth();
    const uint32_t valid = x0 >= grid_.width() ? 0 : uint32_t(std::min<uint64_t>(j.cols, grid_.width() - x0));
    for (uint32_t y = 0; y < j.rows; ++y)
      error += ClampedSquaredDifference(worker.decoded.data() + size_t(y) * j.cols,
                                        worker.pixels.data() + size_t(y) * j.cols, valid);
  }
  j.error = error;
  return true;
}

// The measuring pass, through the run's encoder: one curve per tile plane, tile row by tile row;
// rowsOf(r) gives the source rows of tile row r (stride bytes apart), and with twoRows it may be asked
// for a row while the one before is measured. Each row's curves stop well below the slope
// the rows before need. Again (remeasure), only the rows marked for it, whose stops are known from the
// start.
bool MeasureCurves(const TileGrid& grid, TileRowEncoder& encoder, RatePlan* plan,
                   const std::function<const uint8_t*(uint32_t)>& rowsOf, uint32_t stride, bool twoRows) {
  plan->measuring = true;
  const bool again = plan->remeasure;
  if (!again) StartMeasuring(grid, plan);
  plan->remeasure = false;
  // Rows are measured one after the other (each one's stops come from those before), so with two
  // buffers row r + 1 is read while row r is measured.
  uint32_t rows = grid.tilesDown();
  const bool readAhead = !again && twoRows;
  const uint8_t* next = nullptr;  // row r + 1 once read ahead; null when its reading failed
  auto queue = [&](uint32_t r) {
    const uint8_t* source = readAhead && r != 0 ? next : rowsOf(r);
    if (source == nullptr || !encoder.Queue(r, source, stride)) return false;
    if (readAhead && r + 1 < rows) next = rowsOf(r + 1);
    return true;
  };
  // Once row r is measured, where the curves of row r + 1 stop (a first pass only: measuring again,
  // the stops are known).
  std::unique_ptr<RateAllocator> measured;
  if (!again) {
    plan->allocator.reset();
    measured.reset(new RateAllocator(plan->curves, 0));
  }
  auto nextStop = [&](uint32_t r) {
    if (again || r + 1 == grid.tilesDown()) return true;
    const double share = std::min(1.0, double(r + 1) * grid.tileHeight() / double(grid.height()));
    measured->Extend(size_t(r + 1) * plan->planesPerRow);
    const double slope = MarginalSlope(*measured, share, plan->payload, plan->goalError);
    if (slope > 0) {
      plan->rowStops[r + 1].slope = kStopShare * slope;
      if (r == 0) CapRow(kSecondRowShares, &plan->rowStops[1], *plan);
    } else {
      plan->rowStops[r + 1] = plan->rowStops[r];
    }
    return true;
  };
  // Again, the rows after the last one with a plane to measure are not read.
  while (again && rows != 0 && plan->Kept((rows - 1) * plan->planesPerRow, plan->planesPerRow)) --rows;
  if (!RunTileRows(encoder.pool(), rows, again && twoRows, queue, nextStop)) return false;
  // A first pass hands its allocator to the plan; measured again, the plan's allocator takes in afresh
  // the curves that changed.
  if (!again) {
    measured->Extend(plan->curves.size());
    plan->allocator = std::move(measured);
  } else if (plan->allocator) {
    plan->allocator->Retake(plan->kept);
  }
  return true;
}

// Where a PSNR target's passes aim, kept when curves are measured again: the estimate's error is
// much the same on the longer curves.
struct PsnrSearch {
  double goal = -1;     // the error the next plan aims at; -1 before the first
  double metGoal = -1;  // the largest goal that reached the target
};

// Chooses the budgets and runs coding passes (code) until the target is met; restart prepares the
// output for another pass.
KorvantaStatus PlanAndCode(RatePlan* plan, const RateRequest& request, uint64_t targetBytes, uint64_t fixedBytes,
                           uint64_t samples, const std::function<KorvantaStatus()>& code,
                           const std::function<KorvantaStatus()>& restart, PsnrSearch* search, RateResult* result) {
  if (!plan->allocator) plan->allocator.reset(new RateAllocator(plan->curves));
  const RateAllocator& allocator = *plan->allocator;
  Allocation a;
  plan->measuring = false;
  auto run = [&](const Allocation& chosen) -> KorvantaStatus {
    if (result->codingPasses != 0) {
      const KorvantaStatus restarted = restart();
      if (restarted != KORVANTA_STATUS_OK) return restarted;
    }
    TakePlan(chosen, 0, plan);
    plan->coded.assign(chosen.budgets.size(), RateAllocator::kUnsettled);
    plan->error = 0;
    ++result->codingPasses;
    const KorvantaStatus coded = code();
    if (coded != KORVANTA_STATUS_OK || !plan->exactError) return coded;
    result->meanSquaredError = double(plan->error) / double(samples);
    result->psnr = Psnr(plan->error, samples);
    return KORVANTA_STATUS_OK;
  };
  // A plan that reaches the end of a bounded curve needs such curves measured further.
  auto bounded = [&](const Allocation& chosen) { return MarkForRemeasuring(chosen, plan); };
  if (targetBytes != 0) {
    if (targetBytes < fixedBytes || !allocator.ForLength(targetBytes - fixedBytes, &a))
      return KORVANTA_STATUS_TARGET_UNREACHABLE;
    if (bounded(a)) return KORVANTA_STATUS_OK;
    return run(a);
  }
  const double target = request.psnr;
  const double peak = 255.0 * 255.0 * double(samples);
  auto errorFor = [&](double db) { return peak / std::pow(10.0, db / 10.0); };
  if (search->goal < 0) search->goal = errorFor(target + kPsnrFirstAim);
  double& goal = search->goal;
  double& metGoal = search->metGoal;
  for (int pass = 0; pass < kMaxCodingPasses; ++pass) {
    allocator.ForDistortion(goal, &a);
    if (bounded(a)) return KORVANTA_STATUS_OK;
    const KorvantaStatus coded = run(a);
    if (coded != KORVANTA_STATUS_OK) return coded;
    const double reached = result->psnr;
    // Nothing finer exists below the shortest coding or beyond the complete one.
    if (reached >= target && (reached < target + kPsnrWindow || a.shortest || a.complete)) return KORVANTA_STATUS_OK;
    if (reached < target && a.complete) return KORVANTA_STATUS_TARGET_UNREACHABLE;
    if (reached >= target && goal > metGoal) metGoal = goal;
    // The estimate is off by a factor that changes little between passes: aim with it corrected, and
    // at least one step further than the allocation that fell short (to the complete coding when that
    // one was already estimated to leave no error).
    const double estimate = a.distortion;
    goal = plan->error == 0 ? 4.0 * goal + 1.0 : errorFor(target + kPsnrAim) * estimate / double(plan->error);
    if (reached < target && goal >= estimate) goal = estimate > 0 ? estimate * (1 - 1e-9) : kCompleteCoding;
  }
  if (result->psnr >= target) return KORVANTA_STATUS_OK;
  allocator.ForDistortion(metGoal >= 0 ? metGoal : kCompleteCoding, &a);
  if (bounded(a)) return KORVANTA_STATUS_OK;
  const KorvantaStatus coded = run(a);
  if (coded != KORVANTA_STATUS_OK) return coded;
  return result->psnr >= target ? KORVANTA_STATUS_OK : KORVANTA_STATUS_TARGET_UNREACHABLE;
}

KorvantaStatus CompressMemoryRate(const RunOptions& options, const uint8_t* src, int32_t height, int32_t width,
                                  int32_t bitsPerPixel, int32_t bands, uint8_t* dest, uint32_t destCapacity,
                                  uint32_t* length, const RateRequest& request, RateResult* result) {
  if (!src || !dest || !length || !result || height <= 0 || width <= 0 || !ValidRequest(request))
    return KORVANTA_STATUS_INVALID_ARGUMENT;
  KorvantaStatus status = KORVANTA_STATUS_OK;
  try {
    RatePlan plan;
    MemoryCompressor run(options, src, dest, destCapacity);
    if (!run.Open(uint32_t(height), uint32_t(width), uint32_t(bitsPerPixel), uint32_t(bands))) {
      status = Failure(run, KORVANTA_STATUS_INVALID_ARGUMENT);
    } else {
      const TileGrid& g = run.grid();
      const uint64_t samples = uint64_t(g.width()) * g.height() * g.components();
      auto rowsOf = [&](uint32_t r) { return run.Rows(r); };
      const uint64_t targetBytes = TargetBytes(request, g.width(), g.height());
      AimPlan(request, targetBytes, run.FixedBytes(), samples, &plan);
      PsnrSearch search;
      // One encoder for every pass: its workers' buffers stay warm.
      TileRowEncoder encoder(g, CodingTarget{}, &plan, options.threads);
      status = Reachable(targetBytes, run.FixedBytes());
      while (status == KORVANTA_STATUS_OK) {
        if (!MeasureCurves(g, encoder, &plan, rowsOf, run.rowLength(), true)) {
          status = KORVANTA_STATUS_OUT_OF_MEMORY;
          break;
        }
        auto code = [&] {
          return run.Encode(CodingTarget{}, &plan, length, &result->stats, &encoder)
                     ? KORVANTA_STATUS_OK
                     : Failure(run, KORVANTA_STATUS_OUT_OF_MEMORY);
        };
        status = PlanAndCode(
            &plan, request, targetBytes, run.FixedBytes(), samples, code, [] { return KORVANTA_STATUS_OK; }, &search,
            result);
        if (!plan.remeasure) break;
      }
    }
  } catch (...) {
    status = KORVANTA_STATUS_OUT_OF_MEMORY;
  }
  return status;
}

KorvantaStatus CompressFileRate(const RunOptions& options, const char* sourcePath, const char* targetPath, int32_t kind,
                                const RateRequest& request, RateResult* result) {
  if (!result || !ValidRequest(request)) return KORVANTA_STATUS_INVALID_ARGUMENT;
  KorvantaStatus status = KORVANTA_STATUS_OK;
  ImageFileSession session(options.messages);
  FileCompressor run(options, session);
  try {
    RatePlan plan;
    if (!run.Open(sourcePath, targetPath, kind)) {
      status = Failure(run, KORVANTA_STATUS_IO_ERROR);
    } else if (run.image().bitsPerPixel != 8 && run.image().bitsPerPixel != 24) {
      status = KORVANTA_STATUS_UNSUPPORTED;
    } else {
      const TileGrid& g = run.grid();
      const uint64_t samples = uint64_t(g.width()) * g.height() * g.components();
      // One encoder and the run's row bands for every pass: their buffers stay warm.
      TileRowEncoder encoder(g, CodingTarget{}, &plan, options.threads);
      auto rowsOf = [&](uint32_t r) -> const uint8_t* {
        uint8_t* const strip = run.Strip(r);
        return strip && run.ReadRows(r, strip) ? strip : nullptr;
      };
      auto measure = [&] { return MeasureCurves(g, encoder, &plan, rowsOf, run.image().rowStride, run.TwoStrips()); };
      // The image-file layer reads a source once from the top: every pass opens it afresh.
      auto reopened = [&] { return run.ReopenSource() ? KORVANTA_STATUS_OK : KORVANTA_STATUS_IO_ERROR; };
      auto code = [&] {
        const KorvantaStatus s = reopened();
        if (s != KORVANTA_STATUS_OK) return s;
        return run.Encode(CodingTarget{}, &plan, &result->stats, &encoder)
                   ? KORVANTA_STATUS_OK
                   : Failure(run, KORVANTA_STATUS_OUT_OF_MEMORY);
      };
      auto restart = [&] { return run.RestartOutput() ? KORVANTA_STATUS_OK : KORVANTA_STATUS_IO_ERROR; };
      const uint64_t targetBytes = TargetBytes(request, g.width(), g.height());
      AimPlan(request, targetBytes, run.FixedBytes(), samples, &plan);
      PsnrSearch search;
      bool first = true;
      do {
        status = first ? Reachable(targetBytes, run.FixedBytes()) : reopened();
        first = false;
        if (status == KORVANTA_STATUS_OK && !measure()) status = Failure(run, KORVANTA_STATUS_OUT_OF_MEMORY);
        if (status == KORVANTA_STATUS_OK)
          status = PlanAndCode(&plan, request, targetBytes, run.FixedBytes(), samples, code, restart, &search, result);
      } while (status == KORVANTA_STATUS_OK && plan.remeasure);
    }
  } catch (...) {
    status = KORVANTA_STATUS_OUT_OF_MEMORY;
  }
  // As the plain form: a failed run leaves no target behind.
  if (!run.Finish(status == KORVANTA_STATUS_OK) && status == KORVANTA_STATUS_OK) status = run.status();
  return status;
}

}  // namespace korvanta

namespace {

using namespace korvanta;

// The options as first published ended before the message sink.
constexpr size_t kRateOptionsFirstSize = offsetof(KorvantaRateOptions, message);

template <typename Fn>
KorvantaStatus WithRateRequest(const KorvantaRateOptions* options, KorvantaRateStats* stats, Fn fn) {
  if (options == nullptr || options->size < kRateOptionsFirstSize) return KORVANTA_STATUS_INVALID_ARGUMENT;
  if (stats != nullptr && stats->size < sizeof(KorvantaRateStats)) return KORVANTA_STATUS_INVALID_ARGUMENT;
  RateRequest request;
  request.bytes = options->targetBytes;
  request.bitsPerPixel = options->targetBitsPerPixel;
  request.psnr = options->targetPsnr;
  request.reportPsnr = stats != nullptr;
  RunOptions base;
  base.threads = options->threads;
  base.progress = options->progress;
  base.progressUser = options->progressUser;
  if (options->size >= offsetof(KorvantaRateOptions, messageUser) + sizeof(void*) && options->message != nullptr)
    base.messages = MessageSink{options->message, options->messageUser};
  RateResult result;
  KorvantaStatus status = KORVANTA_STATUS_OUT_OF_MEMORY;
  try {
    status = fn(base, request, &result);
  } catch (...) {  // no exception crosses the C interface
  }
  if (status == KORVANTA_STATUS_OK && stats != nullptr) {
    stats->compress = result.stats;
    stats->psnr = result.psnr;
    stats->meanSquaredError = result.meanSquaredError;
    stats->codingPasses = result.codingPasses;
  }
  return status;
}

}  // namespace

extern "C" {

KorvantaStatus KorvantaCompressImageFileRate(const char* source, const char* target, int32_t kind,
                                             const KorvantaRateOptions* options, KorvantaRateStats* stats) {
  return WithRateRequest(options, stats, [&](const RunOptions& o, const RateRequest& r, RateResult* out) {
    return CompressFileRate(o, source, target, kind, r, out);
  });
}

KorvantaStatus KorvantaCompressImageMemoryRate(const uint8_t* source, int32_t height, int32_t width,
                                               int32_t bitsPerPixel, int32_t bands, uint8_t* dest,
                                               uint32_t destCapacity, uint32_t* length,
                                               const KorvantaRateOptions* options, KorvantaRateStats* stats) {
  return WithRateRequest(options, stats, [&](const RunOptions& o, const RateRequest& r, RateResult* out) {
    return CompressMemoryRate(o, source, height, width, bitsPerPixel, bands, dest, destCapacity, length, r, out);
  });
}

}  // extern "C"
