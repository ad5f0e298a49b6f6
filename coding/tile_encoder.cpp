// Tile encoder: five-level transform, raw lowest band, bit-plane coding of the detail bands.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "coding/block_masks.h"
#include "coding/coefficient_choice.h"
#include "coding/coefficient_runs.h"
#include "coding/encoder_kernels.h"
#include "coding/lifting53.h"
#include "coding/mq_coder.h"
#include "coding/plane_rebuild.h"
#include "coding/rate_curve.h"
#include "coding/tile_block_header.h"
#include "coding/tile_coder.h"
#include "coding/tile_tables.h"

namespace korvanta {

namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// Upper bound of a mode-0 stream field (codeword plus two spare bytes) for a number of decisions:
// at most 15 renormalisation shifts per decision, at least 7 shifts per completed byte, the lead
// byte, at most six bytes from termination, and slack.
uint64_t StreamFieldBound(uint64_t decisions) { return (15 * decisions) / 7 + 16; }

// Field bounds for n detail coefficients: each is visited at most ten times (one phase-1 pass and
// nine scheduled planes), gets at most one sign and at most nine raw bits.
uint64_t SignificanceFieldBound(uint64_t n) { return StreamFieldBound(10 * n); }
uint64_t SignFieldBound(uint64_t n) { return StreamFieldBound(n); }
uint64_t RawFieldBound(uint64_t n) { return (9 * n) / 8 + 2; }

int32_t SignificantBits(uint32_t m) {
  int32_t bits = 0;
  while (m != 0) m >>= 1, ++bits;
  return bits;
}

// Copies bytes 1 to fieldLength of an encoder's buffer; positions it never stored read as 0xFF.
void CopyField(uint8_t* dst, const uint8_t* buffer, int64_t stored, uint64_t fieldLength) {
  const uint64_t have = stored > 1 ? uint64_t(stored - 1) : 0;
  const uint64_t copy = have < fieldLength ? have : fieldLength;
  if (copy != 0) std::memcpy(dst, buffer + 1, size_t(copy));
  std::memset(dst + copy, 0xFF, size_t(fieldLength - copy));
}

}  // namespace

namespace {

// Stores of the inline MQ steps: the buffer has been sized for the pass beforehand.
struct UncheckedSink {
  uint8_t* buffer;
  void Store(int64_t at, uint32_t x) { buffer[at] = uint8_t(x); }
};

// Bytes an MQ stream can grow by over n decisions: at most 15 doublings per decision, one byte per
// seven doublings, one owed 0xFF.
constexpr uint64_t StreamGrowth(uint64_t n) { return 3 * n + 16; }

bool EnsureRoom(std::vector<uint8_t>& buffer, uint64_t need) {
  if (buffer.size() >= need) return true;
  uint64_t size = uint64_t(buffer.size()) * 2;
  if (size < need) size = need;
  if (size > buffer.max_size()) return false;
  try {
    buffer.resize(size_t(size));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Everything the coding of one pass changes besides the flags of its band and bytes past the counts.
struct CoderState {
  MQEncoderRegisters sig, sgn;
  uint16_t state[16];
  uint16_t signState;
  RawBitWriter raw;

  int64_t Stored() const { return sig.l + sgn.l + int64_t(raw.Bits() >> 3); }
};

// One band at one bit-plane.
struct Pass {
  const uint16_t* v;  // words of the band
  uint8_t* f;         // flags of the band
  ptrdiff_t w;        // band width
  size_t size;
  uint32_t p;  // bit-plane
};

// Progress of a traced coding: the current error estimate and the count of the last point.
struct TraceState {
  double distortion = 0;
  int64_t last = -2;        // below -1 until the first scheduled coefficient
  uint64_t lengthBase = 0;  // a block's bytes besides the counted ones, with the termination's slack
  int32_t entry = 0;        // the schedule entry being coded
  HullBuilder* hull = nullptr;

  // A point for a count reached after a coefficient: a budget of the count before it stops there.
  void After(int64_t count) {
    if (count <= last) return;
    hull->Add(RatePoint{last < -1 ? -1 : last, lengthBase + uint64_t(count), distortion, entry});
    last = count;
  }
  // A point for a count reached at the end of a run of coefficients: a budget of that count codes the
  // run and goes on until the count grows, which adds at most two bytes to each stream and one raw byte.
  // The error is the one at the run's end: coefficients coded past it, which may sit on the next plane,
  // are not in it (so a point can be estimated exact while its coding is not).
  void AtEnd(int64_t count) {
    if (count <= last) return;
    hull->Add(RatePoint{count, lengthBase + uint64_t(count) + 5, distortion, entry});
    last = count;
  }
};

// Entries with one key code bits of about the same weight.
inline int32_t SortKey(const ScheduleEntry& e) { return int32_t(e.p) - schedule_detail::LevelOffset(e.d); }

// Where a bounded measuring stops. Entries of one sort key (a group) code about one more bit of every
// band, and the groups after one that saves less than stop.slope per byte save less still. A group
// is judged at its end, and from half the bytes of the group before on also after each entry: there
// it stops only when even all that the rest of the group can save (rest(), asked once per group)
// would not lift what it saved to the slope, since a later entry may save more per byte.
struct GroupWatch {
  const MeasureStop& stop;
  double startDistortion;
  int64_t startCount;
  int64_t previousBytes = 0;
  double reachable = -1;  // the group's saving were all its entries coded; -1 until asked

  // Before the next entry, with count bytes stored and the error at distortion.
  template <typename Rest>
  bool Done(bool groupEnd, int64_t count, double distortion, const Rest& rest) {
    if (groupEnd && ((stop.length != 0 && uint64_t(count) > stop.length) || distortion < stop.distortion)) return true;
    const int64_t bytes = count - startCount;
    if (bytes <= 0 || (!groupEnd && (previousBytes == 0 || 2 * bytes < previousBytes))) return false;
    const double need = stop.slope * double(bytes);
    if (groupEnd) {
      if (startDistortion - distortion < need) return true;
      startDistortion = distortion;
      startCount = count;
      previousBytes = bytes;
      reachable = -1;
      return false;
    }
    if (startDistortion - distortion >= need) return false;
    if (reachable < 0) reachable = startDistortion - distortion + rest();
    return reachable < need;
  }
};

// Blocks with fewer decisions that change the error than this are followed one coefficient at a time.
constexpr uint32_t kSparseBlock = 8;

// Bytes termination and the three fields' extra bytes can add to the counted ones.
constexpr uint64_t kTerminationSlack = 16;

// Squared error a pass from before to after saves on magnitude m.
inline int64_t Saving(int32_t m, const PlaneRebuild& before, const PlaneRebuild& after) {
  const int32_t a = before.Error(m), b = after.Error(m);
  return int64_t(a * a - b * b);
}

// Sum of the squared errors r leaves on n words.
int64_t SquaredError(const uint16_t* v, size_t n, const PlaneRebuild& r) {
  int64_t sum = 0;
  size_t j = 0;
#ifdef KV_BLOCK_SSE2
  // Eight words at a time: errors fit 16 bits, pairs of squares 31.
  const __m128i magnitude = _mm_set1_epi16(0x7FFF), known = _mm_set1_epi16(int16_t(r.known)),
                fill = _mm_set1_epi16(int16_t(r.fill)), zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; j + 8 <= n; j += 8) {
    const __m128i m = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j)), magnitude);
    const __m128i k = _mm_and_si128(m, known);
    const __m128i e = _mm_sub_epi16(m, _mm_or_si128(k, _mm_andnot_si128(_mm_cmpeq_epi16(k, zero), fill)));
    const __m128i squares = _mm_madd_epi16(e, e);
    acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(squares, zero), _mm_unpackhi_epi32(squares, zero)));
  }
  int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  sum = lanes[0] + lanes[1];
