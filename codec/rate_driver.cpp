// Rate control: a measuring pass gathers every tile plane's curve, the allocator picks a budget per
// plane, and ordinary coding passes write the blocks those budgets give.
#include <cmath>
#include <limits>

#include "codec/atomic_file.h"
#include "codec/codec_internal.h"
#include "codec/colour_transform.h"
#include "codec/rate_allocation.h"
#include "common/clamp.h"
#include "korvanta/rate_control.h"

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

bool Positive(double v) { return std::isfinite(v) && v > 0; }

bool ValidRequest(const RateRequest& r) {
  if (std::isnan(r.bitsPerPixel) || std::isnan(r.psnr) || r.bitsPerPixel < 0 || r.psnr < 0) return false;
  const int set = (r.bytes != 0) + (r.bitsPerPixel != 0) + (r.psnr != 0);
  if (set != 1) return false;
  return r.bytes != 0 || Positive(r.bitsPerPixel) || Positive(r.psnr);
}

uint64_t TargetBytes(const RateRequest& r, uint32_t width, uint32_t height) {
  if (r.bytes != 0) return r.bytes;
  if (r.bitsPerPixel == 0) return 0;
  const double bytes = std::floor(r.bitsPerPixel * double(width) * double(height) / 8.0);
  return bytes >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : uint64_t(bytes);
}

double Psnr(uint64_t error, uint64_t samples) {
  if (error == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 * double(samples) / double(error));
}

}  // namespace

bool TileRowEncoder::RatePlane(Worker& worker, TileJob& j, int16_t* plane, uint32_t index,
                               uint32_t component) const {
  if (plan_->measuring) {
    PlaneCurve& curve = plan_->curves[index];
    curve.weight = grid_.components() == 3 ? kColourWeights[component] : 1.0;
    return worker.encoder->MeasureTile(plane, j.rows, j.cols, &curve.points);
  }
  return worker.encoder->EncodeTileWithBudget(plane, j.rows, j.cols, &j.data, &j.length[component],
                                              plan_->budgets[index], &j.llWidth, &j.llHeight,
                                              &j.report[component]);
}

// Decodes the job's blocks as a decoder does and sums the squared error against the source pixels,
// which are still in the worker's pixel buffer. Fill bytes past a grey row's width do not count.
bool TileRowEncoder::TileError(Worker& worker, TileJob& j, uint32_t column) const {
  const size_t g = size_t(j.rows) * j.cols;
  worker.decoded.resize(g * j.components);
  size_t at = 0;
  for (uint32_t k = 0; k < j.components; ++k) {
    if (!worker.decoder->DecodeTile(j.data.data() + at, j.length[k], worker.decoded.data() + k * g, j.rows, j.cols))
      return false;
    at += j.length[k];
  }
  uint64_t error = 0;
  if (grid_.components() == 3) {
    worker.rebuilt.resize(3 * g);
    ColourInverseTo(worker.decoded.data(), j.rows, j.cols, worker.rebuilt.data());
    for (size_t i = 0; i < 3 * g; ++i) {
      const int64_t d = int64_t(worker.rebuilt[i]) - int64_t(worker.pixels[i]);
      error += uint64_t(d * d);
    }
  } else {
    const uint64_t x0 = uint64_t(column) * grid_.tileWidth();
    const uint32_t valid = x0 >= grid_.width() ? 0 : uint32_t(std::min<uint64_t>(j.cols, grid_.width() - x0));
    for (uint32_t y = 0; y < j.rows; ++y)
      for (uint32_t x = 0; x < valid; ++x) {
        const int64_t d =
            int64_t(Clamp255(worker.decoded[size_t(y) * j.cols + x])) - int64_t(worker.pixels[size_t(y) * j.cols + x]);
        error += uint64_t(d * d);
      }
  }
  j.error = error;
  return true;
}

// The measuring pass: one curve per tile plane, tile row by tile row; rowsOf(r) gives the source rows of
// tile row r (stride bytes apart).
bool MeasureCurves(const TileGrid& grid, uint32_t threads, RatePlan* plan,
                   const std::function<const uint8_t*(uint32_t)>& rowsOf, uint32_t stride) {
  plan->measuring = true;
  plan->curves.assign(grid.RecordCount(), PlaneCurve{});
  TileRowEncoder encoder(grid, CodingTarget{}, plan, threads);
  auto queue = [&](uint32_t r) {
    const uint8_t* rows = rowsOf(r);
    return rows != nullptr && encoder.Queue(r, rows, stride);
  };
  return RunTileRows(encoder.pool(), grid.tilesDown(), false, queue, [](uint32_t) { return true; });
}

