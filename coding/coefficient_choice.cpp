// Dropping significances that cost more bytes than the error they save is worth.
#include "coding/coefficient_choice.h"

#include <algorithm>
#include <cmath>

#include "coding/block_masks.h"

namespace korvanta {

namespace {

// Bits a sign costs: the signs of a band are about as often one as the other.
constexpr double kSignBits = 1.0;

// The band's flags as the pass sees them: a word is significant once any known magnitude bit is set.
struct BandFlags {
  const uint16_t* words;
  size_t size;
  ptrdiff_t width;
  uint32_t known;  // bits known after the plane

  bool Significant(ptrdiff_t j) const { return j >= 0 && (words[j] & known) != 0; }
  // The coder's context of coefficient i: left, up, up-left, up-right in the band's packed order.
  uint32_t Context(ptrdiff_t i) const {
    return uint32_t(Significant(i - 1)) | uint32_t(Significant(i - width)) << 1 |
           uint32_t(Significant(i - width - 1)) << 2 | uint32_t(Significant(i - width + 1)) << 3;
  }
};

BandFlags FlagsOf(const BandAtPlane& band) {
  return BandFlags{band.words, band.size, ptrdiff_t(band.width), PlaneRebuild(band.planes, band.plane).known};
}

// A word's decision code: its context (bits 0-3), 16 for a 1 at the plane, 32 for a word significant
// before the plane (no decision).
constexpr uint8_t kOne = 16, kNoDecision = 32;

// The neighbours coded after i whose context holds i, n = 0 to 3: their offset from i in a band w
// wide, and where i is in their context: left, up-right, up, up-left.
inline ptrdiff_t LaterOffset(int32_t n, ptrdiff_t w) { return n == 0 ? 1 : w + n - 2; }
constexpr uint8_t kLaterPlace[4] = {1, 8, 2, 4};

// Those neighbours of i that lie in the band (two places of one neighbour when the band is two wide).
struct LaterNeighbours {
  ptrdiff_t at[4];
  uint8_t place[4];
  int32_t count = 0;

  LaterNeighbours(const BandFlags& f, ptrdiff_t i) {
    for (int32_t n = 0; n < 4; ++n) {
      const ptrdiff_t j = i + LaterOffset(n, f.width);
      if (j >= ptrdiff_t(f.size) || (n == 1 && j == i + 1)) continue;
      at[count] = j;
      place[count++] = uint8_t(n == 0 && f.width == 2 ? 9 : kLaterPlace[n]);
    }
  }
};

// Bits the decision of a neighbour with the given code would cost more with the word at place of its
// context significant than without.
inline double PlaceBits(const SignificanceCosts& costs, uint32_t code, uint32_t place) {
  if (code & kNoDecision) return 0;
  const uint32_t decision = code >> 4, cx = code & 15u;
  return costs.bits[decision][cx | place] - costs.bits[decision][cx & ~place];
}

// Bits the decisions of the neighbours coded after i would cost more with i significant than without.
double NeighbourBits(const BandFlags& f, ptrdiff_t i, const uint8_t* codes, const SignificanceCosts& costs) {
  double extra = 0;
  const LaterNeighbours later(f, i);
  for (int32_t n = 0; n < later.count; ++n) extra += PlaceBits(costs, codes[later.at[n]], later.place[n]);
  return extra;
}

// Word i changed its significance at the plane: the contexts of the neighbours after it follow.
void UpdateNeighbours(const BandFlags& f, ptrdiff_t i, bool significant, uint8_t* codes) {
  const LaterNeighbours later(f, i);
  for (int32_t n = 0; n < later.count; ++n) {
    uint8_t& code = codes[later.at[n]];
    code = uint8_t(significant ? code | later.place[n] : code & ~later.place[n]);
  }
}

// The fewest and most bits a word's significance can add to the decisions of its neighbours.
void NeighbourRange(const SignificanceCosts& costs, ptrdiff_t width, double* least, double* most) {
  double low = 0, high = 0;
  for (uint32_t cx = 0; cx < 16; ++cx)
    for (uint32_t place = 1; place < 16; place <<= 1)
      for (int32_t d = 0; d < 2; ++d) {
        const double delta = costs.bits[d][cx | place] - costs.bits[d][cx & ~place];
        low = delta < low ? delta : low;
        high = delta > high ? delta : high;
      }
  // Four neighbours; in a band two wide one of them has the word in two places.
  const double count = width == 2 ? 5 : 4;
  *least = count * low;
  *most = count * high;
}

// Coefficients are looked at eight at a time where nothing can happen.
constexpr size_t kRun = 8;

#ifdef KV_BLOCK_SSE2
__m128i Load(const uint16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
#endif

// Decision codes of the eight words from i on (i > width), and in busy bit j set where word i + j's
// is not 0. False where the coder has no SSE2.
bool RunCodes(const BandFlags& f, size_t i, uint32_t above, uint32_t bit, uint8_t* codes, uint32_t* busy) {
#ifdef KV_BLOCK_SSE2
  const uint16_t* w = f.words + i;
  const __m128i known = _mm_set1_epi16(int16_t(f.known)), zero = _mm_setzero_si128();
  auto flag = [&](const uint16_t* at, int16_t value) {
    return _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(Load(at), known), zero), _mm_set1_epi16(value));
  };
  auto bits = [&](uint32_t mask, int16_t value) {
    const __m128i set = _mm_cmpeq_epi16(_mm_and_si128(Load(w), _mm_set1_epi16(int16_t(mask))), zero);
    return _mm_andnot_si128(set, _mm_set1_epi16(value));
  };
  const __m128i context = _mm_or_si128(_mm_or_si128(flag(w - 1, 1), flag(w - f.width, 2)),
                                       _mm_or_si128(flag(w - f.width - 1, 4), flag(w - f.width + 1, 8)));
  const __m128i code = _mm_or_si128(context, _mm_or_si128(bits(bit, kOne), bits(above, kNoDecision)));
  const __m128i bytes = _mm_packus_epi16(code, code);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(codes), bytes);
  *busy = ~uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) & 0xFFu;
  return true;
