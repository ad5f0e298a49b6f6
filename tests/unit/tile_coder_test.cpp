// Tile encoder and decoder: schedule, worked blocks, reconstruction rules, budgets, round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "coding/lifting53.h"
#include "coding/mq_coder.h"
#include "coding/tile_coder.h"
#include "coding/tile_tables.h"

namespace korvanta {
namespace {

// The top byte is cast before its shift because 0x80 or more shifted by 24 would not fit in a
// signed int; the lower bytes fit.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// An encoded tile with accessors for its header. The block starts with g.ll 16-bit LL values, then
// a 36-byte header: entries left, stop coefficient, fifteen plane counts, a zero byte and three
// field lengths. The sign, significance and raw fields follow in that order. The accessors need g
// computed first, since it places the header.
struct Block {
  std::vector<uint8_t> bytes;
  TileGeometry g;
  TileEncodeReport report;
  uint32_t llWidth = 0, llHeight = 0;

  const uint8_t* header() const { return bytes.data() + 2 * g.ll; }
  // Counts from the end of the 135-entry schedule: 135 minus the index of the entry where coding
  // stopped, or 0 when the whole schedule was run.
  uint32_t entriesLeft() const { return U32(header()); }
  // Index within the band of the last coefficient coded. It is -1 when the schedule was completed
  // or the stop fell on an empty band.
  int32_t stopCoefficient() const { return int32_t(U32(header() + 4)); }
  int planes(int k) const { return header()[8 + k]; }
  uint32_t ls() const { return U32(header() + 24); }
  uint32_t lg() const { return U32(header() + 28); }
  uint32_t lr() const { return U32(header() + 32); }
};

// In mode 0 value is a compression ratio, in mode 1 a quality level from 1 to 10. The plane is
// taken by value, so the caller's samples survive whatever happens to the working buffer.
Block Encode(CTileEncoder& enc, std::vector<int16_t> plane, uint32_t rows, uint32_t cols, float value,
             uint8_t mode) {
  Block b;
  EXPECT_TRUE(b.g.Compute(rows, cols));
  // Filled with 0xCD so that a byte the encoder forgets to write does not pass for a zero.
  b.bytes.assign(CTileEncoder::MaxBlockLength(rows, cols), 0xCD);
  uint32_t length = 0;
  EXPECT_TRUE(enc.EncodeTile(plane.data(), rows, cols, b.bytes.data(), b.bytes.size(), &length, value, mode,
                             &b.llWidth, &b.llHeight, &b.report));
  b.bytes.resize(length);
  return b;
}

// Uses a new encoder for each block; the overload above lets a test carry one encoder across
// tiles.
Block Encode(std::vector<int16_t> plane, uint32_t rows, uint32_t cols, float value, uint8_t mode) {
  CTileEncoder enc;
  return Encode(enc, std::move(plane), rows, cols, value, mode);
}

std::vector<int16_t> Decode(const Block& b) {
  CTileDecoder dec;
  // The filler makes a sample the decoder leaves unwritten stand out.
  std::vector<int16_t> out(b.g.total, 0x5A5A);
  EXPECT_TRUE(dec.DecodeTile(b.bytes.data(), b.bytes.size(), out.data(), b.g.rows, b.g.cols));
  return out;
}

// Five levels, like the coder's own transform, so applying it to a decoded plane gives back the
// coefficients the decoder rebuilt. CLifting53 takes the column count before the row count.
std::vector<int16_t> Forward(std::vector<int16_t> plane, uint32_t rows, uint32_t cols) {
  CLifting53 lifting;
  EXPECT_TRUE(lifting.Forward(plane.data(), int32_t(cols), int32_t(rows), 5));
  return plane;
}

// A plane whose transform is exactly the given coefficients (the transform is a bijection).
std::vector<int16_t> FromCoefficients(std::vector<int16_t> coefficients, uint32_t rows, uint32_t cols) {
  CLifting53 lifting;
  EXPECT_TRUE(lifting.Inverse(coefficients.data(), int32_t(cols), int32_t(rows), 5));
  return coefficients;
}

// Smooth shading, a few edges, mild texture: what a photograph's tile looks like to the coder.
std::vector<int16_t> PhotoPlane(uint32_t rows, uint32_t cols, uint32_t seed) {
  // The engine's sequence is fixed by the standard, but that of the distribution is not, so these
  // samples may differ between libraries. Tests that need fixed bytes use PatternPlane instead.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-3, 3);
  std::vector<int16_t> p(size_t(rows) * cols);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x) {
      double v = 110 + 50 * std::sin(x / 19.0 + seed) * std::cos(y / 27.0) + 40.0 * (x + y) / (rows + cols + 1);
      if ((x / 37 + y / 29) % 3 == 0) v += 45;
      v += noise(rng);
      // Clamped to the 8-bit sample range, then truncated towards zero.
      p[size_t(y) * cols + x] = int16_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  return p;
}

std::vector<int16_t> NoisePlane(uint32_t rows, uint32_t cols, int lo, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<int16_t> p(size_t(rows) * cols);
  for (int16_t& v : p) v = int16_t(dist(rng));
  return p;
}

// Linear search for level d, orientation o and plane p. A missing triple gives the schedule's
// size, which no expected index equals.
size_t ScheduleIndex(int d, int o, int p) {
  for (size_t m = 0; m < CodingSchedule.size(); ++m)
    if (CodingSchedule[m].d == d && CodingSchedule[m].o == o && CodingSchedule[m].p == p) return m;
  return CodingSchedule.size();
}

TEST(TileTables, CodingScheduleFollowsItsSortingRule) {
  const int quoted[20][3] = {{1, 0, 8}, {1, 1, 8}, {1, 2, 8}, {1, 0, 7}, {2, 0, 8}, {1, 1, 7}, {2, 1, 8},
                             {1, 2, 7}, {2, 2, 8}, {1, 0, 6}, {2, 0, 7}, {1, 1, 6}, {3, 0, 8}, {2, 1, 7},
                             {3, 1, 8}, {1, 2, 6}, {2, 2, 7}, {3, 2, 8}, {1, 0, 5}, {2, 0, 6}};
  for (size_t m = 0; m < 20; ++m)
    EXPECT_EQ(std::make_tuple(int(CodingSchedule[m].d), int(CodingSchedule[m].o), int(CodingSchedule[m].p)),
              std::make_tuple(quoted[m][0], quoted[m][1], quoted[m][2]))
        << m;
  // Each row is the expected index, then d, o and p.
  const int more[][4] = {{80, 4, 0, 4}, {93, 1, 0, 0}, {131, 5, 0, 0}, {134, 5, 2, 0}};
  for (const auto& e : more)
    EXPECT_EQ(ScheduleIndex(e[1], e[2], e[3]), size_t(e[0])) << e[0];
  std::set<std::tuple<int, int, int>> seen;
  // Five levels, three orientations and nine planes give 135 triples; a repeated one would make
  // the set smaller.
  for (const ScheduleEntry& e : CodingSchedule) seen.insert({e.d, e.o, e.p});
  EXPECT_EQ(seen.size(), size_t(135));
  EXPECT_EQ(*seen.begin(), std::make_tuple(1, 0, 0));
  EXPECT_EQ(*seen.rbegin(), std::make_tuple(5, 2, 8));
}

TEST(TileCoder, AllZeroDetailBlock) {
  // Constant 64 x 64 plane: LL5 is 2 x 2 values of 100, every detail coefficient 0.
  const std::vector<int16_t> plane(64 * 64, 100);
  // Ratio 1 and quality 10 must both give this same block, as there is nothing to cut off.
  for (uint8_t mode : {0, 1}) {
    const Block b = Encode(plane, 64, 64, mode ? 10.0f : 1.0f, mode);
    std::vector<uint8_t> expected = {100, 0, 100, 0, 100, 0, 100, 0,  // LL5
                                     0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};  // stop point (0, -1)
    expected.resize(expected.size() + 16, 0);                             // P_0..P_14 and the zero byte
    // Lengths of the sign, significance and raw fields, low byte first. With 8 LL bytes and the
    // 36-byte header, the 4 + 4 + 1 bytes make 53.
    for (uint32_t v : {4u, 4u, 1u})
      for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(v >> (8 * i)));
    for (int field = 0; field < 2; ++field)
      for (uint8_t v : {0xFF, 0x7F, 0xFF, 0xFF}) expected.push_back(v);  // codeword FF 7F, spare FF FF
    // The raw field keeps one zero byte even when no raw bit was sent.
    expected.push_back(0);                                              // raw field
    EXPECT_EQ(b.bytes.size(), size_t(53));
    EXPECT_EQ(b.bytes, expected);
    EXPECT_EQ(b.llWidth, 2u);
    EXPECT_EQ(b.llHeight, 2u);
    EXPECT_TRUE(b.report.exact);
    EXPECT_FALSE(b.report.budgetReached);
    EXPECT_EQ(Decode(b), plane);
  }
}

// Lowest plane of band k coded when coding stopped after schedule entry `last` (P_k when none).
int LowestCodedPlane(int planes, int k, int last) {
  int lowest = planes;
  for (int m = 0; m <= last && m < 135; ++m) {
    const ScheduleEntry& e = CodingSchedule[size_t(m)];
    if (BandIndex(e) == k && e.p < planes && e.p < lowest) lowest = e.p;
  }
  // A band with ten or more planes has its top plane coded in a first phase, ahead of the
  // schedule. That plane therefore counts as known even when no schedule entry has reached the
  // band.
  return planes >= 10 && lowest > planes - 1 ? planes - 1 : lowest;
}

// Coefficients known down to plane q come back within 2^q of their value, with their sign
// (exact for q = 0). Coding must have stopped at the end of schedule entry `last`.
void ExpectWithinCodedPlanes(const Block& b, const std::vector<int16_t>& plane, int last) {
  const std::vector<int16_t> coefficients = Forward(plane, b.g.rows, b.g.cols);
  // Compares coefficients rather than samples, because the bound holds per band and the inverse
  // transform would mix the errors of several bands.
  const std::vector<int16_t> got = Forward(Decode(b), b.g.rows, b.g.cols);
  for (size_t j = 0; j < b.g.ll; ++j) ASSERT_EQ(got[j], coefficients[j]);
  for (int k = 0; k < kTileBands; ++k) {
    // If nothing of the band was coded, q equals P: the coefficients come back as 0 and their
    // magnitudes are below 2^P anyway.
    const int q = LowestCodedPlane(b.planes(k), k, last);
    for (size_t n = 0; n < b.g.size[k]; ++n) {
      const size_t j = b.g.ll + b.g.start[k] + n;
      ASSERT_LT(std::abs(got[j] - coefficients[j]), 1 << q) << "band " << k << " stop " << last;
      // Zeros are left out, since a coefficient whose first 1 bit was not reached has no sign yet.
      if (got[j] != 0) {
        ASSERT_EQ(got[j] < 0, coefficients[j] < 0);
      }
    }
  }
}

TEST(TileCoder, QualityLevelsBoundTheError) {
  const uint32_t rows = 150, cols = 203;
  const std::vector<int16_t> plane = PhotoPlane(rows, cols, 4);
  size_t previous = 0;
  for (int level = 1; level <= 10; ++level) {
    const Block b = Encode(plane, rows, cols, float(level), 1);
    // With 42 entries left, for example, coding stopped in entry 93.
    const int last = int(135 - b.entriesLeft());
    // Entries for planes a band does not have are skipped, so the stop may land on a later entry
    // than the level's limit, but not on an earlier one.
    ASSERT_GE(last, QualityEntryLimit[level]);
    EXPECT_EQ(b.stopCoefficient(), int32_t(b.g.size[BandIndex(CodingSchedule[size_t(last)])]) - 1);
    // A higher level codes at least as far through the schedule, so the block must not shrink.
    EXPECT_GE(b.bytes.size(), previous) << level;
    previous = b.bytes.size();
    ExpectWithinCodedPlanes(b, plane, last);
    EXPECT_EQ(b.report.exact, level == 10) << level;
    EXPECT_EQ(b.report.budgetReached, level != 10) << level;
    if (level == 10) {
      EXPECT_EQ(Decode(b), plane);
      EXPECT_EQ(b.entriesLeft(), 1u);  // after entry 134, the finest diagonal band
    }
  }
}

TEST(TileCoder, SmallTileStopsOnEmptyBand) {
  // 16 x 16: the bands of the coarsest level are 0 x 1, 1 x 0 and 0 x 0 and get P = 10.
  const std::vector<int16_t> plane = PhotoPlane(16, 16, 9);
  const Block b = Encode(plane, 16, 16, 3.0f, 1);
  EXPECT_EQ(b.llWidth, 1u);
  EXPECT_EQ(b.llHeight, 1u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(b.planes(k), 10) << k;
  // Entry 93 is plane 0 of band 0, and 135 - 93 = 42. Since P is 10 the entry is not skipped,
  // although the band is empty.
  EXPECT_EQ(b.entriesLeft(), 42u);
  // The last index of a band of size 0 is 0 - 1.
  EXPECT_EQ(b.stopCoefficient(), -1);
  EXPECT_TRUE(b.report.budgetReached);
  EXPECT_FALSE(b.report.exact);
  ExpectWithinCodedPlanes(b, plane, 93);
}

TEST(TileCoder, QualityTenStopPoint) {
  const uint32_t rows = 64, cols = 64;
  TileGeometry g;
  ASSERT_TRUE(g.Compute(rows, cols));
  std::vector<int16_t> c(g.total, 0);
  c[0] = 500;
  // One nonzero coefficient per band, from 3 to 17, gives each band at least two planes, so the
  // final entry for band 14 has something to code.
  for (int k = 0; k < kTileBands; ++k) c[g.ll + g.start[k]] = int16_t(k + 3);
  const Block full = Encode(FromCoefficients(c, rows, cols), rows, cols, 10.0f, 1);
  EXPECT_EQ(full.entriesLeft(), 1u);
  EXPECT_EQ(full.stopCoefficient(), int32_t(g.size[14]) - 1);
  // Band 14 now has P = 0, so coding runs off the end of the schedule instead of stopping inside
  // entry 134, and the stop point becomes 0 and -1.
  c[g.ll + g.start[14]] = 0;  // finest diagonal band empty of bits: entry 134 skipped
  const Block skipped = Encode(FromCoefficients(c, rows, cols), rows, cols, 10.0f, 1);
  EXPECT_EQ(skipped.planes(14), 0);
  EXPECT_EQ(skipped.entriesLeft(), 0u);
  EXPECT_EQ(skipped.stopCoefficient(), -1);
  EXPECT_TRUE(full.report.exact);
  EXPECT_TRUE(skipped.report.exact);
}

// The transform is undone on the decoded plane, so each value can be compared with what was put
// into the band. Up to ten planes must return unchanged; beyond that the loss is fixed by the
// format and reported as excess planes, not as a budget stop.
TEST(TileCoder, ReconstructionOfCoefficients) {
  const uint32_t rows = 64, cols = 64;
  TileGeometry g;
  ASSERT_TRUE(g.Compute(rows, cols));
  struct Case {
    const char* what;
    int band;
    std::vector<int16_t> values;    // the band's first coefficients, the rest 0
    int planes;
    std::vector<int16_t> expected;  // decoded at quality 10
  };
  // With P above 10 the first phase codes plane P - 1 and the schedule planes 8 to 0, so the
  // planes between are lost. For P = 11 that is plane 9: 2047 = 1024 + 512 + 511 comes back as
  // 1535. For P = 12 planes 10 and 9 go and bit 0 is set: 3072 = 2048 + 1024 becomes 2049. For P =
  // 15, 20000 keeps 16384 + 32, and the low four bits turn that into 16431.
  const Case cases[] = {
      {"P = 8 from 255 and -255", 4, {255, -255, 7}, 8, {255, -255, 7}},
      {"P = 10 is exact", 4, {1023, -1000, 1}, 10, {1023, -1000, 1}},
      {"P = 11 never codes plane 9", 4, {2047, -1575, 600, 513}, 11, {1535, -1063, 88, 1}},
      {"P = 12 sets bit 0", 4, {4095, 3072, -1000, 2}, 12, {2559, 2049, -489, 3}},
      {"P = 15 sets bits 0 to 3", 4, {32767, -20000, 5}, 15, {16895, -16431, 15}},
      {"-32768 is coded as -32767", 4, {-32768, 1}, 15, {-16895, 15}},
  };
  for (const Case& tc : cases) {
    std::vector<int16_t> c(g.total, 0);
    c[0] = 100;
    for (size_t i = 0; i < tc.values.size(); ++i) c[g.ll + g.start[size_t(tc.band)] + i] = tc.values[i];
    const Block b = Encode(FromCoefficients(c, rows, cols), rows, cols, 10.0f, 1);
    EXPECT_EQ(b.planes(tc.band), tc.planes) << tc.what;
    EXPECT_EQ(b.report.excessPlanes, tc.planes > 10) << tc.what;
    EXPECT_EQ(b.report.exact, tc.planes <= 10) << tc.what;
    // Quality 10 runs to the end, so the losses here must not be blamed on the budget.
    EXPECT_FALSE(b.report.budgetReached) << tc.what;
    const std::vector<int16_t> got = Forward(Decode(b), rows, cols);
    for (size_t i = 0; i < tc.expected.size(); ++i)
      EXPECT_EQ(got[g.ll + g.start[size_t(tc.band)] + i], tc.expected[i]) << tc.what << " #" << i;
  }
}

// The field an encoder would store for these decisions: codeword plus the two 0xFF spare bytes.
std::vector<uint8_t> StreamField(const std::vector<std::pair<int, int>>& decisions) {
  CMQEncoder enc(512);
  std::vector<uint8_t> buffer;
  enc.AttachBuffer(&buffer);
  enc.Reset();
  for (const auto& dc : decisions) enc.Encode(dc.first, dc.second);
  enc.Terminate();
  // The first buffer byte is not part of the codeword, which runs from the second byte up to
  // StoredLength().
  std::vector<uint8_t> field(buffer.begin() + 1, buffer.begin() + enc.StoredLength());
  field.push_back(0xFF);
  field.push_back(0xFF);
  return field;
}

TEST(TileCoder, DecisionsOfASparseBand) {
  // Band 4 of a 64 x 64 tile is 4 x 4. One coefficient at row 1, column 1 (n = 5); the contexts of
  // the others follow from its flag: left neighbour 1, above 2, above-left 4, above-right 8.
  const uint32_t rows = 64, cols = 64;
  TileGeometry g;
  ASSERT_TRUE(g.Compute(rows, cols));
  ASSERT_EQ(g.width[4], 4u);
  ASSERT_EQ(g.size[4], 16u);
  // In a 4-wide band n = 5 touches n = 6 as left neighbour (context 1), n = 8 as above-right (8),
  // n = 9 as above (2) and n = 10 as above-left (4). The others keep context 0.
  const std::vector<std::pair<int, int>> pass = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 0},
                                                 {0, 8}, {0, 2}, {0, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
                                                 {0, 0}};  // n = 0..15 without n = 5
  auto passWithout5 = [&](std::vector<std::pair<int, int>>& out) { out.insert(out.end(), pass.begin(), pass.end()); };
  struct Case {
    int16_t value;
    int planes;
    std::vector<uint8_t> raw;
  };
  // Raw bits fill bytes from the top. 769 is 1100000001 in binary: after its leading 1 the nine
  // bits 100000001 go out raw, giving 0x80 0x80. -3 has one raw bit, 1, giving 0x80. -1 has none,
  // which leaves the single zero byte.
  const Case cases[] = {{-1, 1, {0x00}}, {769, 10, {0x80, 0x80}}, {-3, 2, {0x80}}};
  for (const Case& tc : cases) {
    std::vector<int16_t> c(g.total, 0);
    c[0] = 40;
    c[g.ll + g.start[4] + 5] = tc.value;
    const Block b = Encode(FromCoefficients(c, rows, cols), rows, cols, 10.0f, 1);
    std::vector<std::pair<int, int>> sig;
    if (tc.planes >= 10) {  // phase 1: plane 9, context 0 throughout
      // All 16 coefficients take part, n = 5 included. The nine scheduled planes that follow leave
      // it out, as it is already significant.
      for (int n = 0; n < 16; ++n) sig.push_back({n == 5 ? 1 : 0, 0});
      for (int plane = 8; plane >= 0; --plane) passWithout5(sig);
    } else {  // first scheduled plane makes it significant, later planes send its bit raw
      // The coefficients before n = 5 are visited while no flag is set; those after it in the same
      // plane already see its flag.
      std::vector<std::pair<int, int>> first(pass.begin(), pass.begin() + 5);
      sig.insert(sig.end(), first.begin(), first.end());
      sig.push_back({1, 0});
      sig.insert(sig.end(), pass.begin() + 5, pass.end());
      // Starts two below P because the first plane was listed above; with P = 1 the loop does not
      // run.
      for (int plane = tc.planes - 2; plane >= 0; --plane) passWithout5(sig);
    }
    // One significant coefficient means one sign decision, 1 for negative, in context 0.
    const std::vector<uint8_t> signField = StreamField({{tc.value < 0 ? 1 : 0, 0}});
    const std::vector<uint8_t> sigField = StreamField(sig);
    // The last schedule entry belongs to band 14, which is empty of bits here, so it is skipped
    // and the schedule counts as completed.
    EXPECT_EQ(b.entriesLeft(), 0u);
    EXPECT_EQ(b.stopCoefficient(), -1);
    for (int k = 0; k < kTileBands; ++k) EXPECT_EQ(b.planes(k), k == 4 ? tc.planes : 0) << k;
    ASSERT_EQ(b.ls(), signField.size());
    ASSERT_EQ(b.lg(), sigField.size());
    ASSERT_EQ(b.lr(), tc.raw.size());
    const uint8_t* f = b.header() + 36;
    EXPECT_EQ(std::vector<uint8_t>(f, f + b.ls()), signField) << tc.value;
    EXPECT_EQ(std::vector<uint8_t>(f + b.ls(), f + b.ls() + b.lg()), sigField) << tc.value;
    EXPECT_EQ(std::vector<uint8_t>(f + b.ls() + b.lg(), f + b.ls() + b.lg() + b.lr()), tc.raw) << tc.value;
    EXPECT_EQ(b.bytes.size(), 2 * g.ll + 36 + b.ls() + b.lg() + b.lr());
    // Each value has at most ten planes, so the coefficients return exactly.
    EXPECT_EQ(Forward(Decode(b), rows, cols), c) << tc.value;
  }
}

TEST(TileCoder, UndecodedPlanesComeBackNearTheMiddle) {
  // P = 9, magnitude 360 (planes 8, 6, 5, 3), last decoded plane 3: counter 2, value 363.
  const uint32_t rows = 64, cols = 64;
  TileGeometry g;
  ASSERT_TRUE(g.Compute(rows, cols));
  // The stop must fall after plane 3 of some band but before its plane 2. Which band and level do
  // that depends on QualityEntryLimit, so they are searched for instead of written down.
  int band = -1, level = 0;
  for (int k = 0; k < kTileBands && band < 0; ++k) {
    const size_t at3 = ScheduleIndex(k / 3 + 1, k % 3, 3), at2 = ScheduleIndex(k / 3 + 1, k % 3, 2);
    for (int q = 1; q <= 10; ++q)
      if (size_t(QualityEntryLimit[q]) >= at3 && size_t(QualityEntryLimit[q]) < at2) {
        band = k;
        level = q;
        break;
      }
  }
  // If the limits are changed so that no pair fits, the test stops here rather than index with
  // band -1.
  ASSERT_GE(band, 0);
  std::vector<int16_t> c(g.total, 0);
  // 300 lies between 256 and 511, which needs nine planes. With no entry skipped, coding stops
  // exactly at the level's limit.
  for (int k = 0; k < kTileBands; ++k) c[g.ll + g.start[k]] = 300;  // every band P = 9: no entry skipped
  c[g.ll + g.start[band] + 1] = 360;
  c[g.ll + g.start[band] + 2] = -360;
  const Block b = Encode(FromCoefficients(c, rows, cols), rows, cols, float(level), 1);
  const std::vector<int16_t> got = Forward(Decode(b), rows, cols);
  // Planes 2 to 0 are unknown, so any magnitude from 360 to 367 fits what was coded. The decoder
  // picks 363, and the same for the negative twin.
  EXPECT_EQ(got[g.ll + g.start[band] + 1], 363);
  EXPECT_EQ(got[g.ll + g.start[band] + 2], -363);
}

TEST(TileCoder, RatioBudget) {
  // The block respects the budget bound G / ratio + 53 whenever every band has at most nine planes
  // and the budget is not negative.
  const uint32_t sizes[][2] = {{256, 256}, {300, 257}, {64, 511}, {100, 37}};
  CTileEncoder enc;
  for (const auto& s : sizes) {
    const std::vector<int16_t> plane = PhotoPlane(s[0], s[1], s[0] + s[1]);
    for (float ratio : {1.0f, 2.5f, 4.0f, 10.0f, 40.0f}) {
      const Block b = Encode(enc, plane, s[0], s[1], ratio, 0);
      // For 256 x 256 at ratio 4 this is 16384 - 2 * 64 - 15 = 16241 bytes, while the whole block
      // must stay below 16384 + 53.
      const double budget = std::trunc(double(b.g.total) / ratio) - 2.0 * double(b.g.ll) - 15;
      // A negative budget still codes a minimum, so the size bound does not apply; the next tests
      // cover that case.
      if (budget < 0) continue;
      // Empty bands are given P = 10 without holding any coefficient, so they are left out of the
      // check.
      for (int k = 0; k < kTileBands; ++k)
        if (b.g.size[k] != 0) {
          ASSERT_LE(b.planes(k), 9);
        }
      EXPECT_LT(double(b.bytes.size()), double(b.g.total) / ratio + 53) << s[0] << "x" << s[1] << " / " << ratio;
      if (b.report.budgetReached) {
        // Reaching the budget means it was used up, so a block that stopped early must still be
        // longer than it.
        EXPECT_GT(double(b.bytes.size()), budget) << ratio;
      }
      if (ratio >= 10.0f) {
        EXPECT_TRUE(b.report.budgetReached);
      }
    }
  }
  // Uncompressible noise at ratio 1: the budget cuts it off, and the report says so.
  const Block noisy = Encode(NoisePlane(128, 128, 0, 255, 3), 128, 128, 1.0f, 0);
  EXPECT_TRUE(noisy.report.budgetReached);
  EXPECT_FALSE(noisy.report.exact);
  EXPECT_LT(noisy.bytes.size(), size_t(128 * 128 + 53));
}

// 1024 samples at ratio 1000 leave 1 byte, less 2 for the one LL value and 15 more: a budget of
// -16.
TEST(TileCoder, NegativeBudgetCodesPhaseOneAndOneCoefficient) {
  const std::vector<int16_t> plane = PhotoPlane(32, 32, 5);
  const Block b = Encode(plane, 32, 32, 1000.0f, 0);
  // The first coded entry is the first whose plane lies below its band's P; entries before it are
  // skipped. Coding must stop there, at coefficient 0.
  int first = -1;
  for (int m = 0; m < 135 && first < 0; ++m)
    if (CodingSchedule[size_t(m)].p < b.planes(BandIndex(CodingSchedule[size_t(m)]))) first = m;
  ASSERT_GE(first, 0);
  EXPECT_EQ(b.entriesLeft(), uint32_t(135 - first));
  EXPECT_EQ(b.stopCoefficient(), 0);
  EXPECT_TRUE(b.report.budgetReached);
  // Only the decoder's acceptance of so short a block is checked, through the expectation inside
  // Decode.
  Decode(b);
}

TEST(TileCoder, OverBudgetStopsAfterTheFirstCoefficientEvenInAQuietRun) {
  // The first coded band opens with 0 decisions in the all-zero context; a budget already exceeded
  // (negative, or used up by phase 1) still stops right after its first coefficient.
  struct Case {
    uint32_t rows, cols;
    // Counted from the first coefficient after LL, so positions 0 to 3 of a 64 x 64 tile make up
    // band 0.
    size_t at;        // detail position of the one large coefficient
    int16_t value;
    float ratio;
  };
  // The large coefficient is never the band's first, so coefficient 0 is a 0 decision with no
  // significant neighbour. Coding must stop on it rather than run on to the nonzero one. In the
  // last case 1500 needs eleven planes, which brings in the first phase.
  const Case cases[] = {
      {64, 64, 3, 5, 1000.0f},      // band 0 is 2 x 2: a run of three 0s
      {64, 64, 2, -3, 400.0f},
      {128, 96, 11, 9, 1e6f},
      {64, 64, 3, 1500, 1000.0f},   // phase 1 codes band 0 first
  };
  for (const Case& c : cases) {
    TileGeometry g;
    ASSERT_TRUE(g.Compute(c.rows, c.cols));
    std::vector<int16_t> coefficients(g.total, 0);
    coefficients[g.ll + c.at] = c.value;
    const Block b = Encode(FromCoefficients(coefficients, c.rows, c.cols), c.rows, c.cols, c.ratio, 0);
    int first = -1;
    for (int m = 0; m < 135 && first < 0; ++m)
      if (CodingSchedule[size_t(m)].p < b.planes(BandIndex(CodingSchedule[size_t(m)]))) first = m;
    ASSERT_GE(first, 0);
    EXPECT_EQ(b.entriesLeft(), uint32_t(135 - first)) << c.at;
    EXPECT_EQ(b.stopCoefficient(), 0) << c.at;
    Decode(b);
  }
}

TEST(TileCoder, OutOfRangeValuesAreDefined) {
  // Quality outside 1 to 10 (NaN too) means no limit; a ratio quotient that is NaN, infinite or
  // beyond 32 bits means no budget; a negative ratio gives a negative budget.
  const std::vector<int16_t> plane = PhotoPlane(40, 90, 6);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Quality 0 lies outside the range and serves as the reference for the other values without a
  // limit.
  const std::vector<uint8_t> noLimit = Encode(plane, 40, 90, 0.0f, 1).bytes;
  for (float q : {nan, -3.0f, 0.5f, 11.0f, 1e30f, inf, -inf})
    EXPECT_EQ(Encode(plane, 40, 90, q, 1).bytes, noLimit) << q;
  // The fraction of a quality value is dropped, so 10.99 counts as 10 and not as out of range.
  EXPECT_EQ(Encode(plane, 40, 90, 10.99f, 1).bytes, Encode(plane, 40, 90, 10.0f, 1).bytes);
  // 3600 samples / 0.01 allow 360000 bytes, far more than the tile can use, so this matches having
  // no budget.
  const std::vector<uint8_t> unlimited = Encode(plane, 40, 90, 0.01f, 0).bytes;
  for (float r : {0.0f, -0.0f, nan, 1e-30f, -1e-30f, 1e-5f})
    EXPECT_EQ(Encode(plane, 40, 90, r, 0).bytes, unlimited) << r;
  const std::vector<uint8_t> negative = Encode(plane, 40, 90, 1e9f, 0).bytes;
  EXPECT_LT(negative.size(), unlimited.size());
  // Dividing by an infinite ratio gives 0, and the LL and header deductions then make the budget
  // negative. However negative it is, coding stops at the same point, so the bytes agree.
  for (float r : {-1.0f, -1e-3f, inf, -inf}) EXPECT_EQ(Encode(plane, 40, 90, r, 0).bytes, negative) << r;
}

// Reusing both objects across growing and shrinking tiles shows whether anything from one tile
// leaks into the next.
TEST(TileCoder, RoundTripsAreExactWhenReported) {
  CTileEncoder enc;  // one encoder and one decoder for every size, as in a run
  CTileDecoder dec;
  std::mt19937 rng(77);
  // Covers single rows and columns, where one direction has nothing to split, odd sizes, and the
  // 511 x 511 tile.
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1, 1}, {1, 2}, {2, 1}, {3, 5}, {1, 511}, {511, 1},
                                                      {7, 300}, {33, 33}, {256, 256}, {511, 511}, {257, 300}};
  for (int i = 0; i < 20; ++i) sizes.push_back({1 + rng() % 140, 1 + rng() % 140});
  for (const auto& s : sizes) {
    const uint32_t rows = s.first, cols = s.second;
    // Photo-like samples, full-range noise, and signed noise with the range of colour differences.
    const std::vector<int16_t> planes[] = {PhotoPlane(rows, cols, rows * 7 + cols),
                                           NoisePlane(rows, cols, 0, 255, rows + cols),
                                           NoisePlane(rows, cols, -255, 255, rows ^ cols)};
    for (const std::vector<int16_t>& plane : planes) {
      for (const auto& setting : {std::make_pair(1.0f, uint8_t(0)), std::make_pair(10.0f, uint8_t(1))}) {
        const Block b = Encode(enc, plane, rows, cols, setting.first, setting.second);
        ASSERT_LE(b.bytes.size(), CTileEncoder::MaxBlockLength(rows, cols));
        std::vector<int16_t> out(plane.size());
        ASSERT_TRUE(dec.DecodeTile(b.bytes.data(), b.bytes.size(), out.data(), rows, cols));
        // Exactness is demanded only where the encoder claims it; noise may run into the ratio 1
        // budget or need more than ten planes.
        if (b.report.exact) {
          ASSERT_EQ(out, plane) << rows << "x" << cols << " value " << setting.first;
        }
        // The address comparison picks out the photo-like plane. From 1024 samples up it must be
        // reported exact, or an encoder that never claimed exactness would pass.
        if (&plane == &planes[0] && plane.size() >= 1024) {
          EXPECT_TRUE(b.report.exact) << rows << "x" << cols;
        }
      }
    }
  }
}

