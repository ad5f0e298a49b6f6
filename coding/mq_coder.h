// Adaptive binary arithmetic coder (MQ): encoder with deferred byte storing, decoder with an
// inverted code register. Encode and Decode are inline so the tile coders' loops absorb them.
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

  inline void Encode(int32_t d, int32_t cx);

  // Ends the segment; returns the bytes stored during it (lead byte included).
  int64_t Terminate();
  // Bytes stored since the last Reset, lead byte included.
  int64_t StoredLength() const { return l_; }
  // A byte could not be stored because the buffer was full.
  bool Overflowed() const { return overflow_; }

 private:
  void Store(uint32_t x) {
    if (l_ < capacity_ || Grow())
      buffer_[l_] = uint8_t(x);
    else
      overflow_ = true;
    ++l_;
    ++p_;
  }
  bool Grow();
  void Put(uint32_t x) {
    if (f_) {
      Store(0xFF);
      f_ = false;
    }
    Store(x);
  }
  void ByteOut();
  void TerminateZero();
  void TerminateOne();
  void TerminateFlush(bool setBits);
  void ResetRegisters();

  std::vector<uint16_t> contexts_;       // folded state index per context
  std::vector<uint8_t> initialStates_;   // always 0: every context starts in state 0, MPS 0
  uint32_t c_ = 0;
  int32_t ct_ = 12;
  uint32_t a_ = 0x8000;
  uint32_t b_ = 0;
  bool f_ = true;
  int64_t p_ = -1;
  int32_t mode_ = 0;
  int64_t l_ = 0;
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
  void Start();
  inline int32_t Decode(int32_t cx);

 private:
  uint32_t NextByte() { return position_ < length_ ? data_[position_++] : 0xFFu; }
  void ByteIn();
  void Shift() {
    if (ct_ == 0) ByteIn();
    a_ <<= 1;
    c_ <<= 1;
    --ct_;
  }

  std::vector<uint16_t> contexts_;
  std::vector<uint8_t> initialStates_;
  uint32_t c_ = 0;
  int32_t ct_ = 0;
  uint32_t a_ = 0x8000;
  uint32_t b_ = 0;
  bool m_ = false;
  const uint8_t* data_ = nullptr;
  size_t position_ = 0;
  size_t length_ = 0;
};

inline void CMQEncoder::Encode(int32_t d, int32_t cx) {
  uint16_t& state = contexts_[size_t(cx)];
  const MQTransition& e = kMQTransitions.t[state];
  const uint32_t qe = e.qe;
  a_ -= qe;
  if (d == int32_t(state & 1u)) {
    if (a_ >= 0x8000) {
      c_ += qe;
      return;
    }
    if (a_ < qe)
      a_ = qe;
    else
      c_ += qe;
    state = e.nextMps;
    a_ <<= 1;
    c_ <<= 1;
    if (--ct_ == 0) ByteOut();
    return;
  }
  if (a_ < qe)
    c_ += qe;
  else
    a_ = qe;
  state = e.nextLps;
  int32_t s = MQShiftsToNormal(a_);
  a_ <<= s;
  while (s >= ct_) {
    c_ <<= ct_;
    s -= ct_;
    ByteOut();
  }
  c_ <<= s;
  ct_ -= s;
}

inline int32_t CMQDecoder::Decode(int32_t cx) {
  uint16_t& state = contexts_[size_t(cx)];
  const MQTransition& e = kMQTransitions.t[state];
  const uint32_t qe = e.qe;
  const int32_t mps = int32_t(state & 1u);
  a_ -= qe;
  int32_t d;
  if ((c_ >> 16) < a_) {
    if (a_ >= 0x8000) return mps;
    if (a_ < qe) {
      d = 1 - mps;
      state = e.nextLps;
      do Shift();
      while (a_ < 0x8000);
    } else {
      d = mps;
      state = e.nextMps;
      Shift();
    }
    return d;
  }
  c_ -= a_ << 16;
  const uint32_t a0 = a_;
  a_ = qe;
  if (a0 < qe) {
    d = mps;
    state = e.nextMps;
    Shift();
  } else {
    d = 1 - mps;
    state = e.nextLps;
    do Shift();
    while (a_ < 0x8000);
  }
  return d;
}

}  // namespace korvanta

#endif