// Chooses the budgets and runs coding passes (code) until the target is met; restart prepares the
// output for another pass.
KorvantaStatus PlanAndCode(RatePlan* plan, const RateRequest& request, uint64_t targetBytes, uint64_t fixedBytes,
                          uint64_t samples, const std::function<bool()>& code, const std::function<bool()>& restart,
                          RateResult* result) {
  const RateAllocator allocator(plan->curves);
  Allocation a;
  plan->measuring = false;
  auto run = [&](const Allocation& chosen) -> bool {
    if (result->codingPasses != 0 && !restart()) return false;
    plan->budgets = chosen.budgets;
    plan->error = 0;
    ++result->codingPasses;
    if (!code()) return false;
    result->meanSquaredError = double(plan->error) / double(samples);
    result->psnr = Psnr(plan->error, samples);
    return true;
  };
  if (targetBytes != 0) {
    if (targetBytes < fixedBytes || !allocator.ForLength(targetBytes - fixedBytes, &a))
      return KORVANTA_STATUS_TARGET_UNREACHABLE;
    return run(a) ? KORVANTA_STATUS_OK : KORVANTA_STATUS_IO_ERROR;
  }
  const double target = request.psnr;
  const double peak = 255.0 * 255.0 * double(samples);
  auto errorFor = [&](double db) { return peak / std::pow(10.0, db / 10.0); };
  double goal = errorFor(target + kPsnrFirstAim);
  double metGoal = -1;  // the largest goal that reached the target
  for (int pass = 0; pass < kMaxCodingPasses; ++pass) {
    allocator.ForDistortion(goal, &a);
    if (!run(a)) return KORVANTA_STATUS_IO_ERROR;
    const double reached = result->psnr;
    // Nothing finer exists below the shortest coding or beyond the complete one.
    if (reached >= target && (reached < target + kPsnrWindow || a.shortest || a.complete)) return KORVANTA_STATUS_OK;
    if (reached < target && a.complete) return KORVANTA_STATUS_TARGET_UNREACHABLE;
    if (reached >= target && goal > metGoal) metGoal = goal;
    // The estimate is off by a factor that changes little between passes: aim with it corrected, and
    // at least one step further than the allocation that fell short.
    const double estimate = a.distortion;
    goal = plan->error == 0 ? 4.0 * goal + 1.0 : errorFor(target + kPsnrAim) * estimate / double(plan->error);
    if (reached < target && goal >= estimate) goal = estimate * (1 - 1e-9);
  }
  if (result->psnr >= target) return KORVANTA_STATUS_OK;
  allocator.ForDistortion(metGoal >= 0 ? metGoal : 0.0, &a);
  if (!run(a)) return KORVANTA_STATUS_IO_ERROR;
  return result->psnr >= target ? KORVANTA_STATUS_OK : KORVANTA_STATUS_TARGET_UNREACHABLE;
}

KorvantaStatus CompressMemoryRate(const KorvantaOptions& options, const uint8_t* src, int32_t height, int32_t width,
                                  int32_t bitsPerPixel, int32_t bands, uint8_t* dest, uint32_t destCapacity,
                                  uint32_t* length, const RateRequest& request, RateResult* result) {
  if (!src || !dest || !length || !result || height <= 0 || width <= 0 || !ValidRequest(request))
    return KORVANTA_STATUS_INVALID_ARGUMENT;
  KorvantaStatus status = KORVANTA_STATUS_OK;
  try {
    RatePlan plan;
    MemoryCompressor run(options, src, dest, destCapacity);
    if (!run.Open(uint32_t(height), uint32_t(width), uint32_t(bitsPerPixel), uint32_t(bands))) {
      status = KORVANTA_STATUS_INVALID_ARGUMENT;
    } else {
      const TileGrid& g = run.grid();
      const uint64_t samples = uint64_t(g.width()) * g.height() * g.components();
      auto rowsOf = [&](uint32_t r) { return run.Rows(r); };
      if (!MeasureCurves(g, options.threads, &plan, rowsOf, run.rowLength())) {
        status = KORVANTA_STATUS_OUT_OF_MEMORY;
      } else {
        status = PlanAndCode(
            &plan, request, TargetBytes(request, g.width(), g.height()), run.FixedBytes(), samples,
            [&] { return run.Encode(CodingTarget{}, &plan, length, &result->stats); }, [] { return true; }, result);
        if (status == KORVANTA_STATUS_IO_ERROR) status = KORVANTA_STATUS_INVALID_ARGUMENT;  // no room in dest
      }
    }
  } catch (...) {
    status = KORVANTA_STATUS_OUT_OF_MEMORY;
  }
  return status;
}