// Order-dependent hash with 64-bit wraparound. The stored digests depend on both constants, so
// they must not be changed.
uint64_t Digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t v : bytes) h = (h ^ v) * 1099511628211ull;
  return h;
}

// Integer-only test pattern (no floating point, so identical on every platform).
std::vector<int16_t> PatternPlane(uint32_t rows, uint32_t cols, int contrast) {
  std::vector<int16_t> p(size_t(rows) * cols);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x) {
      // The state advances once per sample in row order and wraps at 32 bits; its top three bits
      // add 0 to 7.
      state = state * 1103515245u + 12345u;
      const int v = int((x * 3 + y * 2) % 200) + int((x / 16 + y / 16) % 2) * 40 + int(state >> 29);
      // v runs from 0 to at most 246, so even contrast 9 stays within -1152 to 1062 and fits in 16
      // bits.
      p[size_t(y) * cols + x] = int16_t((v - 128) * contrast);
    }
  return p;
}

TEST(TileCoder, BlocksStayByteIdentical) {
  // Digests of blocks written by this coder: any optimisation must leave them unchanged.
  struct Case {
    uint32_t rows, cols;
    int contrast;
    float value;
    uint8_t mode;
    uint32_t length;
    uint64_t digest;
  };
  const Case cases[] = {
      {96, 80, 1, 1.0f, 0, 4563, 0xdb8c58b1433e9bc0ull},    {96, 80, 1, 10.0f, 0, 800, 0x6711c5ac1afaf086ull},
      {96, 80, 1, 5.0f, 1, 1246, 0x346009ce21b855dbull},    {300, 257, 1, 10.0f, 1, 44463, 0x3ac8ce23fbfe29f8ull},
      {300, 257, 1, 3.3f, 0, 23396, 0x8d414a7dd8fac48cull}, {77, 511, 9, 10.0f, 1, 37966, 0xae02d6e6f187f5f0ull},
      {13, 7, 1, 1.0f, 0, 90, 0xf48d5f5d834f6d65ull},
  };
  for (const Case& c : cases) {
    const Block b = Encode(PatternPlane(c.rows, c.cols, c.contrast), c.rows, c.cols, c.value, c.mode);
    // The length is compared as well, which tells a block of another size from one with changed
    // contents.
    EXPECT_EQ(b.bytes.size(), c.length) << c.rows << "x" << c.cols << " " << c.value;
    EXPECT_EQ(Digest(b.bytes), c.digest) << c.rows << "x" << c.cols << " " << c.value;
  }
}

