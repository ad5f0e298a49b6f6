// Rate control: the error estimate, targets met, the files it makes read by the unchanged decoder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/compressed_format.h"
#include "codec/rate_allocation.h"
#include "coding/coefficient_choice.h"
#include "coding/tile_coder.h"
#include "coding/tile_tables.h"
#include "korvanta/korvanta.h"
#include "korvanta/rate_control.h"
#include "test_support.h"

namespace {

using korvanta::CTileDecoder;
using korvanta::CTileEncoder;
using korvanta::RatePoint;

// Smooth shading, edges and texture that changes across the image, so tiles differ in cost.
std::vector<uint8_t> VariedRaster(uint32_t width, uint32_t height, uint32_t bands, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::vector<uint8_t> r(size_t(width) * height * bands);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < bands; ++c) {
        double v = 120 + 60 * std::sin(x / (23.0 + 7 * c)) * std::cos(y / 31.0) + ((x / 41 + y / 37) % 3 ? 0 : 40);
        if (x > width / 2) v += noise(rng) * (1 + int(y * 4 / height));  // busier to the right and below
        r[(size_t(y) * width + x) * bands + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return r;
}

uint64_t SquaredError(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t e = 0;
  for (size_t i = 0; i < n; ++i) e += uint64_t((int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i])));
  return e;
}

KorvantaRateOptions Options(uint64_t bytes, double bpp, double psnr, uint32_t threads = 2) {
  KorvantaRateOptions o{};
  o.size = sizeof o;
  o.threads = threads;
  o.targetBytes = bytes;
  o.targetBitsPerPixel = bpp;
  o.targetPsnr = psnr;
  return o;
}

KorvantaRateStats NewStats() {
  KorvantaRateStats s{};
  s.size = sizeof s;
  return s;
}

TEST(RateCurve, EstimateFollowsTheDecodedError) {
  // Grey-like and colour-difference-like planes, one of them with a merged remainder.
  struct Case {
    uint32_t rows, cols;
    int offset;
  };
  for (const Case& c : {Case{256, 256, 0}, Case{300, 256, -128}}) {
    SCOPED_TRACE(c.rows);
    const std::vector<uint8_t> raster = VariedRaster(c.cols, c.rows, 1, c.rows);
    std::vector<int16_t> plane(raster.begin(), raster.end());
    for (int16_t& v : plane) v = int16_t(v + c.offset);
    CTileEncoder enc;
    CTileDecoder dec;
    std::vector<RatePoint> curve;
    std::vector<int16_t> work = plane;
    ASSERT_TRUE(enc.MeasureTile(work.data(), c.rows, c.cols, &curve));
    ASSERT_GE(curve.size(), 50u);
    for (size_t i = 1; i < curve.size(); ++i) {
      ASSERT_GT(curve[i].length, curve[i - 1].length);
      ASSERT_LT(curve[i].distortion, curve[i - 1].distortion);
    }
    int checked = 0;
    for (size_t i = 0; i < curve.size(); i += curve.size() / 40) {
      const RatePoint& point = i + curve.size() / 40 >= curve.size() ? curve.back() : curve[i];
      std::vector<uint8_t> block;
      uint32_t length = 0;
      work = plane;
      ASSERT_TRUE(
          enc.EncodeTileWithBudget(work.data(), c.rows, c.cols, &block, &length, point.budget, nullptr, nullptr));
      EXPECT_LE(length, point.length);  // the length is a bound
      std::vector<int16_t> out(plane.size());
      ASSERT_TRUE(dec.DecodeTile(block.data(), block.size(), out.data(), c.rows, c.cols));
      double error = 0;
      for (size_t j = 0; j < out.size(); ++j) error += double(out[j] - plane[j]) * double(out[j] - plane[j]);
      if (&point == &curve.back()) {
        EXPECT_EQ(point.distortion, 0.0);
        EXPECT_EQ(error, 0.0);
        EXPECT_EQ(length, point.length);
        break;
      }
      // Where lossy coding is used (mean squared error 2 to 100, about 28 to 45 dB); below that the
      // integer rounding of the inverse transform, which the estimate leaves out, takes a growing share
      // and the coding passes correct for it.
      const double mse = error / double(plane.size());
      if (mse < 2 || mse > 100) continue;
      ++checked;
      EXPECT_GT(point.distortion, 0.75 * error) << "point " << i << " of " << curve.size();
      EXPECT_LT(point.distortion, 1.3 * error) << "point " << i << " of " << curve.size();
    }
    EXPECT_GE(checked, 5);
  }
}

TEST(RateCurve, SavingsAddUpToTheStartingError) {
  // The estimate starts from the error left after the first pass and takes off what each block saves
  // (block by block where many coefficients change, one by one where few do): where the complete
  // coding is exact, the curve must end at no error. Dense and sparse noise, bands of ten planes or
  // more, a band one coefficient wide; a bounded curve keeps the complete one's points.
  struct Case {
    uint32_t rows, cols;
    int amplitude, density;  // noise on one coefficient in density
  };
  int exact = 0;
  for (const Case& c : {Case{256, 256, 200, 1}, Case{256, 256, 300, 1}, Case{128, 128, 3000, 1},
                        Case{256, 256, 5000, 40}, Case{64, 1, 300, 3}}) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " amplitude " << c.amplitude);
    std::mt19937 rng(uint32_t(c.amplitude));
    std::uniform_int_distribution<int> noise(-c.amplitude, c.amplitude), pick(0, c.density - 1);
    std::vector<int16_t> plane(size_t(c.rows) * c.cols);
    for (int16_t& v : plane) v = int16_t(pick(rng) == 0 ? noise(rng) : 0);
    CTileEncoder enc;
    CTileDecoder dec;
    std::vector<RatePoint> full, bounded;
    std::vector<int16_t> work = plane;
    ASSERT_TRUE(enc.MeasureTile(work.data(), c.rows, c.cols, &full, 100000));
    ASSERT_GE(full.size(), 2u);
    std::vector<uint8_t> block;
    uint32_t length = 0;
    work = plane;
    ASSERT_TRUE(enc.EncodeTileWithBudget(work.data(), c.rows, c.cols, &block, &length, korvanta::kFullBudget, nullptr,
                                         nullptr));
    std::vector<int16_t> decoded(plane.size());
    ASSERT_TRUE(dec.DecodeTile(block.data(), block.size(), decoded.data(), c.rows, c.cols));
    if (decoded == plane) {
      EXPECT_NEAR(full.back().distortion, 0.0, 1e-9 * full.front().distortion);
      ++exact;
    }
    // Stopped where a byte saves a tenth of what it saves on average over the complete curve.
    korvanta::MeasureStop stop;
    stop.slope = 0.1 * (full.front().distortion - full.back().distortion) / double(full.back().length);
    work = plane;
    ASSERT_TRUE(enc.MeasureTile(work.data(), c.rows, c.cols, &bounded, 100000, stop));
    EXPECT_LT(bounded.back().length, full.back().length);
    size_t same = 0;
    for (const RatePoint& b : bounded)
      for (const RatePoint& f : full)
        if (f.budget == b.budget) {
          EXPECT_EQ(f.distortion, b.distortion) << "budget " << b.budget;
          ++same;
        }
    EXPECT_GE(same + 2, bounded.size());
  }
  EXPECT_GE(exact, 3);
}

