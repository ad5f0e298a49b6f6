// Bit masks over blocks of up to 64 coefficients of a band (bit i for coefficient i of the block), and
// the raw bit field written and read through them. The tile coders walk the decisions of a pass by
// the set bits of such masks instead of testing every coefficient.
#ifndef KORVANTA_CODING_BLOCK_MASKS_H
#define KORVANTA_CODING_BLOCK_MASKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KV_BLOCK_SSE2 1
#endif

namespace korvanta {

constexpr uint32_t kBlock = 64;

inline uint32_t LowestBit(uint64_t m) {
#if defined(__GNUC__) || defined(__clang__)
  return uint32_t(__builtin_ctzll(m));
#else
  uint32_t i = 0;
  while (!(m & 1)) m >>= 1, ++i;
  return i;
#endif
}

inline uint32_t CountBits(uint64_t m) {
  m = m - ((m >> 1) & 0x5555555555555555ull);
  m = (m & 0x3333333333333333ull) + ((m >> 2) & 0x3333333333333333ull);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return uint32_t((m * 0x0101010101010101ull) >> 56);
}

// Mask of the first n (1 to 64) positions.
inline uint64_t FirstBits(uint32_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// Bit i set when p[i] is not 0, for i below n.
inline uint64_t NonZeroBytes(const uint8_t* p, uint32_t n) {
#ifdef KV_BLOCK_SSE2
  if (n == kBlock) {
    const __m128i z = _mm_setzero_si128();
    uint64_t zero = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      zero |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, z)))) << (16 * k);
    }
    return ~zero;
  }
#endif
  uint64_t m = 0;
  for (uint32_t i = 0; i < n; ++i) m |= uint64_t(p[i] != 0) << i;
  return m;
}

// Bit i set when bit `bit` of v[i] is set, for i below n.
inline uint64_t WordBits(const uint16_t* v, uint32_t n, uint32_t bit) {
#ifdef KV_BLOCK_SSE2
  if (n == kBlock) {
    const __m128i shift = _mm_cvtsi32_si128(int(15 - bit));
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i a = _mm_sll_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * k)), shift);
      const __m128i b = _mm_sll_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * k + 8)), shift);
      m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << (16 * k);
    }
    return m;
  }
#endif
  uint64_t m = 0;
  for (uint32_t i = 0; i < n; ++i) m |= uint64_t((v[i] >> bit) & 1u) << i;
  return m;
}

// Context bits of the neighbours of each of n positions: code[i] = p[i - 1] | p[i - w] << 1 |
// p[i - w - 1] << 2 | p[i - w + 1] << 3 (with left = false the p[i - 1] term is left out). The bytes
// of p are 0 or 1. Returns the mask of the positions whose code is 0.
inline uint64_t NeighbourCodes(const uint8_t* p, ptrdiff_t w, uint32_t n, bool left, uint8_t* code) {
#ifdef KV_BLOCK_SSE2
  if (n == kBlock) {
    const __m128i z = _mm_setzero_si128();
    const __m128i useLeft = left ? _mm_set1_epi8(1) : z;
    uint64_t zero = 0;
    for (int k = 0; k < 4; ++k) {
      const uint8_t* q = p + 16 * k;
      const __m128i l = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1)), useLeft);
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - w));
      const __m128i al = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - w - 1));
      const __m128i ar = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - w + 1));
      // Bytes of 0 or 1 shifted within 16-bit lanes never reach the next byte.
      const __m128i c = _mm_or_si128(_mm_or_si128(l, _mm_add_epi8(a, a)),
                                     _mm_or_si128(_mm_slli_epi16(al, 2), _mm_slli_epi16(ar, 3)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(code + 16 * k), c);
      zero |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(c, z)))) << (16 * k);
    }
    return zero;
  }
#endif
  uint64_t zero = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const ptrdiff_t j = ptrdiff_t(i);
    const uint32_t c = (left ? uint32_t(p[j - 1]) : 0u) | uint32_t(p[j - w]) << 1 | uint32_t(p[j - w - 1]) << 2 |
                       uint32_t(p[j - w + 1]) << 3;
    code[i] = uint8_t(c);
    zero |= uint64_t(c == 0) << i;
  }
  return zero;
}