TEST(TileCoder, HighContrastColourDifferencesExceedTenPlanes) {
  std::vector<int16_t> plane(64 * 64);
  // On this checkerboard the first horizontal split gives differences of 1020 and the vertical one
  // doubles them to 2040, which needs eleven planes. Plane 9 is then lost, so the tile cannot
  // return exactly.
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = ((i / 64 + i % 64) & 1) ? 510 : -510;
  const Block b = Encode(plane, 64, 64, 1.0f, 0);
  EXPECT_TRUE(b.report.excessPlanes);
  EXPECT_FALSE(b.report.exact);
  EXPECT_NE(Decode(b), plane);
}

TEST(TileCoder, OutputRoomAndAliasing) {
  const uint32_t rows = 96, cols = 80;
  const std::vector<int16_t> plane = NoisePlane(rows, cols, -4000, 4000, 12);
  const Block b = Encode(plane, rows, cols, 10.0f, 1);
  CTileEncoder enc;
  // Room for exactly the block works; one byte less fails and writes nothing.
  for (size_t room : {b.bytes.size(), b.bytes.size() - 1}) {
    // A new copy for each attempt, since the encoder may overwrite the plane it is given.
    std::vector<int16_t> work = plane;
    std::vector<uint8_t> out(b.bytes.size() + 4, 0xAB);
    uint32_t length = 12345;
    const bool ok = enc.EncodeTile(work.data(), rows, cols, out.data(), room, &length, 10.0f, 1, nullptr, nullptr);
    EXPECT_EQ(ok, room == b.bytes.size());
    if (ok) {
      EXPECT_EQ(length, b.bytes.size());
      EXPECT_TRUE(std::equal(b.bytes.begin(), b.bytes.end(), out.begin()));
    } else {
      // On failure the length must keep its starting value and the buffer its filler, so a caller
      // can retry with more room.
      EXPECT_EQ(length, 12345u);
      for (uint8_t v : out) ASSERT_EQ(v, 0xAB);
    }
  }
  // The block may be written over its own plane, and decoded back over itself.
  std::vector<int16_t> work = PhotoPlane(rows, cols, 2);
  const Block reference = Encode(work, rows, cols, 10.0f, 1);
  uint32_t length = 0;
  // The plane offers two bytes per sample, 15360 in all, which holds this block. The encoder must
  // be done with a sample before output covers it.
  ASSERT_TRUE(enc.EncodeTile(work.data(), rows, cols, reinterpret_cast<uint8_t*>(work.data()), work.size() * 2,
                             &length, 10.0f, 1, nullptr, nullptr));
  ASSERT_EQ(length, reference.bytes.size());
  EXPECT_TRUE(std::equal(reference.bytes.begin(), reference.bytes.end(), reinterpret_cast<uint8_t*>(work.data())));
  CTileDecoder dec;
  // Input and output share the same memory, so the decoder must not lose block bytes it still
  // needs while writing samples.
  ASSERT_TRUE(dec.DecodeTile(reinterpret_cast<uint8_t*>(work.data()), length, work.data(), rows, cols));
  EXPECT_EQ(work, PhotoPlane(rows, cols, 2));
}

