// Decoding steps of the MQ coder (inverted code register) as inline functions on a register record,
// so that the tile decoder keeps the registers in locals inside its coefficient loops.
#ifndef KORVANTA_CODING_MQ_DECODER_STEPS_H
#define KORVANTA_CODING_MQ_DECODER_STEPS_H

#include <cstddef>
#include <cstdint>

#include "coding/compiler_hints.h"
#include "coding/mq_tables.h"

namespace korvanta {

struct MQDecoderRegisters {
  uint32_t a = 0x8000;
  uint32_t c = 0;
  int32_t ct = 0;
  uint32_t b = 0;
  bool marker = false;  // marker reached: every further byte counts as 0xFF
  size_t position = 0;  // next byte to read
};

// The bytes a decoder reads; past length it sees 0xFF.
struct MQInput {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

void MQStart(MQDecoderRegisters& r, const MQInput& in);

// A, C and CT of a decoder in locals for a decoding loop (see MQEncoderLocal). A is kept as A << 16,
// where it lines up with the half of C it is compared with: (C >> 16) < A is then C < A.
struct MQDecoderLocal {
  uint32_t a, c;
  int32_t ct;
  uint32_t b;
  bool marker;
  size_t position;
  MQInput in;
  MQDecoderRegisters* rest;
  MQDecoderLocal(MQDecoderRegisters& r, const MQInput& i)
      : a(r.a << 16), c(r.c), ct(r.ct), b(r.b), marker(r.marker), position(r.position), in(i), rest(&r) {}
  void Store() const {
    rest->a = a >> 16;
    rest->c = c;
    rest->ct = ct;
    rest->b = b;
    rest->marker = marker;
    rest->position = position;
  }
  // BYTEIN: after an 0xFF byte, a byte above 0x8F is a marker (nothing more is read or added) and
  // any other carries 7 bits. Called with CT = 0, when the low 16 bits of C are clear: where neither
  // the last byte nor the next is 0xFF, the two bytes after the last fill them at once (CT = 16),
  // exactly as two calls would.
  KV_ALWAYS_INLINE void ByteIn() {
    if (KV_LIKELY(!marker && b != 0xFF && in.length - position >= 2)) {  // position <= length always
      const uint32_t first = in.data[position];
      if (KV_LIKELY(first != 0xFF)) {
        b = in.data[position + 1];
        position += 2;
        c += 0xFFFFu - (first << 8 | b);
        ct = 16;
        return;
      }
    }
    ByteInOne();
  }
  KV_ALWAYS_INLINE void ByteInOne() {
    if (marker) {
      ct = 8;
      return;
    }
    const uint32_t next = position < in.length ? in.data[position++] : 0xFFu;
    if (KV_UNLIKELY(b == 0xFF)) {
      b = next;
      if (next > 0x8F) {
        marker = true;
        ct = 8;
      } else {
        c += 0xFE00 - (next << 9);
        ct = 7;
      }
      return;
    }
    b = next;
    c += 0xFF00 - (next << 8);
    ct = 8;
  }
  // The doublings that bring A (already doubled s times by the caller) back: C follows, with a byte
  // in whenever CT has run out before a doubling.
  KV_ALWAYS_INLINE void Shift(int32_t s) {
    if (KV_LIKELY(s <= ct)) {
      c <<= s;
      ct -= s;
      return;
    }
    do {
      if (ct == 0) ByteIn();
      const int32_t step = s < ct ? s : ct;
      c <<= step;
      ct -= step;
      s -= step;
    } while (s > 0);
  }
};

// A context's state as the decoding loops keep it: Qe << 16 (the decoders' A lines up with it, see
// MQDecoderLocal) with the folded index (2 * state + mps) in the low 16 bits, so that one load gives
// both Qe and the MPS, and the table load for the next state is off the decision's own chain.
using MQState = uint32_t;

constexpr MQState MQPack(uint32_t index) { return kMQTransitions.t[index].qe << 16 | index; }

// The states after an MPS renormalisation and after an LPS, by folded index.
struct MQStateStep {
  MQState nextMps, nextLps;
};

struct MQStateStepTable {
  MQStateStep t[2 * kMQStates];
};

constexpr MQStateStepTable MakeMQStateSteps() {
  MQStateStepTable table{};
  for (int32_t i = 0; i < 2 * kMQStates; ++i)
    table.t[i] = MQStateStep{MQPack(kMQTransitions.t[i].nextMps), MQPack(kMQTransitions.t[i].nextLps)};
  return table;
}

constexpr MQStateStepTable kMQStateSteps = MakeMQStateSteps();

// Every context starts in state 0 with MPS 0.
constexpr MQState kMQFirstState = MQPack(0);

KV_ALWAYS_INLINE uint32_t MQQeHigh(MQState state) { return state & 0xFFFF0000u; }
KV_ALWAYS_INLINE const MQStateStep& MQStepOf(MQState state) { return kMQStateSteps.t[state & 0xFFFFu]; }

// The part of a decision after A = A - Qe when it is not a plain MPS.
KV_ALWAYS_INLINE uint32_t MQDecodeSlow(MQDecoderLocal& r, MQState& state) {
  const uint32_t qe = MQQeHigh(state);
  const MQStateStep& e = MQStepOf(state);
  uint32_t lps;
  if (r.c < r.a) {
    lps = r.a < qe ? 1u : 0u;
  } else {
    r.c -= r.a;
    lps = r.a < qe ? 0u : 1u;
    r.a = qe;
  }
  const uint32_t d = (state & 1u) ^ lps;
  state = lps ? e.nextLps : e.nextMps;
  const int32_t s = MQHighShiftsToNormal(r.a);
  r.a <<= s;
  r.Shift(s);
  return d;
}

KV_ALWAYS_INLINE uint32_t MQDecode(MQDecoderLocal& r, MQState& state) {
  r.a -= MQQeHigh(state);
  if (KV_LIKELY(r.a >= 0x80000000u && r.c < r.a)) return state & 1u;
  return MQDecodeSlow(r, state);
}

// The same for a context kept as its folded index.
KV_ALWAYS_INLINE uint32_t MQDecode(MQDecoderLocal& r, uint16_t& index) {
  MQState state = MQPack(index);
  const uint32_t d = MQDecode(r, state);
  index = uint16_t(state);
  return d;
}

// The conditional selections of MQDecodeEven, as a policy: MQPortableSelects in plain C++, built
// everywhere; MQX86Selects with conditional moves and borrows, which compilers do not reliably
// produce from the C++ (seven registers: 64-bit x86 only). Both give the same results.
struct MQPortableSelects {
  // upper: all ones when C < A - Qe (the upper part of the interval), small: all ones when
  // A - Qe < Qe; na: the new A, taken: what C loses.
  static KV_ALWAYS_INLINE void Split(uint32_t a, uint32_t c, uint32_t qe, uint32_t& na, uint32_t& taken,
                                     uint32_t& upper, uint32_t& small) {
    upper = 0u - uint32_t(c < a);
    small = 0u - uint32_t(a < qe);
    na = (a & upper) | (qe & ~upper);
    taken = a & ~upper;
  }
  // The next state: nextLps after an LPS, else nextMps; kept when na needs no renormalisation.
  static KV_ALWAYS_INLINE uint32_t Next(uint32_t state, uint32_t lps, uint32_t nextMps, uint32_t nextLps, uint32_t na) {
    const uint32_t next = lps ? nextLps : nextMps;
    return na < 0x80000000u ? next : state;
  }
};

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KV_X86_SELECTS 1
struct MQX86Selects {
  static KV_ALWAYS_INLINE void Split(uint32_t a, uint32_t c, uint32_t qe, uint32_t& na, uint32_t& taken,
                                     uint32_t& upper, uint32_t& small) {
    na = a;
    taken = 0;
    asm("cmpl %[a], %[c]\n\t"
        "cmovael %[qe], %[na]\n\t"
        "cmovael %[a], %[taken]\n\t"
        "sbbl %[upper], %[upper]\n\t"
        "cmpl %[qe], %[a]\n\t"
        "sbbl %[small], %[small]"
        : [na] "+&r"(na), [taken] "+&r"(taken), [upper] "=&r"(upper), [small] "=&r"(small)
        : [a] "r"(a), [c] "r"(c), [qe] "r"(qe)
        : "cc");
  }
  static KV_ALWAYS_INLINE uint32_t Next(uint32_t state, uint32_t lps, uint32_t nextMps, uint32_t nextLps, uint32_t na) {
    uint32_t next = nextMps, st = state;
    asm("testl %[lps], %[lps]\n\t"
        "cmovnel %[nextLps], %[next]\n\t"
        "testl %[na], %[na]\n\t"
        "cmovnsl %[next], %[st]"
        : [next] "+&r"(next), [st] "+&r"(st)
        : [lps] "r"(lps), [nextLps] "r"(nextLps), [na] "r"(na)
        : "cc");
    return st;
  }
};
using MQNativeSelects = MQX86Selects;
#else
using MQNativeSelects = MQPortableSelects;
#endif

// The same decision without a branch on its outcome, for contexts whose decisions are hard to
// predict: only a byte read during the renormalisation branches. With C >= A - Qe the code value lies
// in the lower part of the interval (A takes Qe, C loses A - Qe); the decision is the LPS when exactly
// one of that and A - Qe < Qe holds.
template <class Selects = MQNativeSelects>
KV_ALWAYS_INLINE uint32_t MQDecodeEven(MQDecoderLocal& r, MQState& state) {
  const MQState v = state;
  const uint32_t qe = MQQeHigh(v);
  const MQStateStep& e = MQStepOf(v);
  uint32_t na, taken, upper, small;
  Selects::Split(r.a - qe, r.c, qe, na, taken, upper, small);
  r.c -= taken;
  const uint32_t lps = ~upper ^ small;
  const uint32_t d = (v ^ lps) & 1u;
  state = Selects::Next(v, lps, e.nextMps, e.nextLps, na);
  const int32_t s = MQHighShiftsToNormal(na);
  r.a = na << s;
  r.Shift(s);
  return d;
}

// Decodes up to count decisions that come out as the MPS without renormalisation, in one step;
// returns how many. The decision after them, if any, needs a full MQDecode.
KV_ALWAYS_INLINE uint32_t MQDecodeMpsRun(MQDecoderLocal& r, MQState state, uint32_t count) {
  const uint32_t qe = state >> 16;
  const uint32_t a = r.a >> 16;
  uint32_t floor = (r.c >> 16) + 1;
  if (floor < 0x8000) floor = 0x8000;
  if (a < floor + qe) return 0;
  uint32_t k = count;
  if (uint64_t(count) * qe > a - floor) k = MQDivideByQe(a - floor, uint16_t(state));
  r.a -= (k * qe) << 16;
  return k;
}

}  // namespace korvanta

#endif
