// Run finding over the significance flags and coefficient words of one band, eight flags or four
// words at a time: the tile coders code a run of decisions in the all-zero neighbourhood context
// with one step of the MQ coder.
#ifndef KORVANTA_CODING_COEFFICIENT_RUNS_H
#define KORVANTA_CODING_COEFFICIENT_RUNS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvanta {

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    (defined(__GNUC__) || defined(__clang__))
#define KV_WORD_SCAN 1
#endif

#ifdef KV_WORD_SCAN
inline uint64_t LoadWord64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#endif

// Number of positions x from `from` (below `limit`) in a row whose own flag and the flags at x - w - 1,
// x - w and x - w + 1 are all clear. Flags are bytes of 0 or 1.
inline size_t ClearFlagRun(const uint8_t* f, ptrdiff_t w, size_t from, size_t limit) {
  size_t x = from;
#ifdef KV_WORD_SCAN
  while (x + 8 <= limit) {
    const uint8_t* p = f + x;
    const uint64_t m = LoadWord64(p) | LoadWord64(p - w - 1) | LoadWord64(p - w) | LoadWord64(p - w + 1);
    if (m != 0) return x - from + size_t(__builtin_ctzll(m) >> 3);
    x += 8;
  }
#endif
  while (x < limit && (f[x] | f[ptrdiff_t(x) - w - 1] | f[ptrdiff_t(x) - w] | f[ptrdiff_t(x) - w + 1]) == 0) ++x;
  return x - from;
}

// Number of words from `from` (below `limit`) whose bit p is clear.
inline size_t ClearBitRun(const uint16_t* v, uint32_t p, size_t from, size_t limit) {
  size_t x = from;
#ifdef KV_WORD_SCAN
  const uint64_t mask = 0x0001000100010001ull << p;
  while (x + 4 <= limit) {
    const uint64_t m = LoadWord64(v + x) & mask;
    if (m != 0) return x - from + size_t(__builtin_ctzll(m) >> 4);
    x += 4;
  }
#endif
  while (x < limit && ((v[x] >> p) & 1u) == 0) ++x;
  return x - from;
}

}  // namespace korvanta

#endif
