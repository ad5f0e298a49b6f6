// The tile coders and the 5/3 transform against plain reference versions written coefficient by
// coefficient and sample by sample: every fast path (block masks, runs coded in one step, the pass that
// crosses the budget coded twice, vector lifting) must give the same bytes and samples.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "coding/lifting53.h"
#include "coding/mq_coder.h"
#include "coding/tile_coder.h"
#include "coding/tile_tables.h"

namespace korvanta {
namespace {

// ---- 5/3 transform, 32-bit arithmetic on 16-bit values -----------------------------------------

void ReferenceForward1D(const std::vector<int32_t>& x, std::vector<int32_t>& lo, std::vector<int32_t>& hi) {
  // One 5/3 step on a line: odd samples become high coefficients, then even samples are raised by
  // the new highs, so the high loop must finish first. {10, 14, 20, 30} gives hi = {-1, 10} and lo
  // = {10, 22}.
  const size_t n = x.size();
  lo.clear();
  hi.clear();
  // A single sample has no neighbour to predict from and passes through as low. Returning here
  // also ensures that hi has an entry when the low loop reads hi[0] or hi[k - 1].
  if (n == 1) {
    lo.push_back(x[0]);
    return;
  }
  for (size_t k = 0; 2 * k + 1 < n; ++k) {
    // At the end of an even-length line there is no right neighbour, so the left one is used
    // twice: for 30 in {10, 14, 20, 30} the prediction is (20 + 20) >> 1 = 20.
    const int32_t right = 2 * k + 2 < n ? x[2 * k + 2] : x[2 * k];
    // The sum is formed in 32 bits and only the result wraps to 16. 32767 between two samples of
    // -32768 gives 65535, stored as -1; an inverse that wraps the same way still restores it
    // exactly.
    hi.push_back(int16_t(x[2 * k + 1] - ((x[2 * k] + right) >> 1)));
  }
  for (size_t k = 0; 2 * k < n; ++k) {
    const int32_t left = k > 0 ? hi[k - 1] : hi[0];
    // With an odd length the last even sample has no high coefficient to its right, so the left
    // one counts twice.
    const int32_t right = k < hi.size() ? hi[k] : hi[k - 1];
    lo.push_back(int16_t(x[2 * k] + ((left + right + 2) >> 2)));
  }
}

// Five levels over a w x h plane, columns then rows, bands packed as CLifting53 documents.
std::vector<int16_t> ReferenceForward(std::vector<int16_t> p, int32_t w, int32_t h) {
  // Each level reads the packed low band the previous one left at the front of p, with the reduced
  // w as row stride. Lines of length 1 pass through unchanged, so small planes can still run five
  // levels.
  for (int level = 0; level < 5; ++level) {
    std::vector<int16_t> t(size_t(w) * h);
    // Low halves round up and high halves round down, so the four bands fill w x h exactly: 5 wide
    // by 3 high gives 6 + 4 + 3 + 2 = 15.
    const int32_t ch = (h + 1) / 2, cw = (w + 1) / 2, fw = w / 2;
    std::vector<int32_t> line, lo, hi;
    for (int32_t x = 0; x < w; ++x) {
      line.clear();
      for (int32_t y = 0; y < h; ++y) line.push_back(p[size_t(y) * w + x]);
      ReferenceForward1D(line, lo, hi);
      for (size_t y = 0; y < lo.size(); ++y) t[y * w + x] = int16_t(lo[y]);
      for (size_t y = 0; y < hi.size(); ++y) t[(ch + y) * w + x] = int16_t(hi[y]);
    }
    int16_t* ll = p.data();
    int16_t* hl = ll + size_t(cw) * ch;
    int16_t* lh = hl + size_t(fw) * ch;
    int16_t* hh = lh + size_t(cw) * (h / 2);
    // Rows are read from t, which holds the column results, so the bands can be written over p
    // without destroying input still needed. The first ch rows split into ll and hl, the rest into
    // lh and hh.
    for (int32_t y = 0; y < h; ++y) {
      line.assign(t.begin() + size_t(y) * w, t.begin() + size_t(y + 1) * w);
      ReferenceForward1D(line, lo, hi);
      int16_t* l = y < ch ? ll + size_t(y) * cw : lh + size_t(y - ch) * cw;
      int16_t* r = y < ch ? hl + size_t(y) * fw : hh + size_t(y - ch) * fw;
      for (size_t i = 0; i < lo.size(); ++i) l[i] = int16_t(lo[i]);
      for (size_t i = 0; i < hi.size(); ++i) r[i] = int16_t(hi[i]);
    }
    w = cw;
    h = ch;
  }
  return p;
}

TEST(CodingReference, LiftingMatchesTheReferenceOnFullRangeSamples) {
  std::mt19937 rng(11);
  const int32_t sizes[][2] = {{1, 1}, {2, 3}, {17, 5}, {40, 33}, {64, 64}, {131, 77}, {256, 256}, {300, 19}, {9, 511}};
  for (const auto& size : sizes) {
    const int32_t w = size[0], h = size[1];
    for (int kind = 0; kind < 2; ++kind) {  // 16-bit extremes, then 8-bit samples
      std::vector<int16_t> plane(size_t(w) * h);
      // Kind 0 covers -32768 to 32767, so intermediate results wrap; kind 1 stays within 0 to 255.
      for (int16_t& v : plane) v = int16_t(kind == 0 ? int32_t(rng() % 65536) - 32768 : int32_t(rng() % 256));
      std::vector<int16_t> got = plane;
      CLifting53 lifting;
      ASSERT_TRUE(lifting.Forward(got.data(), w, h, 5));
      EXPECT_EQ(got, ReferenceForward(plane, w, h)) << w << "x" << h << " kind " << kind;
      ASSERT_TRUE(lifting.Inverse(got.data(), w, h, 5));
      EXPECT_EQ(got, plane) << w << "x" << h << " kind " << kind;
    }
  }
}

// ---- Tile coders --------------------------------------------------------------------------------

void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The top byte is widened to unsigned before its shift, because a value of 128 or more shifted by
// 24 would not fit a signed int.
uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Number of bits needed to hold m: 0 gives 0, 5 gives 3.
int32_t Bits(uint32_t m) {
  int32_t b = 0;
  while (m) m >>= 1, ++b;
  return b;
}

// The block format coded decision by decision with the MQ coder classes.
std::vector<uint8_t> ReferenceEncode(std::vector<int16_t> plane, uint32_t rows, uint32_t cols, float value,
                                     uint8_t mode) {
  TileGeometry g;
  // EXPECT rather than ASSERT, since a fatal GoogleTest assertion can only be used in functions
  // returning void.
  EXPECT_TRUE(g.Compute(rows, cols));
  CLifting53 lifting;
  EXPECT_TRUE(lifting.Forward(plane.data(), int32_t(cols), int32_t(rows), 5));
  std::vector<uint16_t> words(g.detail);
  uint8_t planes[kTileBands];
  for (int k = 0; k < kTileBands; ++k) {
    uint32_t largest = 0;
    for (size_t n = 0; n < g.size[k]; ++n) {
      int32_t v = plane[g.ll + g.start[k] + n];
      // Words hold a 15-bit magnitude with the sign in bit 15, so -5 becomes 0x8005. A magnitude
      // of 32768 would collide with the sign bit and is therefore lowered to 32767.
      if (v == -32768) v = -32767;
      const uint32_t m = uint32_t(v < 0 ? -v : v);
      largest = m > largest ? m : largest;
      words[g.start[k] + n] = uint16_t(v < 0 ? (m | 0x8000u) : m);
    }
    // An empty band is recorded with 10 planes, not 0, so its schedule entries below plane 10 are
    // visited instead of skipped. A stop can therefore fall on an empty band, which the decoder
    // has to recognise.
    planes[k] = uint8_t(g.size[k] == 0 ? 10 : Bits(largest));
  }
  int64_t budget = int64_t(1) << 62;
  int32_t limit = -1;
  if (mode != 0) {
    budget = 2 * int64_t(g.total);
    // The value is truncated to index the table, so 7.9 uses entry 7. Outside 1 to 11 the limit
    // stays -1 and only the byte budget can stop coding.
    if (value >= 1.0f && value < 11.0f) limit = QualityEntryLimit[int32_t(value)];
  } else {
    // The low band is stored uncompressed at two bytes each, so it is paid for first. The result
    // can be negative: 13 x 7 at ratio 80 gives 1 - 2 - 15 = -16.
    budget = int64_t(double(g.total) / double(value)) - 2 * int64_t(g.ll) - 15;
  }
  CMQEncoder sig(512), sgn(256);
  std::vector<uint8_t> sigBytes, sgnBytes;
  sig.AttachBuffer(&sigBytes);
  sgn.AttachBuffer(&sgnBytes);
  sig.Reset();
  sgn.Reset();
  // One flag array serves all bands, with a zeroed margin at each end. Neighbour reads before the
  // start of the first band land in the margin instead of outside the buffer.
  std::vector<uint8_t> map(g.detail + 2 * g.margin, 0);
  uint8_t* flags = map.data() + g.margin;
  for (int k = 0; k < kTileBands; ++k) {
    // Bands with at least 10 planes have their top plane coded here, before the schedule, with
    // context 0 and without a budget check. The significance flags set here already steer the
    // scheduled passes.
    if (planes[k] < 10) continue;
    for (size_t n = 0; n < g.size[k]; ++n) {
      const uint32_t v = words[g.start[k] + n];
      if ((v >> (planes[k] - 1)) & 1u) {
        sgn.Encode(int32_t(v >> 15), 0);
        sig.Encode(1, 0);
        flags[g.start[k] + n] = 1;
      } else {
        sig.Encode(0, 0);
      }
    }
  }
  std::vector<uint8_t> raw(1, 0);
  int position = 7;
  uint32_t stopR = 0;
  int32_t stopT = -1;
  // r drops by one for every entry, skipped or coded, so it equals kScheduleLength - m on entry m
  // and is at least 1 there. A stored stopR of 0 thus means coding never stopped early.
  uint32_t r = kScheduleLength;
  for (int m = 0; m < kScheduleLength; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int k = BandIndex(e);
    // No coefficient of the band reaches this plane, so nothing is coded. The decoder skips the
    // same entries because it reads the plane counts from the block.
    if (e.p >= planes[k]) {
      --r;
      continue;
    }
    uint8_t* f = flags + g.start[k];
    const ptrdiff_t w = g.width[k];
    bool stopped = false;
    for (size_t n = 0; n < g.size[k] && !stopped; ++n) {
      const uint32_t v = words[g.start[k] + n];
      const uint32_t bit = (v >> e.p) & 1u;
      if (f[n]) {
        // Coefficients already significant send their bit uncoded, highest bit of the byte first.
        // A new byte is opened as soon as one fills, so raw.back() is always writable.
        raw.back() = uint8_t(raw.back() | bit << position);
        if (position-- == 0) {
          raw.push_back(0);
          position = 7;
        }
      } else {
        const ptrdiff_t i = ptrdiff_t(n);  // neighbours may lie before the band
        // Left counts 1, above 2, above left 4 and above right 8, so left and above right together
        // give context 9. Rows are not padded: the left neighbour of a row's first coefficient is
        // the previous row's last. In a band one wide, i - w + 1 is the coefficient itself, whose
        // flag is still 0, so cx must be taken before f[n] is set.
        const int32_t cx = f[i - 1] + 2 * f[i - w] + 4 * f[i - w - 1] + 8 * f[i - w + 1];
        if (bit) {
          sgn.Encode(int32_t(v >> 15), 0);
          f[n] = 1;
        }
        sig.Encode(int32_t(bit), cx);
      }
      // Checked after every coefficient, so the one that crosses the budget is still part of the
      // block and stopT names it. The open raw byte is not counted: after 8 raw bits the vector
      // holds 2 bytes and 1 is charged.
      if (sgn.StoredLength() + sig.StoredLength() + int64_t(raw.size() - 1) > budget) {
        stopR = r;
        stopT = int32_t(n);
        stopped = true;
      }
    }
    if (stopped) break;
    // Skipped entries never reach this test, so the limit may already have been passed; hence >=
    // and not ==. On an empty band stopT becomes -1.
    if (limit >= 0 && m >= limit) {
      stopR = r;
      stopT = int32_t(g.size[k]) - 1;
      break;
    }
    --r;
  }
  // Both coders must be flushed before their stored lengths are read for the header.
  sig.Terminate();
  sgn.Terminate();
  std::vector<uint8_t> block;
  for (size_t j = 0; j < g.ll; ++j) {
    block.push_back(uint8_t(plane[j]));
    block.push_back(uint8_t(uint16_t(plane[j]) >> 8));
  }
  PutU32(block, stopR);
  PutU32(block, uint32_t(stopT));
  for (int k = 0; k < kTileBands; ++k) block.push_back(planes[k]);
  // Pads the header so the three field lengths start 24 bytes in, where the decoder reads them;
  // the whole header takes 36 bytes.
  block.push_back(0);
  const size_t ls = size_t(sgn.StoredLength()) + 1, lg = size_t(sig.StoredLength()) + 1;
  PutU32(block, uint32_t(ls));
  PutU32(block, uint32_t(lg));
  PutU32(block, uint32_t(raw.size()));
  for (const std::vector<uint8_t>* field : {&sgnBytes, &sigBytes}) {
    const size_t stored = size_t(field == &sgnBytes ? sgn.StoredLength() : sig.StoredLength());
    const size_t length = field == &sgnBytes ? ls : lg;
    // Byte 0 of the coder's buffer is left out and the field ends in 0xFF. A stored length of 5
    // writes bytes 1 to 4 and then two 0xFF, 6 bytes in all, matching the length in the header.
    for (size_t i = 1; i <= length; ++i) block.push_back(i < stored ? (*field)[i] : 0xFF);
  }
  block.insert(block.end(), raw.begin(), raw.end());
  return block;
}

// The block decoded decision by decision; reads past a field see 0xFF (MQ) or 0 bits (raw).
std::vector<int16_t> ReferenceDecode(const std::vector<uint8_t>& block, uint32_t rows, uint32_t cols) {
  TileGeometry g;
  EXPECT_TRUE(g.Compute(rows, cols));
  std::vector<int16_t> work(g.total, 0);
  for (size_t j = 0; j < g.ll; ++j) work[j] = int16_t(block[2 * j] | block[2 * j + 1] << 8);
  const uint8_t* h = block.data() + 2 * g.ll;
  const uint32_t stopR = GetU32(h);
  const int32_t stopT = int32_t(GetU32(h + 4));
  const uint8_t* planes = h + 8;
  const size_t ls = GetU32(h + 24), lg = GetU32(h + 28), lr = GetU32(h + 32);
  const uint8_t* signField = h + 36;
  const uint8_t* sigField = signField + ls;
  const uint8_t* rawField = sigField + lg;
  std::vector<int32_t> value(g.detail, 0), counter(g.detail), sign(g.detail, 0);
  std::vector<uint8_t> map(g.detail + 2 * g.margin, 0);
  uint8_t* flags = map.data() + g.margin;
  // Counts planes per coefficient, not per band, because a stop inside a pass leaves the
  // coefficients after it one plane short of those before.
  for (int k = 0; k < kTileBands; ++k)
    for (size_t n = 0; n < g.size[k]; ++n) counter[g.start[k] + n] = int8_t(planes[k] - 1);
  CMQDecoder sig(512), sgn(256);
  sig.AttachData(sigField, lg);
  sgn.AttachData(signField, ls);
  sig.Start();
  sgn.Start();
  for (int k = 0; k < kTileBands; ++k) {
    if (planes[k] < 10) continue;
    for (size_t n = 0; n < g.size[k]; ++n) {
      const size_t j = g.start[k] + n;
      --counter[j];
      if (sig.Decode(0)) {
        value[j] |= 1 << (planes[k] - 1);
        sign[j] = sgn.Decode(0);
        flags[j] = 1;
      }
    }
  }
  size_t rawIndex = 0;
  int rawPosition = 7;
  uint32_t r = kScheduleLength;
  bool stop = false;
  for (int m = 0; m < kScheduleLength && !stop; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int k = BandIndex(e);
    if (e.p >= planes[k]) {
      --r;
      continue;
    }
    uint8_t* f = flags + g.start[k];
    const ptrdiff_t w = g.width[k];
    for (size_t n = 0; n < g.size[k]; ++n) {
      const size_t j = g.start[k] + n;
      --counter[j];
      if (f[n]) {
        const uint32_t bit = rawIndex < lr ? (rawField[rawIndex] >> rawPosition) & 1u : 0u;
        // The position moves only inside the field, so once the field is used up the remaining raw
        // bits read as 0.
        if (rawIndex < lr && rawPosition-- == 0) ++rawIndex, rawPosition = 7;
        value[j] |= int32_t(bit) << e.p;
      } else {
        const ptrdiff_t i = ptrdiff_t(n);
        const int32_t cx = f[i - 1] + 2 * f[i - w] + 4 * f[i - w - 1] + 8 * f[i - w + 1];
        // The sign follows in its own stream at the moment a coefficient becomes significant, the
        // mirror of the encoder.
        if (sig.Decode(cx)) {
          sign[j] = sgn.Decode(0);
          f[n] = 1;
          value[j] |= 1 << e.p;
        }
      }
      // Tested after decoding, since the coefficient at stopT was still coded.
      if (int64_t(n) == stopT && r == stopR) {
        stop = true;
        break;
      }
    }
    // An empty band never enters the loop above, so a stop recorded on it as stopT -1 is caught
    // here.
    if (stop || (g.size[k] == 0 && stopT == -1 && r == stopR)) break;
    --r;
  }
  for (size_t j = 0; j < g.detail; ++j) {
    int32_t v = value[j];
    // Fills in about half of the missing range. With 6 planes decoded down to plane 3 the counter
    // goes from 5 to 2, so 40, standing for 40 to 47, becomes 43. With one plane or none missing
    // the counter is 0 or -1 and nothing is added.
    if (flags[j] && counter[j] >= 1) v |= (1 << counter[j]) - 1;
    // The sign is applied after the fill, so negative values also move away from zero.
    work[g.ll + j] = int16_t(sign[j] ? -v : v);
  }
  CLifting53 lifting;
  EXPECT_TRUE(lifting.Inverse(work.data(), int32_t(cols), int32_t(rows), 5));
  return work;
}

// Photographic texture with edges, flat regions and noise of a chosen strength; colour differences when
// offset is negative.
std::vector<int16_t> TestPlane(std::mt19937& rng, uint32_t rows, uint32_t cols, int noise, int offset) {
  std::vector<int16_t> p(size_t(rows) * cols);
  std::uniform_int_distribution<int> n(-noise, noise);
  // Between 10 and 69, so the division by edge below is never by zero.
  const int edge = int(rng() % 60) + 10;
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x) {
      // A ramp of 0 to 179, raised by 50 in alternate blocks edge wide and 23 high, with the noise
      // on top. Noise can push values slightly below 0.
      int v = int(x * 3 + y * 2) % 180 + ((x / edge + y / 23) % 2) * 50 + (noise ? n(rng) : 0);
      if ((x + y) % 97 < 40) v = 120;  // flat areas give long runs of zeros
      // Only the sign of offset matters: any negative value shifts the samples down by 128.
      p[size_t(y) * cols + x] = int16_t(offset < 0 ? v - 128 : v);
    }
  return p;
}

TEST(CodingReference, BlocksAndPlanesMatchTheReference) {
  struct Setting {
    float value;
    uint8_t mode;
  };
  // Lossless, budgets that stop coding in every part of the schedule, quality levels.
  const Setting settings[] = {{1.0f, 0}, {1.6f, 0}, {3.0f, 0}, {7.5f, 0}, {25.0f, 0}, {80.0f, 0},
                              {10.0f, 1}, {7.0f, 1}, {3.0f, 1}, {1.0f, 1}};
  const uint32_t sizes[][2] = {{256, 256}, {300, 257}, {96, 80}, {64, 64}, {13, 7}, {1, 200}, {40, 3}, {200, 511}};
  std::mt19937 rng(7);
  int cases = 0;
  for (const auto& size : sizes) {
    for (const Setting& s : settings) {
      const uint32_t rows = size[0], cols = size[1];
      const std::vector<int16_t> plane =
          TestPlane(rng, rows, cols, int(rng() % 3) * 4, (rng() % 2) ? -1 : 0);
      const std::vector<uint8_t> expected = ReferenceEncode(plane, rows, cols, s.value, s.mode);
      std::vector<int16_t> samples = plane;
      std::vector<uint8_t> block;
      uint32_t length = 0, llw = 0, llh = 0;
      CTileEncoder encoder;
      ASSERT_TRUE(encoder.EncodeTile(samples.data(), rows, cols, &block, &length, s.value, s.mode, &llw, &llh));
      ASSERT_EQ(block.size(), length);
      ASSERT_EQ(block, expected) << rows << "x" << cols << " value " << s.value << " mode " << int(s.mode);
      std::vector<int16_t> decoded(size_t(rows) * cols);
      CTileDecoder decoder;
      ASSERT_TRUE(decoder.DecodeTile(block.data(), block.size(), decoded.data(), rows, cols));
      EXPECT_EQ(decoded, ReferenceDecode(block, rows, cols)) << rows << "x" << cols << " value " << s.value;
      ++cases;
    }
  }
  // 8 sizes times 10 settings; adding to either list means changing this number.
  EXPECT_EQ(cases, 80);
}

TEST(CodingReference, DamagedFieldsDecodeLikeTheReference) {
  // Field bytes changed at random: the decoders must agree on whatever the block now says, including
  // streams that reach a marker or run past their field.
  std::mt19937 rng(3);
  const uint32_t rows = 160, cols = 200;
  for (int round = 0; round < 12; ++round) {
    std::vector<int16_t> plane = TestPlane(rng, rows, cols, 6, round % 2 ? -1 : 0);
    std::vector<uint8_t> block;
    uint32_t length = 0, llw = 0, llh = 0;
    CTileEncoder encoder;
    ASSERT_TRUE(encoder.EncodeTile(plane.data(), rows, cols, &block, &length, round < 6 ? 1.0f : 4.0f, 0, &llw, &llh));
    TileGeometry g;
    ASSERT_TRUE(g.Compute(rows, cols));
    // Changes start after the low band and the 36-byte header, so the stop position, plane counts
    // and field lengths stay valid. ReferenceDecode relies on those lengths to find its fields.
    const size_t fields = 2 * g.ll + 36;
    // Damage grows from 1 byte in round 0 to 34 in round 11. Every third round writes 0xFF, the
    // others random bytes.
    for (int change = 0; change < 1 + round * 3; ++change)
      block[fields + rng() % (block.size() - fields)] = uint8_t(round % 3 == 0 ? 0xFF : rng());
    std::vector<int16_t> decoded(g.total);
    CTileDecoder decoder;
    ASSERT_TRUE(decoder.DecodeTile(block.data(), block.size(), decoded.data(), rows, cols));
    EXPECT_EQ(decoded, ReferenceDecode(block, rows, cols)) << "round " << round;
  }
}

TEST(CodingReference, DivisionByQeIsExact) {
  for (uint16_t state = 0; state < 2 * kMQStates; ++state) {
    const uint32_t qe = kMQTransitions.t[state].qe;
    // Covers every 16-bit dividend for each table entry. ASSERT ends the test at the first
    // mismatch, which keeps a wrong entry from printing thousands of failures.
    for (uint32_t x = 0; x < 0x10000; ++x) ASSERT_EQ(MQDivideByQe(x, state), x / qe) << state << " " << x;
  }
}

}  // namespace
}  // namespace korvanta