#endif
  for (; j < n; ++j) {
    const int64_t e = r.Error(v[j] & 0x7FFF);
    sum += e * e;
  }
  return sum;
}

// Signed values of n sign-magnitude words that keep the magnitude bits known and, where any is set,
// add fill below them.
void RebuildWords(const uint16_t* v, size_t n, uint32_t known, uint32_t fill, int16_t* out) {
  size_t j = 0;
#ifdef KV_BLOCK_SSE2
  const __m128i knownBits = _mm_set1_epi16(int16_t(known)), fillBits = _mm_set1_epi16(int16_t(fill)),
                zero = _mm_setzero_si128();
  for (; j + 8 <= n; j += 8) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j));
    const __m128i bits = _mm_and_si128(w, knownBits);
    const __m128i magnitude = _mm_or_si128(bits, _mm_andnot_si128(_mm_cmpeq_epi16(bits, zero), fillBits));
    const __m128i sign = _mm_srai_epi16(w, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_sub_epi16(_mm_xor_si128(magnitude, sign), sign));
  }
#endif
  for (; j < n; ++j) {
    const uint32_t bits = v[j] & known;
    const int32_t magnitude = int32_t(bits | (bits != 0 ? fill : 0u));
    out[j] = int16_t((v[j] >> 15) != 0 ? -magnitude : magnitude);
  }
}

}  // namespace

struct CTileEncoder::Impl {
  const EncoderKernels* kernels = &BestEncoderKernels();
  CLifting53 lifting;
  CMQEncoder significance{512};
  CMQEncoder sign{256};
  std::vector<uint8_t> significanceBuffer, signBuffer;  // grown ahead of every pass
  std::unique_ptr<uint8_t[]> raw, map, savedFlags;
  size_t rawCapacity = 0, mapCapacity = 0, savedCapacity = 0;

  // Outcome of the coefficient coding.
  uint32_t entriesLeft = 0;  // as stored: schedule entries from the stop entry on, 0 when none
  int32_t stopCoefficient = -1;
  int32_t stopEntry = -1;  // schedule index coding stopped at; -1 when the schedule ran out
  int64_t stopN = -1;      // last coefficient coded in that entry
  size_t rawBytes = 0;     // completed raw bytes (i)
  uint8_t rawLast = 0;     // the raw byte in progress

  Impl() {
    significance.SetTermination(0);
    sign.SetTermination(0);
  }

  uint8_t codedPlanes[kTileBands] = {};  // the plane counts of the last coding

  bool Code(const TileGeometry& g, const uint16_t* words, const uint8_t* planes, int64_t budget, int32_t limit);
  bool Choose(const TileGeometry& g, uint16_t* words, const uint8_t* planes, const CoefficientChoice& choice);
  std::vector<uint8_t> choiceCodes;  // the decision codes of the band being chosen
  CoderState Start(const TileGeometry& g);
  bool PhaseOne(CoderState& c, const TileGeometry& g, const uint16_t* words, const uint8_t* planes);
  void Finish(CoderState& c);
  bool Room(const CoderState& c, size_t decisions);
  TileBlockHeader Header() const;  // all but the plane counts
  uint64_t BlockLength(const TileGeometry& g) const;
  bool BitsLeft(const TileGeometry& g, const uint8_t* planes) const;
  void WriteBlock(const TileGeometry& g, const int16_t* samples, const uint8_t* planes, uint8_t* output);
  void FastPass(CoderState& c, const Pass& pass);
  void Avx2FastPass(CoderState& c, const Pass& pass);
  template <typename BlockDone>
  void FastBlocks(CoderState& c, const Pass& pass, BlockDone&& done);
  int64_t CheckedPass(CoderState& c, const Pass& pass, int64_t budget);

  // Rate tracing.
  HullBuilder trace;
  double gains[kTileBands] = {};  // of the plane shape last measured
  // The gains of the last two plane shapes (a tile row's last tile may differ from the others).
  struct GainSet {
    uint32_t rows = 0, cols = 0;
    double gains[kTileBands] = {};
  };
  GainSet gainSets[2];
  uint32_t nextGainSet = 0;
  std::vector<int16_t> gainPlane;
  bool ComputeGains(const TileGeometry& g);
  bool Trace(const TileGeometry& g, const uint16_t* words, const uint8_t* planes, const MeasureStop& stop);
  double GroupPotential(const TileGeometry& g, const uint16_t* words, const uint8_t* planes, int32_t m) const;
  void Rebuild(const TileGeometry& g, const uint16_t* words, int16_t* out) const;
  void TracedPass(CoderState& c, const Pass& pass, uint32_t bandPlanes, double gain, TraceState& t);
  void MeasuredPass(CoderState& c, const Pass& pass, uint32_t bandPlanes, double gain, TraceState& t);
  void Avx2MeasuredPass(CoderState& c, const Pass& pass, uint32_t bandPlanes, double gain, TraceState& t);
  void MeasuredBlocks(CoderState& c, const Pass& pass, uint32_t bandPlanes, double gain, TraceState& t);
};