#else
  (void)f, (void)i, (void)above, (void)bit, (void)codes, (void)busy;
  return false;
#endif
}

// Whether a word not significant before the plane has a magnitude above low and below high.
bool InRange(uint16_t word, uint32_t above, int32_t low, int32_t high) {
  const int32_t m = int32_t(word & 0x7FFFu);
  return (word & above) == 0 && m > low && m < high;
}

// Which of the n (at most eight) words from i on are not significant before the plane and have a
// magnitude above low and below high: bit j for word i + j.
uint32_t Candidates(const uint16_t* words, size_t i, size_t n, uint32_t above, int32_t low, int32_t high) {
#ifdef KV_BLOCK_SSE2
  if (n == kRun) {
    const __m128i m = _mm_and_si128(Load(words + i), _mm_set1_epi16(0x7FFF));
    const __m128i fresh = _mm_cmpeq_epi16(_mm_and_si128(m, _mm_set1_epi16(int16_t(above))), _mm_setzero_si128());
    const __m128i inside = _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(int16_t(low))),
                                         _mm_cmplt_epi16(m, _mm_set1_epi16(int16_t(high))));
    const __m128i chosen = _mm_and_si128(fresh, inside);
    return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(chosen, chosen))) & 0xFFu;
  }
#endif
  uint32_t mask = 0;
  for (size_t j = 0; j < n; ++j) mask |= uint32_t(InRange(words[i + j], above, low, high)) << j;
  return mask;
}

// Candidates of the n (at most 64) words from i on, bit j for word i + j: a block without any costs one
// branch.
uint64_t BlockCandidates(const uint16_t* words, size_t i, size_t n, uint32_t above, int32_t low, int32_t high) {
#ifdef KV_BLOCK_SSE2
  if (n == kBlock) {
    const __m128i magnitude = _mm_set1_epi16(0x7FFF), aboveBits = _mm_set1_epi16(int16_t(above));
    const __m128i least = _mm_set1_epi16(int16_t(low)), most = _mm_set1_epi16(int16_t(high));
    auto chosen = [&](size_t at) {
      const __m128i m = _mm_and_si128(Load(words + at), magnitude);
      const __m128i fresh = _mm_cmpeq_epi16(_mm_and_si128(m, aboveBits), _mm_setzero_si128());
      return _mm_and_si128(fresh, _mm_and_si128(_mm_cmpgt_epi16(m, least), _mm_cmplt_epi16(m, most)));
    };
    uint64_t mask = 0;
    for (size_t j = 0; j < kBlock; j += 2 * kRun) {
      const __m128i both = _mm_packs_epi16(chosen(i + j), chosen(i + j + kRun));
      mask |= uint64_t(uint32_t(_mm_movemask_epi8(both))) << j;
    }
    return mask;
  }
#endif
  uint64_t mask = 0;
  for (size_t j = 0; j < n; j += kRun)
    mask |= uint64_t(Candidates(words, i + j, std::min(kRun, n - j), above, low, high)) << j;
  return mask;
}

}  // namespace