TEST(TileCoder, RefusesBadSizes) {
  CTileEncoder enc;
  CTileDecoder dec;
  std::vector<int16_t> plane(16, 1);
  std::vector<uint8_t> out(4096);
  uint32_t length = 0;
  // An empty tile in either direction, and one of 2^28 samples. The plane holds just 16 values, so
  // the refusal must come before any sample is read or written.
  for (const auto& s : {std::make_pair(0u, 4u), std::make_pair(4u, 0u), std::make_pair(1u << 14, 1u << 14)}) {
    EXPECT_FALSE(enc.EncodeTile(plane.data(), s.first, s.second, out.data(), out.size(), &length, 1.0f, 0, nullptr,
                                nullptr));
    EXPECT_FALSE(dec.DecodeTile(out.data(), out.size(), plane.data(), s.first, s.second));
    EXPECT_EQ(CTileEncoder::MaxBlockLength(s.first, s.second), 0u);
  }
}

// Header fields of a valid block changed one at a time: each must be refused.
TEST(TileDecoder, ValidatesTheBlock) {
  const uint32_t rows = 40, cols = 50;
  const Block b = Encode(PhotoPlane(rows, cols, 8), rows, cols, 6.0f, 1);
  // Byte offset of the header, after the 16-bit LL values.
  const size_t h = 2 * b.g.ll;
  struct Change {
    const char* what;
    size_t offset;
    uint32_t value;
    int width;  // bytes
  };
  // Each value breaks one rule: P is at most 15, at most 135 entries can be left, and a completed
  // schedule must carry stop coefficient -1, so 0 contradicts it. The significance length is close
  // to 2^32, where adding it to an offset in 32 bits would wrap round to a small number.
  const Change changes[] = {
      {"P_k of 16", h + 8 + 5, 16, 1},
      {"stop entry beyond the schedule", h, 136, 4},
      {"stop coefficient beyond its band", h + 4, 1u << 20, 4},
      {"stop coefficient below -1", h + 4, uint32_t(-2), 4},
      {"whole schedule with a coefficient", h, 0, 4},
      {"sign field beyond the block", h + 24, uint32_t(b.bytes.size()), 4},
      {"significance field beyond the block", h + 28, 0xFFFFFFF0u, 4},
      {"raw field beyond the block", h + 32, b.lr() + 1, 4},
  };
  CTileDecoder dec;
  std::vector<int16_t> out(b.g.total);
  // The unchanged block has to pass first, so that each refusal below is due to its one change.
  ASSERT_TRUE(dec.DecodeTile(b.bytes.data(), b.bytes.size(), out.data(), rows, cols));
  for (const Change& c : changes) {
    std::vector<uint8_t> bad = b.bytes;
    for (int i = 0; i < c.width; ++i) bad[c.offset + size_t(i)] = uint8_t(c.value >> (8 * i));
    EXPECT_FALSE(dec.DecodeTile(bad.data(), bad.size(), out.data(), rows, cols)) << c.what;
  }
  // One byte short of the 36-byte header.
  EXPECT_FALSE(dec.DecodeTile(b.bytes.data(), h + 35, out.data(), rows, cols)) << "header cut short";
  EXPECT_FALSE(dec.DecodeTile(b.bytes.data(), b.bytes.size() - 1, out.data(), rows, cols)) << "raw field cut";
}