// Codes a pass without looking at the budget, 64 coefficients at a time: masks of the block give
// the coefficients already significant (their bits go to the raw field), those with bit p set, and
// those whose neighbourhood is clear. The flags of the block are brought up to date first, which
// gives every decision its context; a run of two or more 0s in the all-zero context is coded in one
// step; the signs of the block follow its significance decisions (the two streams are independent,
// so the bytes are those of coding coefficient by coefficient).
template <typename BlockDone>
void CTileEncoder::Impl::FastBlocks(CoderState& c, const Pass& pass, BlockDone&& done) {
  const uint16_t* const v = pass.v;
  uint8_t* const f = pass.f;
  const ptrdiff_t w = pass.w;
  const uint32_t p = pass.p;
  uint8_t* const rawOut = raw.get();
  const auto gatherRaw = kernels->gatherRaw;
  UncheckedSink sigOut{significanceBuffer.data()}, sgnOut{signBuffer.data()};
  MQEncoderLocal<UncheckedSink> sig(c.sig, sigOut), sgn(c.sgn, sgnOut);
  MQState state[16];
  for (int32_t cx = 0; cx < 16; ++cx) state[cx] = MQPack(c.state[cx]);
  MQState signState = MQPack(c.signState);
  for (size_t x = 0; x < pass.size; x += kBlock) {
    const uint32_t n = pass.size - x < kBlock ? uint32_t(pass.size - x) : kBlock;
    const uint64_t significant = NonZeroBytes(f + x, n);
    const uint64_t bits = WordBits(v + x, n, p);
    const uint64_t decide = ~significant & FirstBits(n);
    if (significant != 0) gatherRaw(c.raw, rawOut, significant, bits);
    const uint64_t fresh = decide & bits;
    SetBlockBytes(f + x, fresh, n);
    // Contexts: w >= 2, so every neighbour lies before the coefficient and its flag is already the one
    // after its own coding. Decisions of 0 in the all-zero context are quiet.
    uint8_t code[kBlock];
    const uint64_t quiet = decide & ~bits & NeighbourCodes(f + x, w, n, true, code);
    // A quiet decision alone takes the branch-free step (in context 0): the run path is worth its
    // branch from two decisions on.
    const uint64_t runs = FollowedByMarked(decide, quiet);
    uint64_t m = decide;
    while (m != 0) {
      const uint32_t i = LowestBit(m);
      if ((runs >> i) & 1u) {
        const uint64_t ends = (decide & ~quiet) >> i << i;
        const uint64_t run = ends != 0 ? m & ((ends & (0 - ends)) - 1) : m;
        const uint32_t count = CountBits(run);
        if ((state[0] & 1u) == 0) {
          MQEncodeMpsRun(sig, state[0], count);
        } else {
          for (uint32_t k = 0; k < count; ++k) MQEncodeEven(sig, state[0], 0);
        }
        m &= ~run;
        continue;
      }
      MQEncodeEven(sig, state[code[i]], uint32_t(bits >> i) & 1u);
      m &= m - 1;
    }
    if (fresh != 0) {
      const uint64_t signs = WordBits(v + x, n, 15);
      for (uint64_t s = fresh; s != 0; s &= s - 1) MQEncodeEven(sgn, signState, uint32_t(signs >> LowestBit(s)) & 1u);
    }
    done(x, significant, fresh, [&] { return sgn.Length() + sig.Length() + int64_t(c.raw.Bits() >> 3); });
  }
  sig.Store();
  sgn.Store();
  for (int32_t cx = 0; cx < 16; ++cx) c.state[cx] = uint16_t(state[cx]);
  c.signState = uint16_t(signState);
}

#ifdef KV_ENCODER_AVX2
// flatten: the steps are compiled into this function for the target, the rest keeps the baseline.
KV_ENCODER_AVX2_TARGET __attribute__((flatten)) void CTileEncoder::Impl::Avx2FastPass(CoderState& c, const Pass& pass) {
  FastBlocks(c, pass, [](size_t, uint64_t, uint64_t, const auto&) {});
}
#endif

void CTileEncoder::Impl::FastPass(CoderState& c, const Pass& pass) {
#ifdef KV_ENCODER_AVX2
  if (kernels->avx2Passes) return Avx2FastPass(c, pass);
#endif
  FastBlocks(c, pass, [](size_t, uint64_t, uint64_t, const auto&) {});
}