SignificanceCosts EstimateCosts(const BandAtPlane& band, uint8_t* codes) {
  const BandFlags f = FlagsOf(band);
  const uint32_t above = PlaneRebuild(band.planes, band.plane + 1).known, bit = 1u << band.plane;
  // Words by code, in four copies taken in turn: a run of one code does not wait on its own counts.
  uint32_t tally[4][64] = {};
  uint32_t quiet = 0;  // words of runs of eight all-zero decisions, the common case, counted at once
  for (size_t x = 0; x < band.size; x += kRun) {
    const size_t end = x + kRun < band.size ? x + kRun : band.size;
    uint32_t busy;
    if (end == x + kRun && x > band.width && RunCodes(f, x, above, bit, codes + x, &busy)) {
      if (busy == 0) {
        quiet += kRun;
        continue;
      }
      for (size_t i = x; i < end; i += 4)
        for (size_t copy = 0; copy < 4; ++copy) ++tally[copy][codes[i + copy]];
      continue;
    }
    for (size_t i = x; i < end; ++i) {
      codes[i] = uint8_t(f.Context(ptrdiff_t(i)) | ((band.words[i] & bit) != 0 ? kOne : 0) |
                         ((band.words[i] & above) != 0 ? kNoDecision : 0));
      ++tally[0][codes[i]];
    }
  }
  uint32_t count[2][16];  // by decision and context; words with no decision are left out
  for (uint32_t code = 0; code < kNoDecision; ++code)
    count[code >> 4][code & 15] = tally[0][code] + tally[1][code] + tally[2][code] + tally[3][code];
  count[0][0] += quiet;
  SignificanceCosts costs;
  for (int32_t cx = 0; cx < 16; ++cx) {
    const double all = double(count[0][cx] + count[1][cx]) + 1.0;
    for (int32_t d = 0; d < 2; ++d) costs.bits[d][cx] = std::log2(all / (double(count[d][cx]) + 0.5));
  }
  return costs;
}

namespace {

// A candidate's verdict by its magnitude and context alone.
enum Verdict : uint8_t { kNever, kAlways, kAsNeighboursSay };

// Magnitudes the verdicts of a band are worked out for in advance, at most: the candidates of a band
// span a few (at most about twenty on photographs), only extreme slopes more.
constexpr int32_t kTabledMagnitudes = 64;

// What the choice needs of a band besides its words.
struct Chooser {
  const BandFlags flags;
  uint8_t* codes;
  const SignificanceCosts costs;
  uint32_t above, bit;
  int32_t rebuilt;  // what a word significant at the plane rebuilds to
  double gain, freedSlope, spentSlope;

  double leastNeighbourBits = 0, mostNeighbourBits = 0;
  double ownBits[16] = {};  // by context: the bits a word's own decision and sign add when it is significant
  double bitsPerFreedSaving = 0, bitsPerSpentSaving = 0;  // bits a squared error saved is worth at each slope
  // By later neighbour n (left, up-right, up, up-left) and its code: PlaceBits at its place.
  double laterBits[4][64] = {};
  // Magnitudes at most low or at least high never change; with tabled, magnitude low + 1 + k has
  // worthOf[k] and verdict[k]. Candidates lie above candidateLow and below candidateHigh, within them.
  int32_t low = 0, high = 0;
  int32_t candidateLow = 0, candidateHigh = 0;
  bool tabled = false;
  double worthOf[kTabledMagnitudes] = {};
  uint8_t verdict[kTabledMagnitudes][16] = {};

  Chooser(const BandAtPlane& band, uint8_t* codeRoom, double freed, double spent)
      : flags(FlagsOf(band)),
        codes(codeRoom),
        costs(EstimateCosts(band, codeRoom)),
        above(PlaneRebuild(band.planes, band.plane + 1).known),
        bit(1u << band.plane),
        rebuilt(int32_t(bit | PlaneRebuild(band.planes, band.plane).fill)),
        gain(band.gain),
        freedSlope(freed),
        spentSlope(spent) {
    for (uint32_t cx = 0; cx < 16; ++cx) ownBits[cx] = costs.bits[1][cx] - costs.bits[0][cx] + kSignBits;
    bitsPerFreedSaving = 8.0 * gain / freedSlope;
    bitsPerSpentSaving = 8.0 * gain / spentSlope;
    for (int32_t n = 0; n < 4; ++n)
      for (uint32_t code = 0; code < 64; ++code) laterBits[n][code] = PlaceBits(costs, code, kLaterPlace[n]);
    NeighbourRange(costs, flags.width, &leastNeighbourBits, &mostNeighbourBits);
    Range();
    TabulateVerdicts();
  }

  // The least magnitude worth bits at slope: what a word significant at the plane saves, 2 m r - r^2
  // for r = rebuilt, grows with m.
  double MagnitudeWorth(double bits, double slope) const {
    return bits * slope / (8.0 * gain * 2.0 * rebuilt) + rebuilt / 2.0;
  }
  // Magnitudes at most low (below the plane's bit) never become significant, those at least high (at
  // least the bit) always stay so; the words between are candidates.
  void Range() {
    double ownLeast = 1e300, ownMost = -1e300;
    for (uint32_t cx = 0; cx < 16; ++cx) {
      const double own = ownBits[cx];
      ownLeast = own < ownLeast ? own : ownLeast;
      ownMost = own > ownMost ? own : ownMost;
    }
    // A magnitude up to half the rebuilt value saves nothing; a margin of one against rounding.
    const double never = std::max(MagnitudeWorth(ownLeast + leastNeighbourBits, spentSlope) - 1.0, rebuilt / 2.0);
    const double always = MagnitudeWorth(ownMost + mostNeighbourBits, freedSlope) + 1.0;
    low = int32_t(std::min(std::floor(never), double(bit) - 1));
    high = int32_t(std::min(std::max(std::ceil(always), double(bit)), 32767.0));
  }