// The point of a curve a plan at slope lambda takes: the least distortion + lambda * length.
int64_t ChoiceAt(const std::vector<RatePoint>& curve, double lambda) {
  const RatePoint* best = &curve.front();
  for (const RatePoint& p : curve)
    if (p.distortion + lambda * double(p.length) < best->distortion + lambda * double(best->length)) best = &p;
  return best->budget;
}

TEST(RateCurve, BoundedCurveKeepsThePlansAboveItsSlope) {
  // A bounded measuring cuts a group of entries short only when the rest of the group cannot lift
  // its saving to the stop's slope: a group codes its finest bands before its coarse diagonal ones,
  // which can save more per byte. Checkered shading (energy in the diagonal bands) under noise; a
  // plan at any slope above the stop's takes the same point of the bounded curve as of the complete.
  struct Case {
    int period, shading, noise;
  };
  const uint32_t rows = 256, cols = 256;
  for (const Case& c : {Case{6, 80, 2}, Case{6, 80, 4}, Case{6, 80, 8}, Case{8, 40, 8}, Case{12, 40, 2}}) {
    std::mt19937 rng(uint32_t(c.period * 131 + c.noise));
    std::uniform_int_distribution<int> noise(-c.noise, c.noise);
    std::vector<int16_t> plane(size_t(rows) * cols);
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t x = 0; x < cols; ++x)
        plane[size_t(y) * cols + x] =
            int16_t(c.shading * std::sin(x * 6.2832 / c.period) * std::sin(y * 6.2832 / c.period) + noise(rng));
    CTileEncoder enc;
    std::vector<RatePoint> full, bounded;
    std::vector<int16_t> work = plane;
    ASSERT_TRUE(enc.MeasureTile(work.data(), rows, cols, &full, 100000));
    const double average = (full.front().distortion - full.back().distortion) / double(full.back().length);
    for (double share : {8.0, 4.0, 2.0, 1.0, 0.5, 0.25, 0.1}) {
      SCOPED_TRACE(testing::Message() << "period " << c.period << " shading " << c.shading << " noise " << c.noise
                                      << " stop at " << share << " times the average saving");
      korvanta::MeasureStop stop;
      stop.slope = share * average;
      work = plane;
      ASSERT_TRUE(enc.MeasureTile(work.data(), rows, cols, &bounded, 100000, stop));
      for (double above : {1.5, 2.0, 4.0})
        EXPECT_EQ(ChoiceAt(bounded, above * stop.slope), ChoiceAt(full, above * stop.slope)) << above << " x";
    }
  }
}

// The choice rate control makes for a plan that stops a plane at curve point i: what a byte saves on
// the segments after and before it.
korvanta::CoefficientChoice PlanChoiceAt(const std::vector<RatePoint>& curve, size_t i) {
  auto slope = [&](size_t a) {
    return (curve[a].distortion - curve[a + 1].distortion) / double(curve[a + 1].length - curve[a].length);
  };
  korvanta::CoefficientChoice c;
  c.lastEntry = curve[i].entry;
  c.freedSlope = i + 1 < curve.size() ? slope(i) : 0;
  c.spentSlope = i > 0 ? slope(i - 1) : c.freedSlope;
  return c;
}

// A tile plane coded with a budget (and a choice): its length, and its squared error as decoded.
struct Coded {
  uint32_t length = 0;
  double error = 0;
};

Coded CodeAndDecode(const std::vector<int16_t>& plane, uint32_t rows, uint32_t cols, int64_t budget,
                    const korvanta::CoefficientChoice* choice) {
  CTileEncoder enc;
  CTileDecoder dec;
  std::vector<int16_t> work = plane, rebuilt(plane.size()), decoded(plane.size());
  std::vector<uint8_t> block;
  Coded c;
  EXPECT_TRUE(
      enc.EncodeTileWithBudget(work.data(), rows, cols, &block, &c.length, budget, nullptr, nullptr, nullptr, choice));
  EXPECT_TRUE(enc.RebuildTile(work.data(), rows, cols, rebuilt.data()));
  EXPECT_TRUE(dec.DecodeTile(block.data(), block.size(), decoded.data(), rows, cols));
  EXPECT_EQ(rebuilt, decoded);
  for (size_t j = 0; j < plane.size(); ++j) c.error += double(decoded[j] - plane[j]) * double(decoded[j] - plane[j]);
  return c;
}