// Codes a pass coefficient by coefficient, comparing the stored bytes with the budget after each;
// returns the coefficient coding stopped at, or -1. Serves every band narrower than two coefficients.
int64_t CTileEncoder::Impl::CheckedPass(CoderState& c, const Pass& pass, int64_t budget) {
  const uint16_t* const v = pass.v;
  uint8_t* const f = pass.f;
  const ptrdiff_t w = pass.w;
  const uint32_t p = pass.p;
  const uint32_t bit = 1u << p;
  uint8_t* const rawOut = raw.get();
  UncheckedSink sigOut{significanceBuffer.data()}, sgnOut{signBuffer.data()};
  MQEncoderLocal<UncheckedSink> sig(c.sig, sigOut), sgn(c.sgn, sgnOut);
  RawBitWriter& rawBits = c.raw;
  auto over = [&]() { return sgn.Length() + sig.Length() + int64_t(rawBits.Bits() >> 3) > budget; };
  int64_t stop = -1;
  for (size_t n = 0; n < pass.size; ++n) {
    const uint32_t word = v[n];
    if (f[n]) {
      rawBits.Put(rawOut, (word >> p) & 1u);
    } else {
      const ptrdiff_t i = ptrdiff_t(n);  // neighbours may lie before the band
      const uint32_t cx =
          uint32_t(f[i - 1]) | uint32_t(f[i - w]) << 1 | uint32_t(f[i - w - 1]) << 2 | uint32_t(f[i - w + 1]) << 3;
      if (word & bit) {
        MQEncode(sgn, c.signState, word >> 15);
        MQEncode(sig, c.state[cx], 1);
        f[n] = 1;
      } else if (cx != 0 || (c.state[0] & 1u) != 0 || w < 2 || over()) {
        // Already over the budget (a negative one, or phase 1 used it up): this coefficient is the last.
        MQEncode(sig, c.state[cx], 0);
      } else {
        // A run of 0 decisions in the all-zero context: from n up to the first coefficient with a
        // flag in its neighbourhood or bit p set. The flags do not change along the run.
        size_t end = n + 1 + ClearFlagRun(f, w, n + 1, pass.size);
        end = n + 1 + ClearBitRun(v, p, n + 1, end);
        uint32_t count = uint32_t(end - n);
        // Bytes are stored only when a decision renormalises: the budget is checked there.
        for (;;) {
          const uint32_t qe = kMQTransitions.t[c.state[0]].qe;
          const uint32_t room = sig.a - 0x8000;
          if (uint64_t(count) * qe <= room) {
            sig.a -= count * qe;
            sig.c += count * qe;
            n += count - 1;
            break;
          }
          const uint32_t steps = MQDivideByQe(room, c.state[0]);
          sig.a -= steps * qe;
          sig.c += steps * qe;
          n += steps;
          count -= steps + 1;
          MQEncode(sig, c.state[0], 0);
          if (count == 0 || over()) break;
          ++n;
        }
      }
    }
    if (over()) {
      stop = int64_t(n);
      break;
    }
  }
  sig.Store();
  sgn.Store();
  return stop;
}

CoderState CTileEncoder::Impl::Start(const TileGeometry& g) {
  significance.Reset();
  sign.Reset();
  std::memset(map.get(), 0, g.detail + 2 * g.margin);
  // The coders' registers and context states live in locals for the loops.
  CoderState c;
  c.sig = significance.Registers();
  c.sgn = sign.Registers();
  for (int32_t cx = 0; cx < 16; ++cx) c.state[cx] = significance.ContextState(cx);
  c.signState = sign.ContextState(0);
  c.raw = RawBitWriter();
  return c;
}

bool CTileEncoder::Impl::Room(const CoderState& c, size_t decisions) {
  return EnsureRoom(significanceBuffer, uint64_t(c.sig.l) + StreamGrowth(decisions)) &&
         EnsureRoom(signBuffer, uint64_t(c.sgn.l) + StreamGrowth(decisions));
}

// One pass at the top plane of every band with ten planes or more; the budget is not checked.
bool CTileEncoder::Impl::PhaseOne(CoderState& c, const TileGeometry& g, const uint16_t* words, const uint8_t* planes) {
  uint8_t* const flags = map.get() + g.margin;
  for (int32_t k = 0; k < kTileBands; ++k) {
    if (planes[k] < kPhaseOnePlanes) continue;
    const int32_t b = planes[k] - 1;
    const uint16_t* v = words + g.start[k];
    uint8_t* f = flags + g.start[k];
    const size_t size = g.size[k];
    if (!Room(c, size)) return false;
    UncheckedSink sigOut{significanceBuffer.data()}, sgnOut{signBuffer.data()};
    MQEncoderLocal<UncheckedSink> sig(c.sig, sigOut), sgn(c.sgn, sgnOut);
    for (size_t n = 0; n < size; ++n) {
      if ((v[n] >> b) & 1u) {
        MQEncode(sgn, c.signState, uint32_t(v[n] >> 15));
        MQEncode(sig, c.state[0], 1);
        f[n] = 1;
      } else {
        MQEncode(sig, c.state[0], 0);
      }
    }
    sig.Store();
    sgn.Store();
  }
  return true;
}

// The bits not yet stored, the coders' registers back into the coders, termination.
void CTileEncoder::Impl::Finish(CoderState& c) {
  c.raw.Finish(raw.get());
  rawBytes = size_t(c.raw.Bits() >> 3);
  rawLast = raw.get()[rawBytes];
  significance.Load(c.sig);
  sign.Load(c.sgn);
  significance.AttachBuffer(&significanceBuffer);
  sign.AttachBuffer(&signBuffer);
  significance.Terminate();
  sign.Terminate();
}

// Phase 1, the schedule, termination. words are the detail words, planes the P_k. False when a
// buffer cannot grow.
bool CTileEncoder::Impl::Code(const TileGeometry& g, const uint16_t* words, const uint8_t* planes, int64_t budget,
                              int32_t limit) {
  CoderState c = Start(g);
  if (!PhaseOne(c, g, words, planes)) return false;
  std::copy(planes, planes + kTileBands, codedPlanes);
  uint8_t* const flags = map.get() + g.margin;
  uint32_t r = kScheduleLength;
  entriesLeft = 0;
  stopCoefficient = -1;
  stopEntry = -1;
  stopN = -1;
  for (int32_t m = 0; m < kScheduleLength; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int32_t k = BandIndex(e);
    if (e.p >= planes[k]) {
      --r;
      continue;
    }
    const Pass pass{words + g.start[k], flags + g.start[k], ptrdiff_t(g.width[k]), g.size[k], e.p};
    if (!Room(c, pass.size)) return false;
    // The counts only grow, so a pass that ends within the budget never crossed it. A pass that could
    // cross it is coded fast from a saved state, and again coefficient by coefficient when it did.
    const bool mayCross = c.Stored() + int64_t(2 * StreamGrowth(pass.size) + pass.size / 8 + 1) > budget;
    int64_t stop = -1;
    if (pass.w < 2) {
      stop = CheckedPass(c, pass, budget);
    } else if (mayCross) {
      const CoderState saved = c;
      std::memcpy(savedFlags.get(), pass.f, pass.size);
      FastPass(c, pass);
      if (c.Stored() > budget) {
        c = saved;
        std::memcpy(pass.f, savedFlags.get(), pass.size);
        stop = CheckedPass(c, pass, budget);
      }
    } else {
      FastPass(c, pass);
    }
    if (stop >= 0 || (limit >= 0 && m >= limit)) {
      stopEntry = m;
      stopN = stop >= 0 ? stop : int64_t(pass.size) - 1;
      entriesLeft = r;
      stopCoefficient = int32_t(stopN);
      break;
    }
    --r;
  }
  Finish(c);
  return true;
}

