// Probability tables of the MQ coder, folded for the coding steps, and the arithmetic on them.
#ifndef KORVANTA_CODING_MQ_TABLES_H
#define KORVANTA_CODING_MQ_TABLES_H

#include <cstdint>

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

// floor(x / Qe) for x below 2^16 as (x * reciprocal) >> 32, with reciprocal = floor(2^32 / Qe) + 1:
// the product overshoots x / Qe by less than 2^-16, too little to reach the next integer.
struct MQReciprocalTable {
  uint64_t r[2 * kMQStates];
};

constexpr MQReciprocalTable MakeMQReciprocals() {
  MQReciprocalTable table{};
  for (int32_t i = 0; i < 2 * kMQStates; ++i) table.r[i] = (uint64_t(1) << 32) / kMQStateTable[i / 2].qe + 1;
  return table;
}

constexpr MQReciprocalTable kMQReciprocals = MakeMQReciprocals();

inline uint32_t MQDivideByQe(uint32_t x, uint16_t state) { return uint32_t((x * kMQReciprocals.r[state]) >> 32); }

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

}  // namespace korvanta

#endif