TEST(RateCurve, RebuiltPlaneIsTheDecodedOne) {
  // Photo-like planes, noise wide enough for bands of ten planes or more (coded in a first pass, and
  // beyond ten not exactly), and shapes with bands one coefficient wide.
  struct Case {
    uint32_t rows, cols;
    int amplitude;  // 0: VariedRaster
  };
  for (const Case& c : {Case{256, 256, 0}, Case{300, 200, 0}, Case{64, 64, 3000}, Case{33, 1, 200}, Case{5, 40, 90}}) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " amplitude " << c.amplitude);
    std::vector<int16_t> plane(size_t(c.rows) * c.cols);
    if (c.amplitude == 0) {
      const std::vector<uint8_t> raster = VariedRaster(c.cols, c.rows, 1, 3);
      plane.assign(raster.begin(), raster.end());
    } else {
      std::mt19937 rng(c.rows);
      std::uniform_int_distribution<int> noise(-c.amplitude, c.amplitude);
      for (int16_t& v : plane) v = int16_t(noise(rng));
    }
    CTileEncoder enc;
    CTileDecoder dec;
    std::vector<int16_t> work = plane;
    std::vector<RatePoint> curve;
    ASSERT_TRUE(enc.MeasureTile(work.data(), c.rows, c.cols, &curve));
    // Budgets on the curve, between its points, and beyond both ends.
    std::vector<int64_t> budgets = {-1, 0, 1, 37, korvanta::kFullBudget};
    for (size_t i = 0; i < curve.size(); i += 1 + curve.size() / 12) {
      budgets.push_back(curve[i].budget);
      if (curve[i].budget != korvanta::kFullBudget) budgets.push_back(curve[i].budget + 3);
    }
    for (int64_t budget : budgets) {
      std::vector<uint8_t> block;
      uint32_t length = 0;
      work = plane;
      ASSERT_TRUE(enc.EncodeTileWithBudget(work.data(), c.rows, c.cols, &block, &length, budget, nullptr, nullptr));
      std::vector<int16_t> rebuilt(plane.size()), decoded(plane.size());
      ASSERT_TRUE(enc.RebuildTile(work.data(), c.rows, c.cols, rebuilt.data()));
      ASSERT_TRUE(dec.DecodeTile(block.data(), block.size(), decoded.data(), c.rows, c.cols));
      ASSERT_EQ(rebuilt, decoded) << "budget " << budget;
    }
    // With the choice a plan at each point makes (coefficients changed before coding).
    for (size_t i = 0; i < curve.size(); i += 1 + curve.size() / 12) {
      const korvanta::CoefficientChoice choice = PlanChoiceAt(curve, i);
      std::vector<uint8_t> block;
      uint32_t length = 0;
      work = plane;
      ASSERT_TRUE(enc.EncodeTileWithBudget(work.data(), c.rows, c.cols, &block, &length, curve[i].budget, nullptr,
                                           nullptr, nullptr, &choice));
      std::vector<int16_t> rebuilt(plane.size()), decoded(plane.size());
      ASSERT_TRUE(enc.RebuildTile(work.data(), c.rows, c.cols, rebuilt.data()));
      ASSERT_TRUE(dec.DecodeTile(block.data(), block.size(), decoded.data(), c.rows, c.cols));
      ASSERT_EQ(rebuilt, decoded) << "point " << i;
    }
  }
}

TEST(CoefficientChoice, LowersTheErrorAtTheSameBudget) {
  // At points along the curve (where a plan stops a plane), the same budget with the choice decodes
  // to less error in the plane: what it drops costs more than it saves, what it adds saves more.
  struct Case {
    uint32_t rows, cols, seed;
  };
  for (const Case& c : {Case{256, 256, 3}, Case{200, 136, 9}}) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
    const std::vector<uint8_t> raster = VariedRaster(c.cols, c.rows, 1, c.seed);
    const std::vector<int16_t> plane(raster.begin(), raster.end());
    CTileEncoder enc;
    std::vector<int16_t> work = plane;
    std::vector<RatePoint> curve;
    ASSERT_TRUE(enc.MeasureTile(work.data(), c.rows, c.cols, &curve));
    double plainCost = 0, chosenCost = 0;
    int lower = 0, points = 0;
    for (size_t i = curve.size() / 8; i + 1 < curve.size(); i += curve.size() / 8, ++points) {
      SCOPED_TRACE(i);
      const korvanta::CoefficientChoice choice = PlanChoiceAt(curve, i);
      const Coded plain = CodeAndDecode(plane, c.rows, c.cols, curve[i].budget, nullptr);
      const Coded chosen = CodeAndDecode(plane, c.rows, c.cols, curve[i].budget, &choice);
      EXPECT_LE(chosen.length, curve[i].length);  // the budget still bounds the block
      const double slope = choice.freedSlope;
      plainCost += plain.error + slope * plain.length;
      chosenCost += chosen.error + slope * chosen.length;
      lower += chosen.error + slope * chosen.length < plain.error + slope * plain.length;
    }
    EXPECT_LT(chosenCost, plainCost);
    EXPECT_GE(lower, points - 1);
  }
}

TEST(CoefficientChoice, DroppingNeverLengthensTheBlock) {
  // Significances only dropped, at the planes a plan stopping a third of the way along the curve would
  // code last, then everything coded (the same stop point): the block never gets longer, and shorter
  // the higher the slope.
  const std::vector<uint8_t> raster = VariedRaster(160, 192, 1, 5);
  const std::vector<int16_t> plane(raster.begin(), raster.end());
  CTileEncoder enc;
  std::vector<int16_t> work = plane;
  std::vector<RatePoint> curve;
  ASSERT_TRUE(enc.MeasureTile(work.data(), 192, 160, &curve));
  const Coded plain = CodeAndDecode(plane, 192, 160, korvanta::kFullBudget, nullptr);
  EXPECT_EQ(plain.error, 0.0);
  uint32_t shorter = plain.length;
  for (double freedSlope : {4.0, 16.0, 64.0, 256.0, 1024.0}) {
    SCOPED_TRACE(freedSlope);
    korvanta::CoefficientChoice choice;
    choice.lastEntry = curve[curve.size() / 3].entry;
    choice.freedSlope = freedSlope;
    choice.spentSlope = 1e300;  // nothing is worth adding
    const Coded chosen = CodeAndDecode(plane, 192, 160, korvanta::kFullBudget, &choice);
    EXPECT_LE(chosen.length, shorter);
    const bool shortened = chosen.length < plain.length;
    EXPECT_EQ(shortened, chosen.error > 0);  // a shorter block has dropped something
    shorter = chosen.length;
  }
  EXPECT_LT(shorter, plain.length - plain.length / 20);
}

