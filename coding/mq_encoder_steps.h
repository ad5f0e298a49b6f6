// Encoding steps of the MQ coder (deferred byte storing) as inline functions on a register record, so
// that the tile encoder keeps the registers in locals inside its coefficient loops.
#ifndef KORVANTA_CODING_MQ_ENCODER_STEPS_H
#define KORVANTA_CODING_MQ_ENCODER_STEPS_H

#include <cstdint>

#include "coding/compiler_hints.h"
#include "coding/mq_decoder_steps.h"
#include "coding/mq_tables.h"

namespace korvanta {

struct MQEncoderRegisters {
  uint32_t a = 0x8000;
  uint32_t c = 0;
  int32_t ct = 12;
  uint32_t b = 0;
  bool f = true;   // an 0xFF byte is owed (the lead byte at the start)
  int64_t p = -1;  // bytes stored since the segment began; -1 before its first byte
  int64_t l = 0;   // bytes stored since Reset, lead byte included
};

// Out: a sink with Store(index, byte). The tile encoder's sink writes to a buffer it has sized for the
// pass; CMQEncoder's checks its capacity.
template <class Out>
inline void MQStore(MQEncoderRegisters& r, Out& out, uint32_t x) {
  out.Store(r.l, x);
  ++r.l;
  ++r.p;
}

template <class Out>
inline void MQPut(MQEncoderRegisters& r, Out& out, uint32_t x) {
  if (r.f) {
    MQStore(r, out, 0xFF);
    r.f = false;
  }
  MQStore(r, out, x);
}

// BYTEOUT. Out of line: it runs once per seven or eight doublings, and keeping it apart leaves the
// registers of the coding steps to the loops that call them.
template <class Out>
KV_NOINLINE void MQByteOut(MQEncoderRegisters& r, Out& out) {
  if (r.p < 0) {
    // First byte of the segment: it replaces the empty byte ahead of the codeword.
    r.b = r.c >> 19;
    r.c &= 0x7FFFF;
    r.ct = 8;
    r.p = 0;
    return;
  }
  if (r.b == 0xFF) {
    if (r.f) MQStore(r, out, 0xFF);
    r.f = true;
    r.b = r.c >> 20;
    r.c &= 0xFFFFF;
    r.ct = 7;
    return;
  }
  if (r.c < 0x8000000) {
    MQPut(r, out, r.b);
    r.b = r.c >> 19;
    r.c &= 0x7FFFF;
    r.ct = 8;
    return;
  }
  ++r.b;
  if (r.b == 0xFF) {
    if (r.f) MQStore(r, out, 0xFF);
    r.f = true;
    r.c &= 0x7FFFFFF;
    r.b = r.c >> 20;
    r.c &= 0xFFFFF;
    r.ct = 7;
  } else {
    MQPut(r, out, r.b);
    r.b = (r.c >> 19) & 0xFF;
    r.c &= 0x7FFFF;
    r.ct = 8;
  }
}

// A, C, CT, B and the stored count of an encoder in locals for a coding loop; the rest of its
// registers stays in the record, which only the rare byte outs touch. Store() writes the locals back.
template <class Out>
struct MQEncoderLocal {
  uint32_t a, c;
  int32_t ct;
  // B, with kSlowBytes added while the next byte out must take MQByteOut (a 0xFF owed, or the
  // segment's first byte): a byte out stays inline while B plus the carry is below 0xFF.
  uint32_t b;
  int64_t l;
  MQEncoderRegisters* rest;
  Out* out;
  static constexpr uint32_t kSlowBytes = 0x100;
  MQEncoderLocal(MQEncoderRegisters& r, Out& o) : a(r.a), c(r.c), ct(r.ct), b(0), l(r.l), rest(&r), out(&o) {
    LoadByteState();
  }
  void Store() const {
    rest->a = a;
    rest->c = c;
    rest->ct = ct;
    rest->p += l - rest->l;
    rest->l = l;
    rest->b = b & 0xFFu;
  }
  int64_t Length() const { return l; }
  void LoadByteState() {
    b = rest->b | (rest->f || rest->p < 0 ? kSlowBytes : 0u);
    l = rest->l;
  }
  KV_ALWAYS_INLINE void ByteOut() {
    // The common case inline: no 0xFF owed, none made, a carry at most.
    const uint32_t carried = b + (c >> 27);
    if (KV_LIKELY(carried < 0xFF)) {
      out->Store(l, carried);
      ++l;
      b = (c >> 19) & 0xFF;
      c &= 0x7FFFF;
      ct = 8;
      return;
    }
    Store();
    MQByteOut(*rest, *out);
    c = rest->c;
    ct = rest->ct;
    LoadByteState();
  }
  // s doublings of A and C, with a byte out each time CT runs out.
  KV_ALWAYS_INLINE void Shift(int32_t s) {
    a <<= s;
    if (KV_LIKELY(s < ct)) {
      c <<= s;
      ct -= s;
      return;
    }
    while (s >= ct) {
      c <<= ct;
      s -= ct;
      ByteOut();
    }
    c <<= s;
    ct -= s;
  }
};

// Codes decision d (0 or 1) in the context whose folded state is state.
template <class Out>
KV_ALWAYS_INLINE void MQEncode(MQEncoderLocal<Out>& r, uint16_t& state, uint32_t d) {
  const MQTransition& e = kMQTransitions.t[state];
  const uint32_t qe = e.qe;
  r.a -= qe;
  if (d == (state & 1u)) {
    if (KV_LIKELY(r.a >= 0x8000)) {
      r.c += qe;
      return;
    }
    if (r.a < qe)
      r.a = qe;
    else
      r.c += qe;
    state = e.nextMps;
    r.a <<= 1;
    r.c <<= 1;
    if (--r.ct == 0) r.ByteOut();
    return;
  }
  if (r.a < qe)
    r.c += qe;
  else
    r.a = qe;
  state = e.nextLps;
  r.Shift(MQShiftsToNormal(r.a));
}

// The selection of MQEncodeEven as a policy: MQPortableKeep in plain C++, built everywhere;
// MQX86Keep with conditional moves on the sign of a single XOR, which compilers do not reliably
// produce from the C++. Both give the same results. a is A - Qe, below is A - 2 Qe (negative, as a
// 32-bit signed value, exactly when A - Qe < Qe: both are below 2^16), mps all ones for an MPS.
// na: the new A; gain: what C gains (Qe when A stays A - Qe, else 0).
struct MQPortableKeep {
  static KV_ALWAYS_INLINE void Split(uint32_t a, uint32_t below, uint32_t qe, uint32_t mps, uint32_t& na,
                                     uint32_t& gain) {
    const uint32_t keep = (0u - ((below ^ mps) >> 31));
    na = (a & keep) | (qe & ~keep);
    gain = qe & keep;
  }
};

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KV_X86_KEEP 1
struct MQX86Keep {
  static KV_ALWAYS_INLINE void Split(uint32_t a, uint32_t below, uint32_t qe, uint32_t mps, uint32_t& na,
                                     uint32_t& gain) {
    na = qe;
    gain = 0;
    asm("xorl %[mps], %[below]\n\t"
        "cmovsl %[a], %[na]\n\t"
        "cmovsl %[qe], %[gain]"
        : [na] "+&r"(na), [gain] "+&r"(gain), [below] "+&r"(below)
        : [a] "r"(a), [qe] "r"(qe), [mps] "r"(mps)
        : "cc");
  }
};
using MQNativeKeep = MQX86Keep;
#else
using MQNativeKeep = MQPortableKeep;
#endif

// The step without a branch on the kind of decision, for decisions that are hard to predict: only a
// byte out during the renormalisation branches. On a packed state (see MQState): Qe comes with the
// state's own load, and the table load of the next state is off the chain of the interval. Whether
// the decision is the MPS is known before A is, and A - 2 Qe is taken beside A - Qe, so the chain from
// A to A is a subtraction, an XOR and the selection.
template <class Keep = MQNativeKeep, class Out>
KV_ALWAYS_INLINE void MQEncodeEven(MQEncoderLocal<Out>& r, MQState& state, uint32_t d) {
  const uint32_t qe = state >> 16;
  const MQStateStep& e = MQStepOf(state);
  const bool isMps = d == (state & 1u);
  uint32_t na, gain;
  Keep::Split(r.a - qe, r.a - 2 * qe, qe, 0u - uint32_t(isMps), na, gain);
  r.c += gain;
  const MQState next = isMps ? e.nextMps : e.nextLps;
  state = na < 0x8000 ? next : state;
  r.a = na;
  r.Shift(MQShiftsToNormal(na));
}

// Codes count MPS decisions in one context: runs of them that need no renormalisation cost one
// multiplication. The bytes stored are exactly those of count single MPS decisions.
template <class Out>
KV_ALWAYS_INLINE void MQEncodeMpsRun(MQEncoderLocal<Out>& r, uint16_t& state, uint32_t count) {
  while (count != 0) {
    const uint32_t qe = kMQTransitions.t[state].qe;
    const uint32_t room = r.a - 0x8000;
    if (uint64_t(count) * qe <= room) {
      r.a -= count * qe;
      r.c += count * qe;
      return;
    }
    const uint32_t k = MQDivideByQe(room, state);  // below count
    r.a -= k * qe;
    r.c += k * qe;
    count -= k + 1;
    MQEncode(r, state, state & 1u);
  }
}

// MQEncodeMpsRun on a packed state.
template <class Out>
KV_ALWAYS_INLINE void MQEncodeMpsRun(MQEncoderLocal<Out>& r, MQState& state, uint32_t count) {
  while (count != 0) {
    const uint32_t qe = state >> 16;
    const uint32_t room = r.a - 0x8000;
    if (uint64_t(count) * qe <= room) {
      r.a -= count * qe;
      r.c += count * qe;
      return;
    }
    const uint32_t k = MQDivideByQe(room, uint16_t(state));  // below count
    r.a -= k * qe;
    r.c += k * qe;
    count -= k + 1;
    MQEncodeEven(r, state, state & 1u);
  }
}

}  // namespace korvanta

#endif
