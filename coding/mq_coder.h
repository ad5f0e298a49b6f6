// Adaptive binary arithmetic coder (MQ): encoder with deferred byte storing, decoder with an
// inverted code register. The coding steps are inline functions on a register record, so that the
// tile coders can keep the registers in locals inside their coefficient loops; CMQEncoder and
// CMQDecoder wrap the same steps for callers that code one decision at a time.
#ifndef KORVANTA_CODING_MQ_CODER_H
#define KORVANTA_CODING_MQ_CODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvanta {

// One probability state with its most probable symbol folded in: index = 2 * state + mps.
struct MQTransition {
  uint32_t qe;
  uint16_t nextMps;  // folded index after an MPS renormalisation
  uint16_t nextLps;  // folded index after an LPS (MPS switched where the state says so)
};

constexpr int32_t kMQStates = 47;

struct MQStateRow {
  uint32_t qe;
  uint8_t nmps, nlps, switchMps;
};

// The 47-state probability table.
constexpr MQStateRow kMQStateTable[kMQStates] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

struct MQTransitionTable {
  MQTransition t[2 * kMQStates];
};

constexpr MQTransitionTable MakeMQTransitions() {
  MQTransitionTable table{};
  for (int32_t s = 0; s < kMQStates; ++s) {
    for (int32_t mps = 0; mps < 2; ++mps) {
      const MQStateRow& row = kMQStateTable[s];
      const int32_t lpsMps = row.switchMps ? 1 - mps : mps;
      table.t[2 * s + mps] = MQTransition{row.qe, uint16_t(2 * row.nmps + mps), uint16_t(2 * row.nlps + lpsMps)};
    }
  }
  return table;
}

constexpr MQTransitionTable kMQTransitions = MakeMQTransitions();

// The decoders' view of the table: they keep A in the upper half of a register (A << 16), where it
// lines up with the half of C it is compared with.
struct MQHighTransition {
  uint32_t qeHigh;  // Qe << 16
  uint16_t nextMps;
  uint16_t nextLps;
};

struct MQHighTransitionTable {
  MQHighTransition t[2 * kMQStates];
};

constexpr MQHighTransitionTable MakeMQHighTransitions() {
  MQHighTransitionTable table{};
  for (int32_t i = 0; i < 2 * kMQStates; ++i) {
    const MQTransition& e = kMQTransitions.t[i];
    table.t[i] = MQHighTransition{e.qe << 16, e.nextMps, e.nextLps};
  }
  return table;
}

constexpr MQHighTransitionTable kMQHighTransitions = MakeMQHighTransitions();

// floor(x / Qe) for x below 2^16 as (x * reciprocal) >> 32, with reciprocal = floor(2^32 / Qe) + 1:
// the product overshoots x / Qe by less than 2^-16, too little to reach the next integer.
struct MQReciprocalTable {
  uint64_t r[2 * kMQStates];
};

constexpr MQReciprocalTable MakeMQReciprocals() {
  MQReciprocalTable table{};
  for (int32_t i = 0; i < 2 * kMQStates; ++i)
    table.r[i] = (uint64_t(1) << 32) / kMQStateTable[i / 2].qe + 1;
  return table;
}

constexpr MQReciprocalTable kMQReciprocals = MakeMQReciprocals();

inline uint32_t MQDivideByQe(uint32_t x, uint16_t state) {
  return uint32_t((x * kMQReciprocals.r[state]) >> 32);
}

// Number of doublings that bring a nonzero 16-bit interval to 0x8000 or above.
inline int32_t MQShiftsToNormal(uint32_t a) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_clz(a) - 16;
#else
  int32_t s = 0;
  while (a < 0x8000) a <<= 1, ++s;
  return s;
#endif
}