TEST(CoefficientChoice, WordsTheChoiceMayChange) {
  // A band at plane 2 (bit 4) of six planes: words significant before (magnitude 8 or more) stay; one
  // at 4..7 may be dropped, one at 3 (above half of 5, what 4 rebuilds to) may be raised to 4, one at 2
  // or below never changes. Extreme slopes decide every candidate one way.
  struct Case {
    uint16_t word;
    double freedSlope, spentSlope;
    uint16_t after;
  };
  const Case cases[] = {
      {12, 1e9, 1e-9, 12},                  // significant before: never
      {5, 1e9, 1e-9, 0},                    // dropped: costs more than a freed byte buys
      {5, 1e-9, 1e9, 5},                    // kept
      {0x8000 | 6, 1e9, 1e-9, 0},           // dropped, sign and all
      {3, 1e9, 1e-9, 4},                    // raised to the plane's bit
      {0x8000 | 3, 1e9, 1e-9, 0x8000 | 4},  // keeping its sign
      {3, 1e-9, 1e9, 3},                    // not worth its bytes
      {2, 1e9, 1e-9, 2},                    // saves nothing significant
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "word " << c.word << " slopes " << c.freedSlope << " " << c.spentSlope);
    // Neighbours significant before on the row above, zeros elsewhere: the word at (4, 8).
    std::vector<uint16_t> words(16 * 16, 0);
    for (uint32_t x = 6; x < 11; ++x) words[3 * 16 + x] = 9;
    words[4 * 16 + 8] = c.word;
    const korvanta::BandAtPlane band{words.data(), 16, words.size(), 6, 2, 1.0};
    std::vector<uint8_t> codes(words.size());
    const size_t changed = korvanta::ChooseSignificances(band, c.freedSlope, c.spentSlope, codes.data());
    EXPECT_EQ(words[4 * 16 + 8], c.after);
    EXPECT_EQ(changed, c.after != c.word ? 1u : 0u);
    for (uint32_t x = 6; x < 11; ++x) EXPECT_EQ(words[3 * 16 + x], 9);
  }
}

// The choice as its header states it, word by word with nothing skipped: the costs counted from the band
// as it comes, each word not significant before the plane above half the rebuilt value weighed in coding
// order with the choices before it, the neighbours' contexts taken from the words as they then are.
size_t ReferenceChoice(const korvanta::BandAtPlane& band, double freedSlope, double spentSlope) {
  using korvanta::PlaneRebuild;
  const uint32_t bit = 1u << band.plane, above = PlaneRebuild(band.planes, band.plane + 1).known;
  const uint32_t known = PlaneRebuild(band.planes, band.plane).known;
  const int32_t rebuilt = int32_t(bit | PlaneRebuild(band.planes, band.plane).fill);
  const ptrdiff_t w = band.width, size = ptrdiff_t(band.size);
  uint16_t* const words = band.words;
  auto significant = [&](ptrdiff_t j) { return j >= 0 && (words[j] & known) != 0; };
  auto context = [&](ptrdiff_t j) {
    return uint32_t(significant(j - 1)) | uint32_t(significant(j - w)) << 1 | uint32_t(significant(j - w - 1)) << 2 |
           uint32_t(significant(j - w + 1)) << 3;
  };
  uint32_t count[2][16] = {};
  for (ptrdiff_t j = 0; j < size; ++j)
    if ((words[j] & above) == 0) ++count[(words[j] & bit) != 0][context(j)];
  double bits[2][16];
  for (int cx = 0; cx < 16; ++cx)
    for (int d = 0; d < 2; ++d) bits[d][cx] = std::log2((count[0][cx] + count[1][cx] + 1.0) / (count[d][cx] + 0.5));
  // The bits the decision of word j costs more with the word at place of its context significant.
  auto placeBits = [&](ptrdiff_t j, uint32_t place) {
    if (j >= size || (words[j] & above) != 0) return 0.0;
    const int d = (words[j] & bit) != 0;
    const uint32_t cx = context(j);
    return bits[d][cx | place] - bits[d][cx & ~place];
  };
  size_t changed = 0;
  for (ptrdiff_t i = 0; i < size; ++i) {
    const int32_t m = words[i] & 0x7FFF;
    if ((words[i] & above) != 0 || 2 * m <= rebuilt) continue;
    const bool was = (words[i] & bit) != 0;
    const uint32_t cx = context(i);
    // The later neighbours: left of i + 1, up-right of i + w - 1, up of i + w, up-left of i + w + 1.
    double extra = placeBits(i + 1, w == 2 ? 9 : 1);  // in a band two wide, i + 1 has i in two places
    if (w != 2) extra += placeBits(i + w - 1, 8);
    extra += placeBits(i + w, 2);
    extra += placeBits(i + w + 1, 4);
    const double own = bits[1][cx] - bits[0][cx] + 1.0;
    const double perSaving = 8.0 * band.gain / (was ? freedSlope : spentSlope);
    const bool worth = perSaving * double(m * m - (m - rebuilt) * (m - rebuilt)) >= own + extra;
    if (worth == was) continue;
    words[i] = uint16_t(was ? 0u : (words[i] & 0x8000u) | bit);
    ++changed;
  }
  return changed;
}

TEST(CoefficientChoice, AgreesWithTheWordByWordChoice) {
  // Bands of wavelet-like words (mostly small, a few large, either sign) in shapes whose sizes end
  // inside a block of 64 and rows of two; slopes that give the few candidates of photographs, and
  // extreme ones whose candidates span hundreds of magnitudes.
  struct Case {
    uint32_t width, height, planes, plane;
    double freedSlope, spentSlope;
  };
  const Case cases[] = {
      {64, 64, 8, 3, 30, 45},    {100, 37, 9, 2, 12, 20},      {2, 150, 7, 1, 40, 40},    {3, 91, 8, 4, 60, 70},
      {17, 17, 12, 3, 200, 300}, {129, 65, 10, 5, 2000, 3000}, {40, 40, 8, 3, 3000, 0.5}, {33, 50, 9, 2, 1e4, 1e-4},
  };
  std::mt19937 rng(7);
  std::geometric_distribution<int> magnitude(0.12);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " plane " << c.plane << " slopes "
                                    << c.freedSlope << " " << c.spentSlope);
    std::vector<uint16_t> words(size_t(c.width) * c.height);
    const int32_t limit = (1 << c.planes) - 1;
    for (uint16_t& word : words) word = uint16_t(std::min(magnitude(rng), limit) | (rng() & 1 ? 0x8000 : 0));
    std::vector<uint16_t> expected = words;
    const korvanta::BandAtPlane band{words.data(), c.width, words.size(), c.planes, c.plane, 0.7};
    korvanta::BandAtPlane reference = band;
    reference.words = expected.data();
    const size_t changes = ReferenceChoice(reference, c.freedSlope, c.spentSlope);
    std::vector<uint8_t> codes(words.size());
    EXPECT_EQ(korvanta::ChooseSignificances(band, c.freedSlope, c.spentSlope, codes.data()), changes);
    EXPECT_EQ(words, expected);
    EXPECT_GT(changes, 0u);
  }
}