// For a decoder's block: code[i] = the part of position i's context known before the block's first
// decision, and bit 4 set when its left neighbour, i - 1, is a decision of the block still to come.
// The left part is p[i - 1] as it is before the block (0 for such a neighbour); the part of the row
// above is included when above is true (every neighbour above lies before the block). Returns the mask
// of the positions whose part of the row above is 0.
inline uint64_t BlockContexts(const uint8_t* p, ptrdiff_t w, uint32_t n, bool above, uint8_t* code) {
  uint64_t clearAbove = above ? NeighbourCodes(p, w, n, false, code) : 0;
#ifdef KV_BLOCK_SSE2
  if (n == kBlock) {
    const __m128i z = _mm_setzero_si128();
    const __m128i pending = _mm_set1_epi8(16);
    const __m128i first = _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
    for (int k = 0; k < 4; ++k) {
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k - 1));
      __m128i adjacent = _mm_and_si128(_mm_cmpeq_epi8(l, z), pending);
      if (k == 0) adjacent = _mm_and_si128(adjacent, first);
      __m128i* c = reinterpret_cast<__m128i*>(code + 16 * k);
      const __m128i before = above ? _mm_loadu_si128(c) : z;
      _mm_storeu_si128(c, _mm_or_si128(before, _mm_or_si128(l, adjacent)));
    }
    return clearAbove;
  }
#endif
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t l = p[ptrdiff_t(i) - 1];
    code[i] = uint8_t((above ? code[i] : 0u) | l | (i != 0 && l == 0 ? 16u : 0u));
  }
  return clearAbove;
}

// The positions of `marked` (a subset of `present`) whose next position in `present` is also marked.
inline uint64_t FollowedByMarked(uint64_t present, uint64_t marked) {
  // reach: the positions from which the first present position at or after is marked; gap: those
  // from which the next `shift` positions are all absent.
  uint64_t reach = marked, gap = ~present;
  for (uint32_t shift = 1; shift < 64; shift <<= 1) {
    reach |= (reach >> shift) & gap;
    gap &= gap >> shift;
  }
  return marked & (reach >> 1);
}

// p[i] = 1 where bit i of m is set.
inline void SetBytes(uint8_t* p, uint64_t m) {
  while (m != 0) {
    p[LowestBit(m)] = 1;
    m &= m - 1;
  }
}

// SetBytes on a whole block without a loop over the bits (n, 1 to 64, the positions that exist).
inline void SetBlockBytes(uint8_t* p, uint64_t m, uint32_t n) {
#ifdef KV_BLOCK_SSE2
  if (n == kBlock) {
    const __m128i select = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
    const __m128i one = _mm_set1_epi8(1);
    for (int k = 0; k < 4; ++k) {
      // The two bytes of the chunk, each spread over eight lanes, one bit a lane.
      __m128i spread = _mm_cvtsi32_si128(int(uint32_t(m >> (16 * k)) & 0xFFFFu));
      spread = _mm_unpacklo_epi8(spread, spread);
      spread = _mm_unpacklo_epi16(spread, spread);
      spread = _mm_unpacklo_epi32(spread, spread);
      const __m128i set = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(spread, select), select), one);
      __m128i* at = reinterpret_cast<__m128i*>(p + 16 * k);
      _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), set));
    }
    return;
  }
#endif
  SetBytes(p, m);
}

// Bits in a byte reversed, in every byte of x.
inline uint32_t ReverseBitsInBytes(uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  return ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
}

// For a nibble s of positions and a nibble r of bits: the first popcount(s) bits of r in order
// (Gather), or spread to the positions of s (Spread).
struct NibbleTables {
  uint8_t gather[256];
  uint8_t spread[256];
  uint8_t count[16];
};