KorvantaStatus CompressFileRate(const KorvantaOptions& options, const char* sourcePath, const char* targetPath,
                                int32_t kind, const RateRequest& request, RateResult* result) {
  if (!result || !ValidRequest(request)) return KORVANTA_STATUS_INVALID_ARGUMENT;
  KorvantaStatus status = KORVANTA_STATUS_OK;
  ImageFileSession session;
  FileCompressor run(options, session);
  try {
    RatePlan plan;
    if (!run.Open(sourcePath, targetPath, kind)) {
      status = run.sourceRefused() ? KORVANTA_STATUS_UNSUPPORTED : KORVANTA_STATUS_IO_ERROR;
    } else if (run.image().bitsPerPixel != 8 && run.image().bitsPerPixel != 24) {
      status = KORVANTA_STATUS_UNSUPPORTED;
    } else {
      const TileGrid& g = run.grid();
      const uint64_t samples = uint64_t(g.width()) * g.height() * g.components();
      std::vector<uint8_t> strip(size_t(run.BandBytes()));
      auto rowsOf = [&](uint32_t r) -> const uint8_t* { return run.ReadRows(r, strip.data()) ? strip.data() : nullptr; };
      // The image-file layer reads a source once from the top: every pass opens it afresh.
      if (!MeasureCurves(g, options.threads, &plan, rowsOf, run.image().rowStride)) {
        status = KORVANTA_STATUS_IO_ERROR;
      } else {
        status = PlanAndCode(
            &plan, request, TargetBytes(request, g.width(), g.height()), run.FixedBytes(), samples,
            [&] { return run.ReopenSource() && run.Encode(CodingTarget{}, &plan, &result->stats); },
            [&] { return run.RestartOutput(); }, result);
      }
    }
  } catch (...) {
    status = KORVANTA_STATUS_OUT_OF_MEMORY;
  }
  if (status == KORVANTA_STATUS_OK && !run.Finish(true)) status = KORVANTA_STATUS_IO_ERROR;
  return status;
}

}  // namespace korvanta

namespace {

using namespace korvanta;

template <typename Fn>
KorvantaStatus WithRateRequest(const KorvantaRateOptions* options, KorvantaRateStats* stats, Fn fn) {
  if (options == nullptr || options->size < sizeof(KorvantaRateOptions)) return KORVANTA_STATUS_INVALID_ARGUMENT;
  if (stats != nullptr && stats->size < sizeof(KorvantaRateStats)) return KORVANTA_STATUS_INVALID_ARGUMENT;
  RateRequest request;
  request.bytes = options->targetBytes;
  request.bitsPerPixel = options->targetBitsPerPixel;
  request.psnr = options->targetPsnr;
  KorvantaOptions base{};
  base.threads = options->threads;
  base.progress = options->progress;
  base.progressUser = options->progressUser;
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
  return WithRateRequest(options, stats, [&](const KorvantaOptions& o, const RateRequest& r, RateResult* out) {
    return CompressFileRate(o, source, target, kind, r, out);
  });
}

KorvantaStatus KorvantaCompressImageMemoryRate(const uint8_t* source, int32_t height, int32_t width,
                                               int32_t bitsPerPixel, int32_t bands, uint8_t* dest,
                                               uint32_t destCapacity, uint32_t* length,
                                               const KorvantaRateOptions* options, KorvantaRateStats* stats) {
  return WithRateRequest(options, stats, [&](const KorvantaOptions& o, const RateRequest& r, RateResult* out) {
    return CompressMemoryRate(o, source, height, width, bitsPerPixel, bands, dest, destCapacity, length, r, out);
  });
}

}  // extern "C"