// Decodes a memory stream with the classic entry point and checks every block on its own.
std::vector<uint8_t> DecodeStream(const std::vector<uint8_t>& stream, size_t rasterBytes) {
  using namespace korvanta;
  const MemoryStreamHeader h = ReadMemoryStreamHeader(stream.data());
  const size_t dataStart = kMemoryHeaderSize + size_t(kTileInfoSize) * h.tileCount;
  CTileDecoder dec;
  for (uint32_t i = 0; i < h.tileCount; ++i) {
    const TileInfo t = ReadTileInfo(stream.data() + kMemoryHeaderSize + kTileInfoSize * i);
    const size_t at = dataStart + t.offset + 2;
    EXPECT_LE(at + t.codedLength, stream.size());
    std::vector<int16_t> plane(size_t(t.rows) * t.cols);
    EXPECT_TRUE(dec.DecodeTile(stream.data() + at, t.codedLength, plane.data(), t.rows, t.cols)) << "block " << i;
  }
  std::vector<uint8_t> out(rasterBytes);
  EXPECT_EQ(DecompressImageMemory(stream.data(), uint32_t(stream.size()), out.data(), uint32_t(out.size()), 0, 0), 1);
  return out;
}

struct Target {
  uint32_t bands;
  uint64_t bytes;  // 0: PSNR target
  double psnr;
};

// Curves of falling distortion at rising lengths, some with dents off their hulls; every third repeats
// the one before, so slopes tie across planes.
std::vector<korvanta::PlaneCurve> RandomCurves(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(1, 400), points(2, 30);
  std::uniform_real_distribution<double> fall(0.2, 1.0);
  std::vector<korvanta::PlaneCurve> curves(count);
  for (size_t i = 0; i < count; ++i) {
    if (i % 3 == 2) {
      curves[i] = curves[i - 1];
      continue;
    }
    korvanta::PlaneCurve& c = curves[i];
    c.weight = i % 2 ? 3.0 : 0.6875;
    double distortion = 1e6 * fall(rng);
    int64_t budget = -1;
    uint64_t length = 40;
    const int n = points(rng);
    for (int k = 0; k < n; ++k) {
      c.points.push_back(RatePoint{budget, length, distortion, k});
      const int bytes = step(rng);
      budget += bytes;
      length += uint64_t(bytes);
      distortion *= fall(rng);
    }
    c.points.push_back(RatePoint{korvanta::kFullBudget, length + 5, 0.0, korvanta::kScheduleLength - 1});
  }
  return curves;
}

// Curves taken in row by row, or some of them taken in again once measured further, plan as an
// allocator that takes them all at once.
TEST(RateAllocation, CurvesTakenInStepsOrAgainPlanAsAllAtOnce) {
  std::vector<korvanta::PlaneCurve> curves = RandomCurves(50, 7);
  auto expectSamePlans = [&](const korvanta::RateAllocator& x, const korvanta::RateAllocator& y) {
    auto same = [](const korvanta::Allocation& a, const korvanta::Allocation& b) {
      EXPECT_EQ(a.budgets, b.budgets);
      EXPECT_EQ(a.entries, b.entries);
      EXPECT_EQ(a.nextSlopes, b.nextSlopes);
      EXPECT_EQ(a.lastSlopes, b.lastSlopes);
      EXPECT_EQ(a.length, b.length);
      EXPECT_EQ(a.distortion, b.distortion);
      EXPECT_EQ(a.slope, b.slope);
    };
    uint64_t shortest = 0, longest = 0;
    for (const korvanta::PlaneCurve& c : curves) shortest += c.points.front().length, longest += c.points.back().length;
    for (int k = 0; k <= 10; ++k) {
      SCOPED_TRACE(k);
      korvanta::Allocation a, b;
      const uint64_t length = shortest + (longest - shortest) * uint64_t(k) / 10;
      ASSERT_TRUE(x.ForLength(length, &a));
      ASSERT_TRUE(y.ForLength(length, &b));
      same(a, b);
      x.ForDistortion(a.distortion * 1.01, &a);
      y.ForDistortion(b.distortion * 1.01, &b);
      same(a, b);
    }
  };
  korvanta::RateAllocator steps(curves, 0);
  for (size_t count = 0; count < curves.size();) {
    count = std::min(curves.size(), count + 7);
    steps.Extend(count);
  }
  {
    SCOPED_TRACE("in steps");
    expectSamePlans(korvanta::RateAllocator(curves), steps);
  }
  // Planes measured again get curves of other lengths and slopes, twice over.
  for (uint32_t seed : {8u, 9u}) {
    SCOPED_TRACE(seed);
    const std::vector<korvanta::PlaneCurve> further = RandomCurves(curves.size(), seed);
    std::vector<bool> kept(curves.size(), true);
    for (size_t i = seed % 4; i < curves.size(); i += 4) {
      curves[i] = further[i];
      kept[i] = false;
    }
    steps.Retake(kept);
    expectSamePlans(korvanta::RateAllocator(curves), steps);
  }
}

// Planes whose blocks are coded keep their lengths; the others share what is left of the limit.
TEST(RateAllocation, SettledPlanesKeepTheirLengths) {
  const std::vector<korvanta::PlaneCurve> curves = RandomCurves(30, 9);
  const korvanta::RateAllocator allocator(curves);
  uint64_t shortest = 0, longest = 0;
  for (const korvanta::PlaneCurve& c : curves) shortest += c.points.front().length, longest += c.points.back().length;
  const uint64_t limit = (shortest + longest) / 2;
  korvanta::Allocation planned, again;
  ASSERT_TRUE(allocator.ForLength(limit, &planned));
  // The first ten planes coded 7 bytes short of their plan, or all planes exactly to it.
  for (size_t settledCount : {size_t(10), curves.size()}) {
    SCOPED_TRACE(settledCount);
    std::vector<int64_t> settled(curves.size(), korvanta::RateAllocator::kUnsettled);
    uint64_t settledLength = 0;
    for (size_t i = 0; i < settledCount; ++i) {
      settled[i] = int64_t(planned.lengths[i]) - (settledCount < curves.size() ? 7 : 0);
      settledLength += uint64_t(settled[i]);
    }
    ASSERT_TRUE(allocator.ForLength(limit, &again, settled));
    uint64_t total = settledLength;
    for (size_t i = settledCount; i < curves.size(); ++i) total += again.lengths[i];
    EXPECT_EQ(again.length, total);
    EXPECT_LE(again.length, limit);
    if (settledCount == curves.size()) {
      EXPECT_EQ(again.length, planned.length);
    }
  }
}

