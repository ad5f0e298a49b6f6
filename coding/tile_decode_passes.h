// The coding passes of one tile plane, decoded (phase 1, then the schedule up to the stop point), and
// the detail values reconstructed. A template on the kernel set's choices (see PassChoices),
// instantiated once per kernel set.
#ifndef KORVANTA_CODING_TILE_DECODE_PASSES_H
#define KORVANTA_CODING_TILE_DECODE_PASSES_H

#include <cstddef>
#include <cstdint>

#include "coding/block_masks.h"
#include "coding/coefficient_runs.h"
#include "coding/compiler_hints.h"
#include "coding/mq_decoder_steps.h"
#include "coding/tile_passes.h"
#include "coding/tile_tables.h"

namespace korvanta {

// The detail values from..to reconstructed: fill (the bits below those decoded) is set in the
// magnitude of every significant one, then the sign in bit 15 is applied.
inline void ReconstructScalar(uint16_t* v, const uint8_t* f, size_t from, size_t to, uint16_t fill) {
  for (size_t j = from; j < to; ++j) {
    const uint16_t x = v[j];
    const uint16_t magnitude = uint16_t((x & 0x7FFFu) | (fill & (0u - uint32_t(f[j] != 0))));
    const uint16_t negative = uint16_t(0u - uint32_t(x >> 15));
    v[j] = uint16_t((magnitude ^ negative) - negative);
  }
}

// The instruction-set choices of a kernel set for the passes: the MQ decoder's selections (see
// MQDecodeEven), how the raw bits of a block's significant coefficients are spread over it (here
// with RawBitReader::Spread; a set may deposit them with an instruction: the same bits) and how runs
// of detail values are reconstructed (ReconstructScalar, or vectors giving the same values).
template <class MQSelects>
struct PassChoices : MQSelects {
  static KV_ALWAYS_INLINE uint64_t SpreadRaw(RawBitReader& raw, uint64_t positions) { return raw.Spread(positions); }
  static KV_ALWAYS_INLINE void Reconstruct(uint16_t* v, const uint8_t* f, size_t from, size_t to, uint16_t fill) {
    ReconstructScalar(v, f, from, to, fill);
  }
};

// The two decoders, their contexts and the raw bit field of a plane, kept together so that the
// steps below share them; a local of DecodeTilePasses, whose fields the compiler keeps in registers.
struct PassDecoderState {
  MQDecoderLocal sig, sgn;
  RawBitReader raw;
  MQState state[16];
  MQState signState = kMQFirstState;
  uint16_t* values;  // detail values: magnitude bits decoded so far, the sign in bit 15
  uint8_t* flags;    // significance, one byte per detail coefficient