  // The bits the squared error a word of magnitude m saves as significant is worth.
  double BitsWorth(int32_t m) const {
    const double bitsPerSaving = (uint32_t(m) & bit) != 0 ? bitsPerFreedSaving : bitsPerSpentSaving;
    return bitsPerSaving * double(m * m - (m - rebuilt) * (m - rebuilt));
  }
  // The neighbours are looked at only when the range of what they can cost leaves it open.
  Verdict VerdictOf(double worth, uint32_t cx) const {
    const double own = ownBits[cx];
    if (worth >= own + mostNeighbourBits) return kAlways;
    return worth < own + leastNeighbourBits ? kNever : kAsNeighboursSay;
  }

  // Works out the verdicts of every candidate magnitude when they are few, and drops from the range
  // the magnitudes at either end that keep their significance in every context.
  void TabulateVerdicts() {
    candidateLow = low;
    candidateHigh = high;
    if (high - low - 1 > kTabledMagnitudes) return;
    tabled = true;
    for (int32_t k = 0; k < high - low - 1; ++k) {
      worthOf[k] = BitsWorth(low + 1 + k);
      for (uint32_t cx = 0; cx < 16; ++cx) verdict[k][cx] = VerdictOf(worthOf[k], cx);
    }
    auto settled = [&](int32_t m) {
      const uint8_t stays = (uint32_t(m) & bit) != 0 ? kAlways : kNever;
      return std::all_of(verdict[m - low - 1], verdict[m - low - 1] + 16, [stays](uint8_t v) { return v == stays; });
    };
    int32_t first = low + 1, last = high - 1;
    while (first <= last && settled(first)) ++first;
    while (last >= first && settled(last)) --last;
    candidateLow = first - 1;
    candidateHigh = last + 1;
  }

  // Whether word n, a candidate, is to be significant at the plane.
  bool Worth(size_t n) const {
    const int32_t m = int32_t(flags.words[n] & 0x7FFFu);
    const uint32_t cx = codes[n] & 15u;
    const double worth = tabled ? worthOf[m - low - 1] : BitsWorth(m);
    const uint8_t v = tabled ? verdict[m - low - 1][cx] : uint8_t(VerdictOf(worth, cx));
    const ptrdiff_t w = flags.width;
    if (w > 2 && ptrdiff_t(n) + w + 1 < ptrdiff_t(flags.size)) {
      // All four later neighbours lie in the band, each in one place. Their bits are summed whatever
      // the verdict: a branch on it would often go wrong.
      const uint8_t* c = codes + n;
      double extra = laterBits[0][c[1]];
      extra += laterBits[1][c[w - 1]];
      extra += laterBits[2][c[w]];
      extra += laterBits[3][c[w + 1]];
      return (v == kAlways) | ((v == kAsNeighboursSay) & (worth >= ownBits[cx] + extra));
    }
    if (v != kAsNeighboursSay) return v == kAlways;
    return worth >= ownBits[cx] + NeighbourBits(flags, ptrdiff_t(n), codes, costs);
  }
};

}  // namespace

size_t ChooseSignificances(const BandAtPlane& band, double freedSlope, double spentSlope, uint8_t* codes) {
  auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  if (band.width < 2 || band.plane >= uint32_t(kScheduledPlanes) || !usable(band.gain) || !usable(freedSlope) ||
      !usable(spentSlope))
    return 0;
  const Chooser c(band, codes, freedSlope, spentSlope);
  size_t changed = 0;
  for (size_t x = 0; x < band.size; x += kBlock) {
    const size_t count = std::min<size_t>(kBlock, band.size - x);
    uint64_t candidates = BlockCandidates(band.words, x, count, c.above, c.candidateLow, c.candidateHigh);
    for (; candidates != 0; candidates &= candidates - 1) {
      const size_t n = x + LowestBit(candidates);
      const uint32_t word = band.words[n];
      const bool significant = (word & c.bit) != 0;
      if (c.Worth(n) == significant) continue;
      band.words[n] = uint16_t(significant ? 0u : (word & 0x8000u) | c.bit);
      UpdateNeighbours(c.flags, ptrdiff_t(n), !significant, codes);
      ++changed;
    }
  }
  return changed;
}

}  // namespace korvanta