// A rate-controlled memory stream of a raster, cut to its length.
std::vector<uint8_t> RateStream(const std::vector<uint8_t>& raster, uint32_t width, uint32_t height, uint32_t bands,
                                const KorvantaRateOptions& o, KorvantaRateStats* stats = nullptr) {
  std::vector<uint8_t> stream(KorvantaMemoryStreamBound(int32_t(height), int32_t(width), int32_t(bands)));
  uint32_t length = 0;
  EXPECT_EQ(
      KorvantaCompressImageMemoryRate(raster.data(), int32_t(height), int32_t(width), 8 * int32_t(bands),
                                      int32_t(bands), stream.data(), uint32_t(stream.size()), &length, &o, stats),
      KORVANTA_STATUS_OK);
  stream.resize(length);
  return stream;
}

TEST(RateControl, MemoryStreamsMeetTheTargetAndDecode) {
  const uint32_t width = 700, height = 530;
  const Target targets[] = {{1, 30000, 0}, {1, 0, 38.0}, {3, 60000, 0}, {3, 0, 36.5}, {3, 0, 45.0}};
  for (const Target& t : targets) {
    const std::vector<uint8_t> raster = VariedRaster(width, height, t.bands, 7);
    const uint64_t bound = KorvantaMemoryStreamBound(int32_t(height), int32_t(width), int32_t(t.bands));
    std::vector<uint8_t> stream(bound);
    uint32_t length = 0;
    const KorvantaRateOptions o = Options(t.bytes, 0, t.psnr);
    KorvantaRateStats s = NewStats();
    ASSERT_EQ(
        KorvantaCompressImageMemoryRate(raster.data(), int32_t(height), int32_t(width), 8 * int32_t(t.bands),
                                        int32_t(t.bands), stream.data(), uint32_t(stream.size()), &length, &o, &s),
        KORVANTA_STATUS_OK);
    stream.resize(length);
    EXPECT_EQ(s.compress.compressedBytes, length);
    const std::vector<uint8_t> out = DecodeStream(stream, raster.size());
    const uint64_t error = SquaredError(raster.data(), out.data(), raster.size());
    EXPECT_DOUBLE_EQ(s.meanSquaredError, double(error) / double(raster.size()));
    EXPECT_DOUBLE_EQ(s.psnr, 10 * std::log10(65025.0 * double(raster.size()) / double(error)));
    if (t.bytes != 0) {
      EXPECT_LE(length, t.bytes);
      EXPECT_GT(length, t.bytes * 0.98);
    } else {
      EXPECT_GE(s.psnr, t.psnr);
      EXPECT_LT(s.psnr, t.psnr + 0.1);
    }
  }
}

TEST(RateControl, BeatsTheUniformBudgetAtTheSameSize) {
  const uint32_t width = 768, height = 512;
  for (uint32_t bands : {1u, 3u}) {
    const std::vector<uint8_t> raster = VariedRaster(width, height, bands, 3);
    std::vector<uint8_t> stream(KorvantaMemoryStreamBound(int32_t(height), int32_t(width), int32_t(bands)));
    uint32_t length = 0;
    ASSERT_EQ(CompressImageMemory(raster.data(), int32_t(height), int32_t(width), 8 * int32_t(bands), int32_t(bands),
                                  stream.data(), uint32_t(stream.size()), &length, 12.0f, 0),
              1);
    stream.resize(length);
    const double uniform =
        10 * std::log10(65025.0 * double(raster.size()) /
                        double(SquaredError(raster.data(), DecodeStream(stream, raster.size()).data(), raster.size())));
    const KorvantaRateOptions o = Options(length, 0, 0);
    KorvantaRateStats s = NewStats();
    stream.assign(stream.capacity(), 0);
    ASSERT_EQ(KorvantaCompressImageMemoryRate(raster.data(), int32_t(height), int32_t(width), 8 * int32_t(bands),
                                              int32_t(bands), stream.data(), uint32_t(stream.size()), &length, &o, &s),
              KORVANTA_STATUS_OK);
    EXPECT_GT(s.psnr, uniform + 0.3) << bands << " band(s)";
  }
}

// A size target's budgets take in, row by row, what the blocks of the rows coded before left unused:
// still the same bytes for any thread count.
TEST(RateControl, SameBytesForAnyThreadCount) {
  struct Case {
    uint32_t width, height, bands;
    uint64_t bytes;
    double psnr;
  };
  for (const Case& c : {Case{600, 600, 3, 0, 37.0}, Case{520, 1100, 3, 70000, 0}, Case{300, 2600, 1, 60000, 0}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bands);
    const std::vector<uint8_t> raster = VariedRaster(c.width, c.height, c.bands, 11);
    std::vector<uint8_t> streams[3];
    for (uint32_t threads : {1u, 2u, 3u})
      streams[threads - 1] = RateStream(raster, c.width, c.height, c.bands, Options(c.bytes, 0, c.psnr, threads));
    EXPECT_EQ(streams[0], streams[1]);
    EXPECT_EQ(streams[0], streams[2]);
  }
}

// What the blocks leave of their planned lengths goes to the tile rows after them: a size target is
// used up but for what the last two rows leave (they are coding when the one before is done), well
// under 20 bytes a plane.
TEST(RateControl, SizeTargetUsedUp) {
  const uint32_t width = 300, height = 2600;  // ten tile rows of one tile
  const std::vector<uint8_t> raster = VariedRaster(width, height, 1, 5);
  for (uint64_t bytes : {20000u, 60000u, 150000u}) {
    const std::vector<uint8_t> stream = RateStream(raster, width, height, 1, Options(bytes, 0, 0));
    EXPECT_LE(stream.size(), bytes);
    EXPECT_LT(bytes - stream.size(), 40u) << bytes << " bytes";  // without: about 90
    // Without stats the exact error is left out, and nothing else: asked for, the same bytes.
    KorvantaRateStats s = NewStats();
    EXPECT_EQ(RateStream(raster, width, height, 1, Options(bytes, 0, 0), &s), stream) << bytes << " bytes";
    EXPECT_GT(s.psnr, 0);
  }
}