#if defined(__GNUC__) || defined(__clang__)
#define KV_ALWAYS_INLINE inline __attribute__((always_inline))
#define KV_LIKELY(x) __builtin_expect(!!(x), 1)
#define KV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define KV_ALWAYS_INLINE inline
#define KV_LIKELY(x) (x)
#define KV_UNLIKELY(x) (x)
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KV_NOINLINE __attribute__((noinline))
#else
#define KV_NOINLINE
#endif

// ---- Encoder registers and steps ----------------------------------------------------------------

struct MQEncoderRegisters {
  uint32_t a = 0x8000;
  uint32_t c = 0;
  int32_t ct = 12;
  uint32_t b = 0;
  bool f = true;    // an 0xFF byte is owed (the lead byte at the start)
  int64_t p = -1;   // bytes stored since the segment began; -1 before its first byte
  int64_t l = 0;    // bytes stored since Reset, lead byte included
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

// A, C and CT of an encoder in locals for a coding loop; the rest of its registers stays in the
// record, which only byte output touches. Store() writes the locals back.
template <class Out>
struct MQEncoderLocal {
  uint32_t a, c;
  int32_t ct;
  MQEncoderRegisters* rest;
  Out* out;
  MQEncoderLocal(MQEncoderRegisters& r, Out& o) : a(r.a), c(r.c), ct(r.ct), rest(&r), out(&o) {}
  void Store() const {
    rest->a = a;
    rest->c = c;
    rest->ct = ct;
  }
  int64_t Length() const { return rest->l; }
  KV_ALWAYS_INLINE void ByteOut() {
    rest->c = c;
    rest->ct = ct;
    MQByteOut(*rest, *out);
    c = rest->c;
    ct = rest->ct;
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

// The same step without a branch on the kind of decision, for decisions that are hard to predict:
// only a byte out during the renormalisation branches.
template <class Out>
KV_ALWAYS_INLINE void MQEncodeEven(MQEncoderLocal<Out>& r, uint16_t& state, uint32_t d) {
  const MQTransition e = kMQTransitions.t[state];
  const uint32_t qe = e.qe;
  const uint32_t a = r.a - qe;
  const bool mps = d == (state & 1u);
  // All ones when A takes Qe; computed as a mask so that no branch is made of it.
  const uint32_t exchange = 0u - uint32_t((a < qe) == mps);
  r.c += qe & ~exchange;
  const uint32_t na = (qe & exchange) | (a & ~exchange);
  const uint16_t next = mps ? e.nextMps : e.nextLps;
  state = na < 0x8000 ? next : state;
  const int32_t s = MQShiftsToNormal(na);
  r.a = na;
  r.Shift(s);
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

// ---- Decoder registers and steps ----------------------------------------------------------------

struct MQDecoderRegisters {
  uint32_t a = 0x8000;
  uint32_t c = 0;
  int32_t ct = 0;
  uint32_t b = 0;
  bool m = false;       // marker reached: every further byte counts as 0xFF
  size_t position = 0;  // next byte to read
};

// The bytes a decoder reads; past length it sees 0xFF.
struct MQInput {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

void MQStart(MQDecoderRegisters& r, const MQInput& in);

// A, C and CT of a decoder in locals for a decoding loop (see MQEncoderLocal). A is kept as A << 16
// (see MQHighTransition): (C >> 16) < A is then C < A.
struct MQDecoderLocal {
  uint32_t a, c;
  int32_t ct;
  uint32_t b;
  bool m;
  size_t position;
  MQInput in;
  MQDecoderRegisters* rest;
  MQDecoderLocal(MQDecoderRegisters& r, const MQInput& i)
      : a(r.a << 16), c(r.c), ct(r.ct), b(r.b), m(r.m), position(r.position), in(i), rest(&r) {}
  void Store() const {
    rest->a = a >> 16;
    rest->c = c;
    rest->ct = ct;
    rest->b = b;
    rest->m = m;
    rest->position = position;
  }
  // BYTEIN: after an 0xFF byte, a byte above 0x8F is a marker (nothing more is read or added) and
  // any other carries 7 bits.
  KV_ALWAYS_INLINE void ByteIn() {
    if (m) {
      ct = 8;
      return;
    }
    const uint32_t next = position < in.length ? in.data[position++] : 0xFFu;
    if (KV_UNLIKELY(b == 0xFF)) {
      b = next;
      if (next > 0x8F) {
        m = true;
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
      const int32_t m = s < ct ? s : ct;
      c <<= m;
      ct -= m;
      s -= m;
    } while (s > 0);
  }
};

// Doublings that bring A << 16 (nonzero) to 0x80000000 or above.
inline int32_t MQHighShiftsToNormal(uint32_t a) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_clz(a);
#else
  int32_t s = 0;
  while (a < 0x80000000u) a <<= 1, ++s;
  return s;
#endif
}

// The part of a decision after A = A - Qe when it is not a plain MPS.
KV_ALWAYS_INLINE uint32_t MQDecodeSlow(MQDecoderLocal& r, uint16_t& state, const MQHighTransition& e) {
  const uint32_t qe = e.qeHigh;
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

KV_ALWAYS_INLINE uint32_t MQDecode(MQDecoderLocal& r, uint16_t& state) {
  const MQHighTransition& e = kMQHighTransitions.t[state];
  r.a -= e.qeHigh;
  if (KV_LIKELY(r.a >= 0x80000000u && r.c < r.a)) return state & 1u;
  return MQDecodeSlow(r, state, e);
}

// Seven registers: 64-bit x86 only.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KV_X86_SELECTS 1
#endif

// The same decision without a branch on its outcome, for contexts whose decisions are hard to
// predict: only a byte read during the renormalisation branches. With C >= A - Qe the code value lies
// in the lower part of the interval (A takes Qe, C loses A - Qe); the decision is the LPS when exactly
// one of that and A - Qe < Qe holds.
KV_ALWAYS_INLINE uint32_t MQDecodeEven(MQDecoderLocal& r, uint16_t& state) {
  const MQHighTransition e = kMQHighTransitions.t[state];
  const uint32_t qe = e.qeHigh;
  const uint32_t a = r.a - qe;
  uint32_t na = a, taken = 0, upper, small;  // upper, small: all ones or 0
#ifdef KV_X86_SELECTS
  // Conditional moves and borrows, which compilers do not reliably produce from the C++ below.
  asm("cmpl %[a], %[c]\n\t"
      "cmovael %[qe], %[na]\n\t"
      "cmovael %[a], %[taken]\n\t"
      "sbbl %[upper], %[upper]\n\t"
      "cmpl %[qe], %[a]\n\t"
      "sbbl %[small], %[small]"
      : [na] "+&r"(na), [taken] "+&r"(taken), [upper] "=&r"(upper), [small] "=&r"(small)
      : [a] "r"(a), [c] "r"(r.c), [qe] "r"(qe)
      : "cc");
#else
  upper = 0u - uint32_t(r.c < a);
  small = 0u - uint32_t(a < qe);
  na = (a & upper) | (qe & ~upper);
  taken = a & ~upper;
#endif
  r.c -= taken;
  const uint32_t lps = ~upper ^ small;
  const uint32_t d = (state ^ lps) & 1u;
  uint32_t next = e.nextMps, st = state;
#ifdef KV_X86_SELECTS
  const uint32_t nextLps = e.nextLps;
  asm("testl %[lps], %[lps]\n\t"
      "cmovnel %[nextLps], %[next]\n\t"
      "testl %[na], %[na]\n\t"
      "cmovnsl %[next], %[st]"
      : [next] "+&r"(next), [st] "+&r"(st)
      : [lps] "r"(lps), [nextLps] "r"(nextLps), [na] "r"(na)
      : "cc");
#else
  if (lps) next = e.nextLps;
  if (na < 0x80000000u) st = next;
#endif
  state = uint16_t(st);
  const int32_t s = MQHighShiftsToNormal(na);
  r.a = na << s;
  r.Shift(s);
  return d;
}

// Decodes up to count decisions that come out as the MPS without renormalisation, in one step;
// returns how many. The decision after them, if any, needs a full MQDecode.
KV_ALWAYS_INLINE uint32_t MQDecodeMpsRun(MQDecoderLocal& r, uint16_t state, uint32_t count) {
  const uint32_t qe = kMQTransitions.t[state].qe;
  const uint32_t a = r.a >> 16;
  uint32_t floor = (r.c >> 16) + 1;
  if (floor < 0x8000) floor = 0x8000;
  if (a < floor + qe) return 0;
  uint32_t k = count;
  if (uint64_t(count) * qe > a - floor) k = MQDivideByQe(a - floor, state);
  r.a -= (k * qe) << 16;
  return k;
}

// ---- Classes ------------------------------------------------------------------------------------

class CMQEncoder {
 public:
  explicit CMQEncoder(int32_t contexts);

  // 0 to 3; any other value leaves the mode as it is.
  void SetTermination(int32_t mode) {
    if (mode >= 0 && mode <= 3) mode_ = mode;
  }
  int32_t Termination() const { return mode_; }

  // The owner's buffer; bytes beyond capacity are counted but not stored (see Overflowed).
  bool AttachBuffer(uint8_t* buffer, size_t capacity);
  // The owner's growable buffer: when it is full it is enlarged; Overflowed only when that fails.
  bool AttachBuffer(std::vector<uint8_t>* growable);
  void Reset();
  void ResetContexts();

  void Encode(int32_t d, int32_t cx) {
    Sink out{this};
    MQEncoderLocal<Sink> r(r_, out);
    MQEncode(r, contexts_[size_t(cx)], uint32_t(d));
    r.Store();
  }

  // Ends the segment; returns the bytes stored during it (lead byte included).
  int64_t Terminate();
  // Bytes stored since the last Reset, lead byte included.
  int64_t StoredLength() const { return r_.l; }
  // A byte could not be stored because the buffer was full.
  bool Overflowed() const { return overflow_; }

  // The registers, for coders that run the steps on a local copy (then Load it back).
  const MQEncoderRegisters& Registers() const { return r_; }
  void Load(const MQEncoderRegisters& r) { r_ = r; }
  // Folded state of context cx, for the same use.
  uint16_t ContextState(int32_t cx) const { return contexts_[size_t(cx)]; }

 private:
  struct Sink {
    CMQEncoder* e;
    void Store(int64_t at, uint32_t x) {
      if (at < e->capacity_ || e->Grow(at))
        e->buffer_[at] = uint8_t(x);
      else
        e->overflow_ = true;
    }
  };
  bool Grow(int64_t at);
  void TerminateZero();
  void TerminateOne();
  void TerminateFlush(bool setBits);
  void ResetRegisters();

  std::vector<uint16_t> contexts_;       // folded state index per context
  std::vector<uint8_t> initialStates_;   // always 0: every context starts in state 0, MPS 0
  MQEncoderRegisters r_;
  int32_t mode_ = 0;
  uint8_t* buffer_ = nullptr;
  int64_t capacity_ = 0;
  std::vector<uint8_t>* growable_ = nullptr;
  bool overflow_ = false;
};

class CMQDecoder {
 public:
  explicit CMQDecoder(int32_t contexts);

  void ClearInitialStates();
  void ResetContexts();
  // Reads never go beyond data + length; past the end the decoder sees 0xFF bytes.
  void AttachData(const uint8_t* data, size_t length);
  void Start() { MQStart(r_, in_); }
  int32_t Decode(int32_t cx) {
    MQDecoderLocal r(r_, in_);
    const uint32_t d = MQDecode(r, contexts_[size_t(cx)]);
    r.Store();
    return int32_t(d);
  }

 private:
  std::vector<uint16_t> contexts_;
  std::vector<uint8_t> initialStates_;
  MQDecoderRegisters r_;
  MQInput in_;
};

}  // namespace korvanta

#endif