CTileEncoder::CTileEncoder() : impl_(nullptr) {
  try {
    impl_ = new Impl;
  } catch (const std::exception&) {
    impl_ = nullptr;
  }
}

CTileEncoder::~CTileEncoder() { delete impl_; }

void CTileEncoder::UseKernels(const EncoderKernels& kernels) {
  if (impl_ != nullptr) impl_->kernels = &kernels;
}

size_t CTileEncoder::MaxBlockLength(uint32_t rows, uint32_t cols) {
  TileGeometry g;
  if (!g.Compute(rows, cols)) return 0;
  const uint64_t n = g.detail;
  const uint64_t total =
      TileBlockHeader::FieldsOffset(g) + SignFieldBound(n) + SignificanceFieldBound(n) + RawFieldBound(n);
  if (total > std::numeric_limits<size_t>::max()) return std::numeric_limits<size_t>::max();
  return size_t(total);
}

bool CTileEncoder::EncodeTile(int16_t* samples, uint32_t rows, uint32_t cols, uint8_t* output, size_t outCapacity,
                              uint32_t* outLength, float value, uint8_t valueMode, uint32_t* llWidth,
                              uint32_t* llHeight, TileEncodeReport* report) {
  if (output == nullptr) return false;
  return Encode(samples, rows, cols, output, outCapacity, nullptr, outLength, nullptr, value, valueMode, llWidth,
                llHeight, report);
}

bool CTileEncoder::EncodeTile(int16_t* samples, uint32_t rows, uint32_t cols, std::vector<uint8_t>* out,
                              uint32_t* outLength, float value, uint8_t valueMode, uint32_t* llWidth,
                              uint32_t* llHeight, TileEncodeReport* report) {
  if (out == nullptr) return false;
  return Encode(samples, rows, cols, nullptr, 0, out, outLength, nullptr, value, valueMode, llWidth, llHeight, report);
}

bool CTileEncoder::EncodeTileWithBudget(int16_t* samples, uint32_t rows, uint32_t cols, std::vector<uint8_t>* out,
                                        uint32_t* outLength, int64_t budget, uint32_t* llWidth, uint32_t* llHeight,
                                        TileEncodeReport* report, const CoefficientChoice* choice) {
  if (out == nullptr) return false;
  const Rate rate{budget, kNoEntryLimit};
  return Encode(samples, rows, cols, nullptr, 0, out, outLength, &rate, 0.0f, 0, llWidth, llHeight, report, choice);
}

// Ratio mode: a budget of G / value bytes less the lowest band and the header; quality mode: an entry
// limit from the level and a budget no coding reaches.
CTileEncoder::Rate CTileEncoder::RateOf(size_t total, size_t ll, float value, uint8_t valueMode) {
  Rate rate{kUnlimited, kNoEntryLimit};
  if (valueMode != 0) {
    rate.budget = 2 * int64_t(total);
    if (value >= 1.0f && value < 11.0f) rate.limit = QualityEntryLimit[int32_t(value)];
  } else {
    // Rounded to double even where the FPU computes with extended precision.
    volatile double quotient = double(total) / double(value);
    const double q = quotient;
    if (q > -2147483649.0 && q < 2147483648.0) rate.budget = int64_t(q) - 2 * int64_t(ll) - 15;
  }
  return rate;
}

namespace {

// Samples of a band, in place -> sign-magnitude words (-32768 has no 15-bit magnitude: it becomes
// -32767); returns the largest magnitude.
uint32_t ToSignMagnitude(uint16_t* v, size_t n) {
  uint32_t largest = 0;
  size_t j = 0;
#ifdef KV_BLOCK_SSE2
  const __m128i lowest = _mm_set1_epi16(-32767), signBit = _mm_set1_epi16(int16_t(0x8000));
  __m128i top = _mm_setzero_si128();
  for (; j + 8 <= n; j += 8) {
    __m128i* at = reinterpret_cast<__m128i*>(v + j);
    const __m128i x = _mm_max_epi16(_mm_loadu_si128(at), lowest);
    const __m128i negative = _mm_srai_epi16(x, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, negative), negative);
    top = _mm_max_epi16(top, magnitude);
    _mm_storeu_si128(at, _mm_or_si128(magnitude, _mm_and_si128(x, signBit)));
  }
  top = _mm_max_epi16(top, _mm_srli_si128(top, 8));
  top = _mm_max_epi16(top, _mm_srli_si128(top, 4));
  top = _mm_max_epi16(top, _mm_srli_si128(top, 2));
  largest = uint32_t(_mm_cvtsi128_si32(top) & 0xFFFF);
#endif
  for (; j < n; ++j) {
    const int32_t x = int16_t(v[j]) < -32767 ? -32767 : int16_t(v[j]);
    const uint32_t magnitude = uint32_t(x < 0 ? -x : x);
    largest = magnitude > largest ? magnitude : largest;
    v[j] = uint16_t(magnitude | (x < 0 ? 0x8000u : 0u));
  }
  return largest;
}

}  // namespace

// Working storage, the transform, plane counts and sign-magnitude words. False when storage cannot
// be obtained; the plane is then as it was.
bool CTileEncoder::Transform(int16_t* samples, const TileGeometry& g, uint8_t* planes, bool* excess) {
  Impl& s = *impl_;
  const uint64_t n = g.detail;
  // The raw writer stores eight bytes at a time.
  size_t largestBand = 1;
  for (int32_t k = 0; k < kTileBands; ++k)
    if (g.size[k] > largestBand) largestBand = g.size[k];
  if (!Reserve(s.raw, s.rawCapacity, RawFieldBound(n) + 8) || !Reserve(s.map, s.mapCapacity, n + 2 * g.margin))
    return false;
  if (!Reserve(s.savedFlags, s.savedCapacity, largestBand)) return false;
  if (!s.lifting.Forward(samples, int32_t(g.cols), int32_t(g.rows), kTileLevels)) return false;

  // -32768 has no 15-bit magnitude; it is coded as -32767.
  uint16_t* const words = reinterpret_cast<uint16_t*>(samples + g.ll);
  *excess = false;
  for (int32_t k = 0; k < kTileBands; ++k) {
    if (g.size[k] == 0) {
      planes[k] = kPhaseOnePlanes;
      continue;
    }
    planes[k] = uint8_t(SignificantBits(ToSignMagnitude(words + g.start[k], g.size[k])));
    if (planes[k] > kPhaseOnePlanes) *excess = true;
  }
  return true;
}