// A file compressed with its source's rows held in one band, which reads a tile row only once the one
// before is written, gets the bytes of one compressed with two.
TEST(RateControl, FileSameBytesWithOneRowBand) {
  kvtest::TempDir dir;
  const uint32_t width = 2100, height = 800;  // a band of tile rows takes 0.5 to 1 MiB
  ASSERT_TRUE(kvtest::WriteFile(dir / "in.bmp", kvtest::MakeBmp(width, height, 8, 9)));
  auto compress = [&](const char* name, const char* bandLimitMb, uint32_t threads) {
    if (bandLimitMb) setenv("KORVANTA_MAX_BAND_MB", bandLimitMb, 1);
    const KorvantaRateOptions o = Options(0, 0.9, 0, threads);
    EXPECT_EQ(
        KorvantaCompressImageFileRate((dir / "in.bmp").c_str(), (dir / name).c_str(), KORVANTA_KIND_BMP, &o, nullptr),
        KORVANTA_STATUS_OK);
    unsetenv("KORVANTA_MAX_BAND_MB");
    return kvtest::ReadFile(dir / name);
  };
  const std::vector<uint8_t> two = compress("two.cmp", nullptr, 2);
  ASSERT_FALSE(two.empty());
  EXPECT_LE(two.size(), size_t(0.9 * width * height / 8));
  EXPECT_EQ(compress("one.cmp", "1", 2), two);
  EXPECT_EQ(compress("one1.cmp", "1", 1), two);
}

TEST(RateControl, FilesDecodeWithTheClassicEntryPoint) {
  // Grey rows of 601 pixels carry fill bytes, which do not count in the PSNR. A picture whose lower
  // part is smooth needs less than its first tile rows suggest: the curves bounded from them are
  // measured again, from the file read afresh.
  struct FileCase {
    uint32_t width, height, bits;
    double bpp, psnr;
    bool smoothBelow;
  };
  for (const FileCase& c : {FileCase{601, 517, 8, 0.8, 0, false}, FileCase{640, 480, 24, 0, 37.0, false},
                            FileCase{520, 1100, 8, 1.0, 0, true}, FileCase{520, 1100, 24, 0, 36.0, true}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bits);
    kvtest::TempDir dir;
    std::vector<uint8_t> bmp = kvtest::MakeBmp(c.width, c.height, c.bits, 5);
    if (c.smoothBelow) {  // rows are stored from the bottom up
      const uint32_t stride = ((c.bits * c.width + 31) / 32) * 4;
      for (uint32_t y = 0; y < c.height * 2 / 3; ++y)
        for (uint32_t x = 0; x < stride; ++x)
          bmp[kvtest::GetLE32(bmp, 10) + size_t(y) * stride + x] = uint8_t(60 + y / 8);
    }
    ASSERT_TRUE(kvtest::WriteFile(dir / "in.bmp", bmp));
    const KorvantaRateOptions o = Options(0, c.bpp, c.psnr);
    KorvantaRateStats s = NewStats();
    ASSERT_EQ(
        KorvantaCompressImageFileRate((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), KORVANTA_KIND_BMP, &o, &s),
        KORVANTA_STATUS_OK);
    const uint64_t size = kvtest::ReadFile(dir / "c.cmp").size();
    EXPECT_EQ(size, s.compress.compressedBytes);
    ASSERT_EQ(KorvantaCompressImageFileRate((dir / "in.bmp").c_str(), (dir / "quiet.cmp").c_str(), KORVANTA_KIND_BMP,
                                            &o, nullptr),
              KORVANTA_STATUS_OK);
    EXPECT_EQ(kvtest::ReadFile(dir / "quiet.cmp"), kvtest::ReadFile(dir / "c.cmp")) << "without stats";
    ASSERT_EQ(DecompressImageFile((dir / "c.cmp").c_str(), (dir / "out.bmp").c_str()), 1);
    const std::vector<uint8_t> out = kvtest::ReadFile(dir / "out.bmp");
    const uint32_t stride = ((c.bits * c.width + 31) / 32) * 4, rowBytes = c.width * c.bits / 8;
    const size_t inAt = kvtest::GetLE32(bmp, 10), outAt = kvtest::GetLE32(out, 10);
    ASSERT_GE(out.size(), outAt + size_t(stride) * c.height);
    uint64_t error = 0;
    for (uint32_t y = 0; y < c.height; ++y)
      error += SquaredError(bmp.data() + inAt + size_t(y) * stride, out.data() + outAt + size_t(y) * stride, rowBytes);
    const double samples = double(c.height) * rowBytes;
    EXPECT_DOUBLE_EQ(s.meanSquaredError, double(error) / samples);
    if (c.bpp != 0) {
      EXPECT_LE(double(size), std::floor(c.bpp * c.width * c.height / 8));
    } else {
      EXPECT_GE(s.psnr, c.psnr);
      EXPECT_LT(s.psnr, c.psnr + 0.1);
    }
  }
}