TEST(TileDecoder, DamagedBlocksNeverReadOutside) {
  // Each block is copied into an exactly sized heap buffer so that the sanitizers see any overrun.
  CTileDecoder dec;
  std::mt19937 rng(99);
  const uint32_t rows = 37, cols = 45;
  for (const auto& setting : {std::make_pair(10.0f, uint8_t(1)), std::make_pair(3.0f, uint8_t(0))}) {
    // Differences of noise this strong can need more than nine planes, so damaged data can also
    // reach the first phase.
    const Block b = Encode(NoisePlane(rows, cols, -700, 700, 21), rows, cols, setting.first, setting.second);
    std::vector<int16_t> out(b.g.total);
    for (size_t length = 0; length < b.bytes.size(); ++length) {
      std::unique_ptr<uint8_t[]> cut(new uint8_t[length + 1]);
      std::copy(b.bytes.begin(), b.bytes.begin() + ptrdiff_t(length), cut.get());
      // The result is ignored here and below: a damaged block may be refused or decoded to wrong
      // samples, as long as no access leaves the buffers.
      dec.DecodeTile(cut.get(), length, out.data(), rows, cols);
    }
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<uint8_t> bad = b.bytes;
      const int flips = 1 + int(rng() % 8);
      // The xor value is 1 to 255, so each step changes the byte it hits, though a second hit may
      // undo the first.
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
      // Often also a plausible header, so that decoding goes deep into damaged fields.
      if (trial % 2) {
        uint8_t* h = bad.data() + 2 * b.g.ll;
        for (int k = 0; k < kTileBands; ++k) h[8 + k] = uint8_t(rng() % 16);
        // With r = 0 the stop coefficient must be -1, otherwise 0 is used. This keeps the header
        // consistent, so the decoder does not refuse it at once.
        const uint32_t r = rng() % 136, t = r == 0 ? uint32_t(-1) : 0;
        for (int i = 0; i < 4; ++i) h[i] = uint8_t(r >> (8 * i)), h[4 + i] = uint8_t(t >> (8 * i));
      }
      std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size()]);
      std::copy(bad.begin(), bad.end(), exact.get());
      dec.DecodeTile(exact.get(), bad.size(), out.data(), rows, cols);
    }
  }
}

}  // namespace
}  // namespace korvanta