// output and outCapacity, or growable when it is not null, receive the block. explicitRate, when
// given, replaces the rate value and valueMode stand for.
bool CTileEncoder::Encode(int16_t* samples, uint32_t rows, uint32_t cols, uint8_t* output, size_t outCapacity,
                          std::vector<uint8_t>* growable, uint32_t* outLength, const Rate* explicitRate, float value,
                          uint8_t valueMode, uint32_t* llWidth, uint32_t* llHeight, TileEncodeReport* report,
                          const CoefficientChoice* choice) {
  if (impl_ == nullptr || samples == nullptr || outLength == nullptr) return false;
  Impl& s = *impl_;
  TileGeometry g;
  if (!g.Compute(rows, cols)) return false;
  uint8_t planes[kTileBands];
  bool excess = false;
  if (!Transform(samples, g, planes, &excess)) return false;
  if (llWidth != nullptr) *llWidth = g.llWidth;
  if (llHeight != nullptr) *llHeight = g.llHeight;
  const Rate rate = explicitRate != nullptr ? *explicitRate : RateOf(g.total, g.ll, value, valueMode);
  uint16_t* const words = reinterpret_cast<uint16_t*>(samples + g.ll);
  if (choice != nullptr && !s.Choose(g, words, planes, *choice)) return false;
  if (!s.Code(g, words, planes, rate.budget, rate.limit)) return false;
  if (s.significance.Overflowed() || s.sign.Overflowed()) return false;  // a stream buffer could not grow

  const uint64_t length = s.BlockLength(g);
  if (length > std::numeric_limits<uint32_t>::max()) return false;
  if (growable != nullptr) {
    const size_t at = growable->size();
    if (length > growable->max_size() - at) return false;
    try {
      growable->resize(at + size_t(length));
    } catch (const std::exception&) {
      return false;
    }
    output = growable->data() + at;
  } else if (length > outCapacity) {
    return false;
  }
  if (report != nullptr) {
    const bool bitsLeft = s.BitsLeft(g, planes);
    report->exact = !excess && !bitsLeft;
    report->budgetReached = bitsLeft;
    report->excessPlanes = excess;
  }
  s.WriteBlock(g, samples, planes, output);
  *outLength = uint32_t(length);
  return true;
}

TileBlockHeader CTileEncoder::Impl::Header() const {
  TileBlockHeader header;
  header.entriesLeft = entriesLeft;
  header.stopCoefficient = stopCoefficient;
  // Each field is stored one byte past its coded length.
  header.fieldLength[TileBlockHeader::kSign] = uint32_t(sign.StoredLength() + 1);
  header.fieldLength[TileBlockHeader::kSignificance] = uint32_t(significance.StoredLength() + 1);
  header.fieldLength[TileBlockHeader::kRaw] = uint32_t(rawBytes + 1);
  return header;
}

uint64_t CTileEncoder::Impl::BlockLength(const TileGeometry& g) const { return Header().BlockLength(g); }

// Every coefficient bit coded? Either the schedule ran out or nothing after the stop point was due.
bool CTileEncoder::Impl::BitsLeft(const TileGeometry& g, const uint8_t* planes) const {
  if (stopEntry < 0) return false;
  const int32_t k = BandIndex(CodingSchedule[size_t(stopEntry)]);
  bool bitsLeft = stopN + 1 < int64_t(g.size[k]);
  for (int32_t m = stopEntry + 1; m < kScheduleLength && !bitsLeft; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int32_t km = BandIndex(e);
    bitsLeft = e.p < planes[km] && g.size[km] != 0;
  }
  return bitsLeft;
}

void CTileEncoder::Impl::WriteBlock(const TileGeometry& g, const int16_t* samples, const uint8_t* planes,
                                    uint8_t* output) {
  TileBlockHeader header = Header();
  std::copy(planes, planes + kTileBands, header.planes);
  // The lowest band first: output may be the samples' own memory, which it overwrites value by value.
  TileBlockHeader::WriteLowestBand(samples, g.ll, output);
  header.Write(g, output);
  using F = TileBlockHeader;
  CopyField(output + header.FieldOffset(g, F::kSign), signBuffer.data(), sign.StoredLength(),
            header.fieldLength[F::kSign]);
  CopyField(output + header.FieldOffset(g, F::kSignificance), significanceBuffer.data(), significance.StoredLength(),
            header.fieldLength[F::kSignificance]);
  uint8_t* const rawField = output + header.FieldOffset(g, F::kRaw);
  if (rawBytes != 0) std::memcpy(rawField, raw.get(), rawBytes);
  rawField[rawBytes] = rawLast;
}

// Energy each band's unit coefficient spreads over the plane through the inverse transform.
bool CTileEncoder::Impl::ComputeGains(const TileGeometry& g) {
  for (const GainSet& set : gainSets)
    if (set.rows == g.rows && set.cols == g.cols) {
      std::copy(set.gains, set.gains + kTileBands, gains);
      return true;
    }
  constexpr int16_t kProbe = 1024;
  try {
    gainPlane.resize(g.total);
  } catch (const std::exception&) {
    return false;
  }
  for (int32_t k = 0; k < kTileBands; ++k) {
    gains[k] = 0;
    if (g.size[k] == 0) continue;
    std::fill(gainPlane.begin(), gainPlane.end(), int16_t(0));
    const size_t centre = size_t(g.height[k] / 2) * g.width[k] + g.width[k] / 2;
    gainPlane[g.ll + g.start[k] + centre] = kProbe;
    if (!lifting.Inverse(gainPlane.data(), int32_t(g.cols), int32_t(g.rows), kTileLevels)) return false;
    double energy = 0;
    for (int16_t v : gainPlane) energy += double(v) * double(v);
    gains[k] = energy / (double(kProbe) * kProbe);
  }
  GainSet& set = gainSets[nextGainSet];
  nextGainSet ^= 1;
  set.rows = g.rows;
  set.cols = g.cols;
  std::copy(gains, gains + kTileBands, set.gains);
  return true;
}