TEST(RateControl, TargetsThatCannotBeUsedOrMet) {
  const std::vector<uint8_t> raster = VariedRaster(300, 280, 3, 2);
  std::vector<uint8_t> stream(KorvantaMemoryStreamBound(280, 300, 3));
  uint32_t length = 0;
  const double nan = std::nan(""), inf = INFINITY;
  struct Bad {
    uint64_t bytes;
    double bpp, psnr;
    KorvantaStatus status;
  };
  const Bad cases[] = {
      {0, 0, 0, KORVANTA_STATUS_INVALID_ARGUMENT},      {0, 0, -30, KORVANTA_STATUS_INVALID_ARGUMENT},
      {0, 0, nan, KORVANTA_STATUS_INVALID_ARGUMENT},    {0, 0, inf, KORVANTA_STATUS_INVALID_ARGUMENT},
      {0, -1, 0, KORVANTA_STATUS_INVALID_ARGUMENT},     {0, nan, 0, KORVANTA_STATUS_INVALID_ARGUMENT},
      {1000, 0, 30, KORVANTA_STATUS_INVALID_ARGUMENT},  {0, 1.0, 30, KORVANTA_STATUS_INVALID_ARGUMENT},
      {100, 0, 0, KORVANTA_STATUS_TARGET_UNREACHABLE},  {0, 0.001, 0, KORVANTA_STATUS_TARGET_UNREACHABLE},
      {0, 1e-6, 0, KORVANTA_STATUS_TARGET_UNREACHABLE}, {0, 1e-300, 0, KORVANTA_STATUS_TARGET_UNREACHABLE},
  };
  for (const Bad& b : cases) {
    const KorvantaRateOptions o = Options(b.bytes, b.bpp, b.psnr);
    EXPECT_EQ(KorvantaCompressImageMemoryRate(raster.data(), 280, 300, 24, 3, stream.data(), uint32_t(stream.size()),
                                              &length, &o, nullptr),
              b.status)
        << b.bytes << " " << b.bpp << " " << b.psnr;
  }
  // An options struct older than this one is refused.
  KorvantaRateOptions old = Options(0, 0, 30);
  old.size = 8;
  EXPECT_EQ(KorvantaCompressImageMemoryRate(raster.data(), 280, 300, 24, 3, stream.data(), uint32_t(stream.size()),
                                            &length, &old, nullptr),
            KORVANTA_STATUS_INVALID_ARGUMENT);
  // A destination too small for the stream.
  const KorvantaRateOptions fits = Options(0, 2.0, 0);
  EXPECT_EQ(
      KorvantaCompressImageMemoryRate(raster.data(), 280, 300, 24, 3, stream.data(), 2000, &length, &fits, nullptr),
      KORVANTA_STATUS_BUFFER_TOO_SMALL);
  // A PSNR only the complete coding reaches gives it: the image comes back exactly.
  const KorvantaRateOptions high = Options(0, 0, 500);
  KorvantaRateStats s = NewStats();
  ASSERT_EQ(KorvantaCompressImageMemoryRate(raster.data(), 280, 300, 24, 3, stream.data(), uint32_t(stream.size()),
                                            &length, &high, &s),
            KORVANTA_STATUS_OK);
  EXPECT_TRUE(std::isinf(s.psnr));
  EXPECT_EQ(s.compress.inexactBlocks, 0u);
  // So do sizes beyond any coding, up to the largest there are, on one tile plane (its share is all of them).
  const std::vector<uint8_t> tile = VariedRaster(64, 64, 1, 5);
  for (const KorvantaRateOptions& huge : {Options(UINT64_MAX, 0, 0), Options(0, 1e300, 0)}) {
    KorvantaRateStats h = NewStats();
    ASSERT_EQ(KorvantaCompressImageMemoryRate(tile.data(), 64, 64, 8, 1, stream.data(), uint32_t(stream.size()),
                                              &length, &huge, &h),
              KORVANTA_STATUS_OK);
    EXPECT_TRUE(std::isinf(h.psnr));
  }
  // A file run that fails leaves nothing behind.
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::WriteFile(dir / "in.bmp", kvtest::MakeBmp(300, 280, 24)));
  const KorvantaRateOptions tiny = Options(200, 0, 0);
  EXPECT_EQ(KorvantaCompressImageFileRate((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), KORVANTA_KIND_BMP, &tiny,
                                          nullptr),
            KORVANTA_STATUS_TARGET_UNREACHABLE);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"in.bmp"});
}

// Vertical stripes of two values: every detail coefficient of the tile is the same, and its low bits are
// the ones a decoder fills in, so a measured point well short of the complete coding is estimated exact.
// Coding that budget goes on into the next plane and is not; a PSNR above what it reaches must still end
// at the complete coding rather than be reported out of reach.
TEST(RateControl, PsnrTargetsReachTheCompleteCodingPastPointsEstimatedExact) {
  const int32_t width = 16, height = 17;
  std::vector<uint8_t> raster(size_t(width) * height);
  for (size_t i = 0; i < raster.size(); ++i) raster[i] = i % 2 ? 0x44 : 0xF7;
  for (const double target : {50.0, 60.0, 90.0}) {
    SCOPED_TRACE(target);
    std::vector<uint8_t> stream(KorvantaMemoryStreamBound(height, width, 1));
    uint32_t length = 0;
    const KorvantaRateOptions o = Options(0, 0, target, 1);
    KorvantaRateStats s = NewStats();
    ASSERT_EQ(KorvantaCompressImageMemoryRate(raster.data(), height, width, 8, 1, stream.data(),
                                              uint32_t(stream.size()), &length, &o, &s),
              KORVANTA_STATUS_OK);
    stream.resize(length);
    const std::vector<uint8_t> out = DecodeStream(stream, raster.size());
    const uint64_t error = SquaredError(raster.data(), out.data(), raster.size());
    EXPECT_EQ(s.meanSquaredError, double(error) / double(raster.size()));
    EXPECT_GE(s.psnr, target);
    if (target >= 60) {
      EXPECT_EQ(error, 0u);
    }
  }
}

#ifdef KV_CLI_PATH
int RunCli(const std::string& args, std::string* out) {
  FILE* p = popen((std::string(KV_CLI_PATH) + " " + args + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(RateControl, CommandOptions) {
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::WriteFile(dir / "in.bmp", kvtest::MakeBmp(300, 280, 24)));
  const std::string files = " " + (dir / "in.bmp") + " " + (dir / "c.cmp");
  struct Cli {
    const char* args;
    int status;
    const char* says;
  };
  const Cli cases[] = {
      {"--target-psnr 35", 0, "rate control: PSNR 35."},
      {"--target-size 20000", 0, "rate control: PSNR "},
      {"--target-bpp 1.5", 0, "rate control: PSNR "},
      {"--target-psnr -3", 2, "--target-psnr needs a number above 0"},
      {"--target-psnr nan", 2, "--target-psnr needs a number above 0"},
      {"--target-psnr 0", 2, "--target-psnr needs a number above 0"},
      {"--target-bpp inf", 2, "--target-bpp needs a number above 0"},
      {"--target-size 12.5", 2, "--target-size needs a whole number of bytes"},
      {"--target-size 5000 --target-psnr 30", 2, "give one of"},
      {"--target-psnr 30 --ratio 10", 2, "give one of"},
      {"--target-size 300", 1, "target cannot be reached"},
      {"--target-bpp 0.00001", 1, "target cannot be reached"},
  };
  for (const Cli& c : cases) {
    std::string out;
    EXPECT_EQ(RunCli("compress" + files + " " + c.args, &out), c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
  std::string out;
  ASSERT_TRUE(kvtest::WriteFile(dir / "in.raw", VariedRaster(300, 280, 1, 4)));
  EXPECT_EQ(RunCli("mem-compress --width 300 --height 280 --bands 1 --target-psnr 40 " + (dir / "in.raw") + " " +
                       (dir / "s.kvs"),
                   &out),
            0)
      << out;
  EXPECT_NE(out.find("rate control: PSNR 40.0"), std::string::npos) << out;
}
#endif

}  // namespace