  PassDecoderState(MQDecoderRegisters& sigRegisters, MQDecoderRegisters& sgnRegisters, const PassFields& fields,
                   uint16_t* v, uint8_t* f)
      : sig(sigRegisters, MQInput{fields.significance, fields.significanceLength}),
        sgn(sgnRegisters, MQInput{fields.sign, fields.signLength}),
        raw(fields.raw, fields.rawLength),
        values(v),
        flags(f) {
    for (MQState& cx : state) cx = kMQFirstState;
  }
};

// Phase 1: every coefficient of the bands with the most planes, in the all-zero context.
template <class Choices>
KV_ALWAYS_INLINE void DecodePhaseOne(PassDecoderState& s, const TileGeometry& g, const uint8_t* planes,
                                     PassVisits& visits) {
  for (int32_t k = 0; k < kTileBands; ++k) {
    if (planes[k] < kPhaseOnePlanes) continue;
    ++visits.visits[k];
    const uint32_t bit = 1u << (planes[k] - 1);
    uint16_t* v = s.values + g.start[k];
    uint8_t* f = s.flags + g.start[k];
    for (size_t j = 0; j < g.size[k]; ++j) {
      if (MQDecode(s.sig, s.state[0])) {
        v[j] = uint16_t(v[j] | bit | (MQDecode(s.sgn, s.signState) << 15));
        f[j] = 1;
      }
    }
  }
}

// One entry of a band less than two coefficients wide, coefficient by coefficient.
template <class Choices>
KV_ALWAYS_INLINE void DecodeNarrowEntry(PassDecoderState& s, uint16_t* v, uint8_t* f, ptrdiff_t w, size_t end,
                                        uint32_t p) {
  const uint16_t bit = uint16_t(1u << p);
  for (size_t j = 0; j < end; ++j) {
    if (f[j]) {
      v[j] = uint16_t(v[j] | (s.raw.Take() << p));
      continue;
    }
    const ptrdiff_t i = ptrdiff_t(j);  // neighbours may lie before the band
    const uint32_t cx =
        uint32_t(f[i - 1]) | uint32_t(f[i - w]) << 1 | uint32_t(f[i - w - 1]) << 2 | uint32_t(f[i - w + 1]) << 3;
    if (MQDecode(s.sig, s.state[cx])) {
      v[j] = uint16_t(v[j] | bit | (MQDecode(s.sgn, s.signState) << 15));
      f[j] = 1;
    }
  }
}

// Quiet coefficients in a row, at least, that a decoder takes as a run (one MQ step and its tests).
constexpr uint32_t kShortestRun = 4;
constexpr uint64_t kShortRunMask = (uint64_t(1) << kShortestRun) - 1;

// A decision's context from its byte of BlockContexts and the decision just before (taken when bit 4
// says the left neighbour is a decision of the block).
KV_ALWAYS_INLINE uint32_t KnownContext(uint32_t known, uint32_t previous) {
  return (known & 15u) | ((known >> 4) & previous);
}

// The significance decisions of one block of n coefficients at f (see the encoder's passes): a run of
// 0s in the all-zero context in one step. known and quiet come from BlockContexts (above: the row
// above lies before the block, and known holds it); previous is the decision of the coefficient
// before, when it had one. Returns the mask of the new significant ones.
template <class Choices>
KV_ALWAYS_INLINE uint64_t DecodeBlockDecisions(PassDecoderState& s, uint8_t* f, ptrdiff_t w, uint32_t n, bool above,
                                               const uint8_t* known, uint64_t quiet, uint64_t todo,
                                               uint32_t& previous) {
  uint64_t fresh = 0;
  while (todo != 0) {
    uint32_t i = LowestBit(todo);
    const uint8_t* q = f + i;
    uint32_t cx = KnownContext(known[i], previous);
    if (!above) cx |= uint32_t(q[-w]) << 1 | uint32_t(q[-w - 1]) << 2 | uint32_t(q[-w + 1]) << 3;
    uint32_t d;
    // With the row above known, quiet settles most of this test before the decision just made; there
    // a run is taken from kShortestRun quiet coefficients on, shorter ones are cheaper one by one.
    if ((!above || ((quiet >> i) & kShortRunMask) == kShortRunMask) && cx == 0 && (s.state[0] & 1u) == 0) {
      // Coefficients from i on with clear flags and neighbourhoods, within the block.
      uint32_t length = 1;
      if (!above)
        length += uint32_t(ClearFlagRun(f, w, i + 1, n));
      else if (i + 1 < kBlock)
        length += LowestBit(~(quiet >> (i + 1)));
      const uint32_t zeros = MQDecodeMpsRun(s.sig, s.state[0], length);
      if (zeros != 0) {
        previous = 0;
        i += zeros;
        todo = i >= kBlock ? 0 : todo >> i << i;
        if (zeros == length) continue;
      }
      // The decision after the run is an LPS or an MPS with a renormalisation (the run stops before
      // either): which of the two is hard to predict, so it is decoded without a branch on it.
      d = MQDecodeEven<Choices>(s.sig, s.state[0]);
    } else {
      d = MQDecodeEven<Choices>(s.sig, s.state[cx]);
    }
    f[i] = uint8_t(d);
    fresh |= uint64_t(d) << i;
    previous = d;
    todo &= todo - 1;
  }
  return fresh;
}

// One entry of a wider band, 64 coefficients at a time: the raw bits of the coefficients already
// significant are spread over the block, then the decisions of the others are decoded in order, then
// their signs.
template <class Choices>
KV_ALWAYS_INLINE void DecodeBlockEntry(PassDecoderState& s, uint16_t* v, uint8_t* f, ptrdiff_t w, size_t end,
                                       uint32_t p) {
  const uint16_t bit = uint16_t(1u << p);
  // In a band at least a block wide the row above lies before each block. Where a block is a whole
  // row, its last coefficient's up-right neighbour is the block's first: that one is decided on its
  // own, after the others.
  const bool above = w >= ptrdiff_t(kBlock);
  const uint64_t rowEnd = w == ptrdiff_t(kBlock) ? uint64_t(1) << (kBlock - 1) : 0;
  uint32_t previous = 0;
  for (size_t x = 0; x < end; x += kBlock) {
    const uint32_t n = end - x < kBlock ? uint32_t(end - x) : kBlock;
    const uint64_t significant = NonZeroBytes(f + x, n);
    const uint64_t decide = ~significant & FirstBits(n);
    for (uint64_t ones = Choices::SpreadRaw(s.raw, significant); ones != 0; ones &= ones - 1)
      v[x + LowestBit(ones)] |= bit;
    // What the contexts of the block's decisions are made of before its first decision: the left
    // neighbour when it has no decision in the block, and, in a band at least a block wide, the row
    // above, which is then complete (and with it the coefficients it leaves in the all-zero
    // context). A left neighbour with a decision in the block is the decision just before.
    uint8_t known[kBlock];
    const uint64_t quiet = decide & BlockContexts(f + x, w, n, above, known) & ~rowEnd;
    uint64_t fresh = DecodeBlockDecisions<Choices>(s, f + x, w, n, above, known, quiet, decide & ~rowEnd, previous);
    if ((decide & rowEnd) != 0) {
      const uint32_t cx = KnownContext(known[kBlock - 1], previous) | uint32_t(f[x]) << 3;
      previous = MQDecodeEven<Choices>(s.sig, s.state[cx]);
      f[x + kBlock - 1] = uint8_t(previous);
      fresh |= uint64_t(previous) << (kBlock - 1);
    }
    for (; fresh != 0; fresh &= fresh - 1) {
      const size_t j = x + LowestBit(fresh);
      v[j] = uint16_t(v[j] | bit | (MQDecodeEven<Choices>(s.sgn, s.signState) << 15));
    }
  }
}

// Phase 1 and the schedule up to the stop point.
template <class Choices>
inline void DecodeTilePasses(const TileGeometry& g, const PassFields& fields, uint16_t* values, uint8_t* flags,
                             PassVisits* visits) {
  MQDecoderRegisters sigRegisters, sgnRegisters;
  MQStart(sigRegisters, MQInput{fields.significance, fields.significanceLength});
  MQStart(sgnRegisters, MQInput{fields.sign, fields.signLength});
  PassDecoderState s(sigRegisters, sgnRegisters, fields, values, flags);
  PassVisits done;
  DecodePhaseOne<Choices>(s, g, fields.planes, done);
  uint32_t r = kScheduleLength;  // entries left, this one included
  for (int32_t m = 0; m < kScheduleLength; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int32_t k = BandIndex(e);
    if (e.p >= fields.planes[k]) {
      --r;
      continue;
    }
    const ptrdiff_t w = ptrdiff_t(g.width[k]);
    const size_t size = g.size[k];
    const bool stopHere = r == fields.stopEntry;
    const bool last = stopHere && (fields.stopCoefficient >= 0 || size == 0);
    const size_t end = (stopHere && fields.stopCoefficient >= 0) ? size_t(fields.stopCoefficient) + 1 : size;
    if (w < 2)
      DecodeNarrowEntry<Choices>(s, values + g.start[k], flags + g.start[k], w, end, e.p);
    else
      DecodeBlockEntry<Choices>(s, values + g.start[k], flags + g.start[k], w, end, e.p);
    if (end == size) {
      ++done.visits[k];
    } else {
      done.partialBand = k;
      done.partialEnd = end;
    }
    if (last) break;
    --r;
  }
  *visits = done;
}

// Bits not decoded are set to the middle of their range; signs are restored.
template <class Choices>
KV_ALWAYS_INLINE void ReconstructDetails(const TileGeometry& g, const uint8_t* planes, const PassVisits& visits,
                                         uint16_t* values, const uint8_t* flags) {
  for (int32_t k = 0; k < kTileBands; ++k) {
    uint16_t* v = values + g.start[k];
    const uint8_t* f = flags + g.start[k];
    const int32_t c = int32_t(planes[k]) - 1 - int32_t(visits.visits[k]);
    const size_t split = k == visits.partialBand ? visits.partialEnd : 0;
    for (int32_t part = 0; part < 2; ++part) {
      const size_t from = part == 0 ? 0 : split;
      const size_t to = part == 0 ? split : g.size[k];
      const int32_t left = part == 0 ? c - 1 : c;  // the stop entry's visit
      Choices::Reconstruct(v, f, from, to, uint16_t(left >= 1 ? (1u << left) - 1u : 0u));
    }
  }
}

// The passes, then the values reconstructed from what they decoded.
template <class Choices>
inline void DecodeTileDetails(const TileGeometry& g, const PassFields& fields, uint16_t* values, uint8_t* flags) {
  PassVisits visits;
  DecodeTilePasses<Choices>(g, fields, values, flags, &visits);
  ReconstructDetails<Choices>(g, fields.planes, visits, values, flags);
}

}  // namespace korvanta

#endif