// Codes a pass coefficient by coefficient, following the decoder's error and adding a point to the
// trace whenever the stored count grows.
void CTileEncoder::Impl::TracedPass(CoderState& c, const Pass& pass, uint32_t bandPlanes, double gain, TraceState& t) {
  const uint16_t* const v = pass.v;
  uint8_t* const f = pass.f;
  const ptrdiff_t w = pass.w;
  const uint32_t p = pass.p;
  uint8_t* const rawOut = raw.get();
  UncheckedSink sigOut{significanceBuffer.data()}, sgnOut{signBuffer.data()};
  MQEncoderLocal<UncheckedSink> sig(c.sig, sigOut), sgn(c.sgn, sgnOut);
  const PlaneRebuild before(bandPlanes, p + 1), after(bandPlanes, p);
  for (size_t n = 0; n < pass.size; ++n) {
    const uint32_t word = v[n];
    const uint32_t m = word & 0x7FFFu;
    if (f[n]) {
      c.raw.Put(rawOut, (word >> p) & 1u);
      t.distortion -= gain * double(Saving(int32_t(m), before, after));
    } else {
      const ptrdiff_t i = ptrdiff_t(n);  // neighbours may lie before the band
      const uint32_t cx =
          uint32_t(f[i - 1]) | uint32_t(f[i - w]) << 1 | uint32_t(f[i - w - 1]) << 2 | uint32_t(f[i - w + 1]) << 3;
      if ((word >> p) & 1u) {
        MQEncode(sgn, c.signState, word >> 15);
        MQEncode(sig, c.state[cx], 1);
        f[n] = 1;
        t.distortion -= gain * double(Saving(int32_t(m), before, after));
      } else {
        MQEncode(sig, c.state[cx], 0);
      }
    }
    t.After(sgn.Length() + sig.Length() + int64_t(c.raw.Bits() >> 3));
  }
  sig.Store();
  sgn.Store();
}

// FastPass that follows the decoder's error block by block and adds a point at the end of each block.
void CTileEncoder::Impl::MeasuredPass(CoderState& c, const Pass& pass, uint32_t bandPlanes, double gain,
                                      TraceState& t) {
#ifdef KV_ENCODER_AVX2
  if (kernels->avx2Passes) return Avx2MeasuredPass(c, pass, bandPlanes, gain, t);
#endif
  MeasuredBlocks(c, pass, bandPlanes, gain, t);
}

#ifdef KV_ENCODER_AVX2
KV_ENCODER_AVX2_TARGET __attribute__((flatten)) void CTileEncoder::Impl::Avx2MeasuredPass(CoderState& c,
                                                                                          const Pass& pass,
                                                                                          uint32_t bandPlanes,
                                                                                          double gain, TraceState& t) {
  MeasuredBlocks(c, pass, bandPlanes, gain, t);
}
#endif

inline void CTileEncoder::Impl::MeasuredBlocks(CoderState& c, const Pass& pass, uint32_t bandPlanes, double gain,
                                               TraceState& t) {
  const uint16_t* const v = pass.v;
  const uint32_t p = pass.p;
  const PlaneRebuild before(bandPlanes, p + 1), after(bandPlanes, p);
  FastBlocks(c, pass, [&](size_t x, uint64_t significant, uint64_t fresh, const auto& length) {
    // Few decisions that change the error: one by one; else the whole block.
    int64_t saved = 0;
    if (CountBits(significant | fresh) < kSparseBlock) {
      for (uint64_t s = significant | fresh; s != 0; s &= s - 1)
        saved += Saving(v[x + LowestBit(s)] & 0x7FFF, before, after);
    } else {
      const size_t n = std::min<size_t>(pass.size - x, kBlock);
      saved = SquaredError(v + x, n, before) - SquaredError(v + x, n, after);
    }
    t.distortion -= gain * double(saved);
    t.AtEnd(length());
  });
}

// What the entries from m to the end of its group would save, coded whole.
double CTileEncoder::Impl::GroupPotential(const TileGeometry& g, const uint16_t* words, const uint8_t* planes,
                                          int32_t m) const {
  double saving = 0;
  const int32_t key = SortKey(CodingSchedule[size_t(m)]);
  for (; m < kScheduleLength && SortKey(CodingSchedule[size_t(m)]) == key; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int32_t k = BandIndex(e);
    if (e.p >= planes[k]) continue;
    const uint16_t* v = words + g.start[k];
    saving += gains[k] * double(SquaredError(v, g.size[k], PlaneRebuild(planes[k], e.p + 1)) -
                                SquaredError(v, g.size[k], PlaneRebuild(planes[k], e.p)));
  }
  return saving;
}

// Codes the whole schedule, recording a point at every byte the count grows by.
bool CTileEncoder::Impl::Trace(const TileGeometry& g, const uint16_t* words, const uint8_t* planes,
                               const MeasureStop& stop) {
  TraceState t;
  t.hull = &trace;
  t.lengthBase = TileBlockHeader::FieldsOffset(g) + kTerminationSlack;
  for (int32_t k = 0; k < kTileBands; ++k) {
    const uint16_t* v = words + g.start[k];
    t.distortion += gains[k] * double(SquaredError(v, g.size[k], PlaneRebuild(planes[k], kScheduledPlanes)));
  }
  CoderState c = Start(g);
  if (!PhaseOne(c, g, words, planes)) return false;
  uint8_t* const flags = map.get() + g.margin;
  const bool bounded = stop.slope > 0 || stop.length != 0 || stop.distortion > 0;
  GroupWatch watch{stop, t.distortion, c.Stored()};
  for (int32_t m = 0; m < kScheduleLength; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int32_t k = BandIndex(e);
    const bool groupEnd = m != 0 && SortKey(e) != SortKey(CodingSchedule[size_t(m - 1)]);
    if (bounded && watch.Done(groupEnd, c.Stored(), t.distortion, [&] { return GroupPotential(g, words, planes, m); }))
      return true;
    if (e.p >= planes[k]) continue;
    const Pass pass{words + g.start[k], flags + g.start[k], ptrdiff_t(g.width[k]), g.size[k], e.p};
    if (!Room(c, pass.size)) return false;
    t.entry = m;
    if (pass.w < 2) {
      TracedPass(c, pass, planes[k], gains[k], t);
    } else {
      MeasuredPass(c, pass, planes[k], gains[k], t);
    }
  }
  entriesLeft = 0;
  stopCoefficient = -1;
  stopEntry = -1;
  stopN = -1;
  Finish(c);
  trace.AddLast(RatePoint{kFullBudget, BlockLength(g), t.distortion, kScheduleLength - 1});
  return !significance.Overflowed() && !sign.Overflowed();
}