constexpr NibbleTables MakeNibbleTables() {
  NibbleTables t{};
  for (uint32_t s = 0; s < 16; ++s) {
    uint32_t c = 0;
    for (uint32_t i = 0; i < 4; ++i) c += (s >> i) & 1u;
    t.count[s] = uint8_t(c);
    for (uint32_t r = 0; r < 16; ++r) {
      uint32_t g = 0, sp = 0, k = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        if ((s >> i) & 1u) {
          g |= ((r >> i) & 1u) << k;
          sp |= ((r >> k) & 1u) << i;
          ++k;
        }
      }
      t.gather[s << 4 | r] = uint8_t(g);
      t.spread[s << 4 | r] = uint8_t(sp);
    }
  }
  return t;
}

constexpr NibbleTables kNibbles = MakeNibbleTables();

// The raw bit field: bits in coding order, the first in the most significant bit of each byte. Bits
// are gathered in acc, the oldest at bit 0, and stored four bytes at a time.
struct RawBitWriter {
  uint64_t acc = 0;
  uint32_t pending = 0;  // bits in acc, below 32 between calls
  size_t stored = 0;     // bytes stored

  uint64_t Bits() const { return uint64_t(stored) * 8 + pending; }
  void Flush(uint8_t* out) {
    Finish(out);
    stored += 4;
    acc >>= 32;
    pending -= 32;
  }
  void Put(uint8_t* out, uint32_t bit) {
    acc |= uint64_t(bit) << pending;
    if (++pending == 32) Flush(out);
  }
  // The bits of `bits` at the set positions of `positions`, in position order.
  void Gather(uint8_t* out, uint64_t positions, uint64_t bits) {
    if (positions == ~0ull) {
      acc |= (bits & 0xFFFFFFFFu) << pending;
      pending += 32;
      Flush(out);
      acc |= (bits >> 32) << pending;
      pending += 32;
      Flush(out);
      return;
    }
    while (positions != 0) {
      const uint32_t s = uint32_t(positions & 15u);
      if (s != 0) {
        acc |= uint64_t(kNibbles.gather[s << 4 | uint32_t(bits & 15u)]) << pending;
        pending += kNibbles.count[s];
        if (pending >= 32) Flush(out);
      }
      positions >>= 4;
      bits >>= 4;
    }
  }
  // Stores the bits still pending, left-aligned, followed by 0 bits: four bytes from `stored`.
  void Finish(uint8_t* out) {
    const uint32_t word = ReverseBitsInBytes(uint32_t(acc));
    out[stored] = uint8_t(word);
    out[stored + 1] = uint8_t(word >> 8);
    out[stored + 2] = uint8_t(word >> 16);
    out[stored + 3] = uint8_t(word >> 24);
  }
};

// Reads the raw bit field in the same order; past its end every bit is 0.
struct RawBitReader {
  const uint8_t* data;
  size_t length;
  size_t next = 0;    // next byte to load
  uint64_t bits = 0;  // unread bits, the next at bit 0
  uint32_t have = 0;

  RawBitReader(const uint8_t* d, size_t n) : data(d), length(n) {}
  void Refill() {
    uint32_t word = 0;
    if (next <= length && length - next >= 4) {
      word = uint32_t(data[next]) | uint32_t(data[next + 1]) << 8 | uint32_t(data[next + 2]) << 16 |
             uint32_t(data[next + 3]) << 24;
    } else {
      for (size_t i = 0; i < 4; ++i) word |= uint32_t(next + i < length ? data[next + i] : 0u) << (8 * i);
    }
    next += 4;
    bits |= uint64_t(ReverseBitsInBytes(word)) << have;
    have += 32;
  }
  uint32_t Take() {
    if (have == 0) Refill();
    const uint32_t bit = uint32_t(bits & 1u);
    bits >>= 1;
    --have;
    return bit;
  }
  // The next popcount(positions) bits, placed at the set positions of `positions`.
  uint64_t Spread(uint64_t positions) {
    uint64_t out = 0;
    for (uint32_t k = 0; positions != 0; k += 4, positions >>= 4) {
      const uint32_t s = uint32_t(positions & 15u);
      if (s == 0) continue;
      if (have < 4) Refill();
      out |= uint64_t(kNibbles.spread[s << 4 | uint32_t(bits & 15u)]) << k;
      bits >>= kNibbles.count[s];
      have -= kNibbles.count[s];
    }
    return out;
  }
};

}  // namespace korvanta

#endif