bool CTileEncoder::MeasureTile(int16_t* samples, uint32_t rows, uint32_t cols, std::vector<RatePoint>* curve,
                               size_t maxPoints, const MeasureStop& stop) {
  if (impl_ == nullptr || samples == nullptr || curve == nullptr) return false;
  Impl& s = *impl_;
  TileGeometry g;
  if (!g.Compute(rows, cols)) return false;
  uint8_t planes[kTileBands];
  bool excess = false;
  if (!s.ComputeGains(g) || !Transform(samples, g, planes, &excess)) return false;
  try {
    s.trace.Clear();
    if (!s.Trace(g, reinterpret_cast<const uint16_t*>(samples + g.ll), planes, stop)) return false;
    *curve = s.trace.points().size() > maxPoints ? ThinCurve(s.trace.points(), maxPoints) : s.trace.points();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Bands coded to plane 0 are left as they are: a word of magnitude 1 rebuilds exactly, and at the
// slopes where a plan codes plane 0 it is worth its bits; looking would cost time for nothing.
constexpr int32_t kFirstChosenPlane = 1;

// Rate control's choice of coefficient values, band by band at the last plane coding that stops within
// choice.lastEntry reaches (the stop entry's band counted as reaching its plane throughout: past the stop
// a dropped word changes nothing).
bool CTileEncoder::Impl::Choose(const TileGeometry& g, uint16_t* words, const uint8_t* planes,
                                const CoefficientChoice& choice) {
  if (!ComputeGains(g)) return false;
  int32_t last[kTileBands];
  std::fill(last, last + kTileBands, -1);
  for (int32_t m = 0; m <= choice.lastEntry && m < kScheduleLength; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    if (e.p < planes[BandIndex(e)]) last[BandIndex(e)] = e.p;
  }
  for (int32_t k = 0; k < kTileBands; ++k) {
    if (last[k] < kFirstChosenPlane || g.width[k] < 2) continue;
    const BandAtPlane band{words + g.start[k], g.width[k], g.size[k], planes[k], uint32_t(last[k]), gains[k]};
    try {
      if (choiceCodes.size() < band.size) choiceCodes.resize(band.size);
    } catch (const std::exception&) {
      return false;
    }
    ChooseSignificances(band, choice.freedSlope, choice.spentSlope, choiceCodes.data());
  }
  return true;
}

// What a decoder rebuilds of the detail bands from the last coding: per band, the bits of the planes
// visited, and below them the middle of the range the visit count leaves; the stop entry's band has
// one visit more up to its stop coefficient.
void CTileEncoder::Impl::Rebuild(const TileGeometry& g, const uint16_t* words, int16_t* out) const {
  uint32_t done[kTileBands] = {};  // scheduled visits of each band
  const int32_t end = stopEntry < 0 ? kScheduleLength : stopEntry;
  const uint8_t* const planes = codedPlanes;
  for (int32_t m = 0; m < end; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    if (e.p < planes[BandIndex(e)]) ++done[BandIndex(e)];
  }
  int32_t partialBand = -1;
  size_t split = 0;
  if (stopEntry >= 0) {
    const int32_t k = BandIndex(CodingSchedule[size_t(stopEntry)]);
    if (size_t(stopN) + 1 >= g.size[k]) {
      ++done[k];
    } else {
      partialBand = k;
      split = size_t(stopN) + 1;
    }
  }
  for (int32_t k = 0; k < kTileBands; ++k) {
    const uint16_t* v = words + g.start[k];
    int16_t* o = out + g.start[k];
    const uint32_t planeCount = planes[k];
    const bool phaseOne = planeCount >= uint32_t(kPhaseOnePlanes);
    for (int32_t part = 0; part < 2; ++part) {
      const size_t from = part == 0 ? 0 : (k == partialBand ? split : 0);
      const size_t to = part == 0 ? (k == partialBand ? split : 0) : g.size[k];
      const uint32_t visits = done[k] + (part == 0 ? 1 : 0);
      // Lowest plane visited, the bits known above it, the fill below them.
      const int32_t q = phaseOne ? 9 - int32_t(visits) : int32_t(planeCount) - int32_t(visits);
      const uint32_t low = q > 0 ? ~((1u << q) - 1u) : ~0u;
      const uint32_t known = phaseOne ? (low & 0x1FFu) | (1u << (planeCount - 1)) : low;
      const int32_t left = int32_t(planeCount) - 1 - int32_t(visits + (phaseOne ? 1 : 0));
      const uint32_t fill = left >= 1 ? (1u << left) - 1u : 0u;
      RebuildWords(v + from, to - from, known & 0x7FFFu, fill, o + from);
    }
  }
}

bool CTileEncoder::RebuildTile(const int16_t* transformed, uint32_t rows, uint32_t cols, int16_t* out) {
  if (impl_ == nullptr || transformed == nullptr || out == nullptr) return false;
  TileGeometry g;
  if (!g.Compute(rows, cols)) return false;
  std::memcpy(out, transformed, g.ll * sizeof(int16_t));
  impl_->Rebuild(g, reinterpret_cast<const uint16_t*>(transformed + g.ll), out + g.ll);
  return impl_->lifting.InverseTo(out, int32_t(cols), int32_t(rows), kTileLevels, 0);
}

}  // namespace korvanta
