// The AVX2 kernel set (with BMI and LZCNT for the coding loops): compiled for those instructions here
// alone, whatever the flags of the build, and chosen only when the processor has them.
#include "coding/coding_kernels.h"

#include "coding/colour_kernels.h"
#include "coding/lifting_parts.h"
#include "coding/tile_decode_passes.h"

#if defined(KV_X86_SELECTS) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KV_AVX2_KERNELS 1
#define KV_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#endif

namespace korvanta {

#ifdef KV_AVX2_KERNELS
namespace {

// ReconstructScalar sixteen values a step.
KV_AVX2_TARGET void Avx2Reconstruct(uint16_t* v, const uint8_t* f, size_t from, size_t to, uint16_t fill) {
  const __m256i magnitudeBits = _mm256_set1_epi16(0x7FFF);
  const __m256i fills = _mm256_set1_epi16(int16_t(fill));
  size_t j = from;
  for (; j + 16 <= to; j += 16) {
    __m256i* at = reinterpret_cast<__m256i*>(v + j);
    const __m256i x = _mm256_loadu_si256(at);
    const __m128i clear = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f + j)), _mm_setzero_si128());
    const __m256i filled = _mm256_andnot_si256(_mm256_cvtepi8_epi16(clear), fills);
    const __m256i magnitude = _mm256_or_si256(_mm256_and_si256(x, magnitudeBits), filled);
    const __m256i negative = _mm256_srai_epi16(x, 15);
    _mm256_storeu_si256(at, _mm256_sub_epi16(_mm256_xor_si256(magnitude, negative), negative));
  }
  ReconstructScalar(v, f, j, to, fill);
}

// The raw bits deposited at the positions with BMI2, 32 positions at a time (a refill adds 32 bits).
// The deposit is written as assembly: the steps are compiled for the baseline until flattened into
// Avx2Details, which alone runs them.
struct Avx2Choices : MQX86Selects {
  static KV_ALWAYS_INLINE uint64_t Deposit(uint64_t bits, uint64_t positions) {
    uint64_t out;
    asm("pdepq %[positions], %[bits], %[out]" : [out] "=r"(out) : [bits] "r"(bits), [positions] "rm"(positions));
    return out;
  }
  static KV_ALWAYS_INLINE uint64_t SpreadRaw(RawBitReader& raw, uint64_t positions) {
    uint64_t out = 0;
    for (int32_t half = 0; half < 2; ++half) {
      const uint64_t part = positions & (half == 0 ? 0xFFFFFFFFull : ~0xFFFFFFFFull);
      if (part == 0) continue;
      const uint32_t count = uint32_t(__builtin_popcountll(part));
      if (raw.have < count) raw.Refill();
      out |= Deposit(raw.bits, part);
      raw.bits >>= count;
      raw.have -= count;
    }
    return out;
  }
  static KV_ALWAYS_INLINE void Reconstruct(uint16_t* v, const uint8_t* f, size_t from, size_t to, uint16_t fill) {
    Avx2Reconstruct(v, f, from, to, fill);
  }
};

// flatten: every inline step is compiled into this function, for the target above. The header's
// functions keep their baseline out-of-line copies (if any), so nothing else runs these instructions.
KV_AVX2_TARGET __attribute__((flatten)) void Avx2Details(const TileGeometry& g, const PassFields& fields,
                                                         uint16_t* values, uint8_t* flags) {
  DecodeTileDetails<Avx2Choices>(g, fields, values, flags);
}

// Eight samples of a plane, widened.
KV_AVX2_TARGET inline __m256i Load8(const int16_t* p) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Eight 32-bit values -> eight 16-bit ones, saturated.
KV_AVX2_TARGET inline __m128i Narrow(__m256i v) {
  return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Byte shuffles between 16 interleaved pixels (48 bytes, three vectors) and their three channels (16
// bytes each): byte at of the pixels is channel at % 3 of pixel at / 3, byte at % 16 of vector at / 16.
// Entries of -128 give 0.
struct PixelShuffles {
  int8_t scatter[3][3][16];  // vector, channel, byte: the pixel whose channel goes there
  int8_t gather[3][3][16];   // channel, vector, pixel: the byte of the vector holding it
};

constexpr PixelShuffles MakePixelShuffles() {
  PixelShuffles t{};
  for (int v = 0; v < 3; ++v)
    for (int ch = 0; ch < 3; ++ch)
      for (int i = 0; i < 16; ++i) t.scatter[v][ch][i] = t.gather[ch][v][i] = -128;
  for (int at = 0; at < 48; ++at) {
    t.scatter[at / 16][at % 3][at % 16] = int8_t(at / 3);
    t.gather[at % 3][at / 16][at / 3] = int8_t(at % 16);
  }
  return t;
}

constexpr PixelShuffles kPixelShuffles = MakePixelShuffles();

// Sixteen pixels per step in 32-bit lanes (the sums of any 16-bit samples fit); saturating packs to
// 16 and then to 8 bits clamp to 0..255 as the scalar code does.
KV_AVX2_TARGET void Avx2ColourInverse(const int16_t* planes, size_t count, uint8_t* pixels) {
  const int16_t* p0 = planes;
  const int16_t* p1 = planes + count;
  const int16_t* p2 = planes + 2 * count;
  const __m256i two = _mm256_set1_epi32(2);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i c[3][2];
    for (int h = 0; h < 2; ++h) {
      const size_t at = i + 8 * size_t(h);
      const __m256i y = Load8(p0 + at), d1 = Load8(p1 + at), d2 = Load8(p2 + at);
      const __m256i c1 = _mm256_sub_epi32(y, _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(d1, d2), two), 2));
      c[0][h] = Narrow(_mm256_add_epi32(d2, c1));
      c[1][h] = Narrow(c1);
      c[2][h] = Narrow(_mm256_add_epi32(d1, c1));
    }
    __m128i bytes[3];
    for (int ch = 0; ch < 3; ++ch) bytes[ch] = _mm_packus_epi16(c[ch][0], c[ch][1]);
    for (int v = 0; v < 3; ++v) {
      __m128i out = _mm_setzero_si128();
      for (int ch = 0; ch < 3; ++ch)
        out = _mm_or_si128(
            out, _mm_shuffle_epi8(bytes[ch],
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPixelShuffles.scatter[v][ch]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 3 * i + 16 * size_t(v)), out);
    }
  }
  ColourInverseScalar(planes, count, i, pixels);
}

// Sixteen pixels per step: the channels gathered with byte shuffles, widened, then the sums in 16
// bits (at most 1022).
KV_AVX2_TARGET void Avx2ColourForward(const uint8_t* pixels, size_t count, int16_t* planes) {
  int16_t* p0 = planes;
  int16_t* p1 = planes + count;
  int16_t* p2 = planes + 2 * count;
  const __m256i two = _mm256_set1_epi16(2);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i in[3];
    for (int v = 0; v < 3; ++v)
      in[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 3 * i + 16 * size_t(v)));
    __m256i c[3];
    for (int ch = 0; ch < 3; ++ch) {
      __m128i bytes = _mm_setzero_si128();
      for (int v = 0; v < 3; ++v)
        bytes = _mm_or_si128(
            bytes,
            _mm_shuffle_epi8(in[v], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPixelShuffles.gather[ch][v]))));
      c[ch] = _mm256_cvtepu8_epi16(bytes);
    }
    const __m256i sum =
        _mm256_add_epi16(_mm256_add_epi16(c[0], c[2]), _mm256_add_epi16(_mm256_add_epi16(c[1], c[1]), two));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p0 + i), _mm256_srai_epi16(sum, 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p1 + i), _mm256_sub_epi16(c[2], c[1]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p2 + i), _mm256_sub_epi16(c[0], c[1]));
  }
  ColourForwardScalar(pixels, count, i, planes);
}

// Thirty-two samples a step: the saturating pack is the clamp; it packs within 128-bit lanes, so
// the quarters are put back in order.
KV_AVX2_TARGET void Avx2ClampSamples(const int16_t* samples, size_t count, uint8_t* pixels) {
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i + 16));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), packed);
  }
  ClampSamplesScalar(samples, count, i, pixels);
}

// The wavelet's steps sixteen samples a step (floor((a + b) / 2) and floor((a + b + 2) / 4) in 16 bits
// as the baseline computes them). A run's vectors end with one that overlaps the one before where
// the count is not a multiple of sixteen: it writes the same values again. Runs of fewer than
// kAvx2ShortestRun samples take the baseline steps.
KV_AVX2_TARGET inline __m256i Half16(__m256i a, __m256i b) {
  return _mm256_add_epi16(_mm256_and_si256(a, b), _mm256_srai_epi16(_mm256_xor_si256(a, b), 1));
}
KV_AVX2_TARGET inline __m256i Quarter16(__m256i a, __m256i b) { return Half16(Half16(a, b), _mm256_set1_epi16(1)); }
KV_AVX2_TARGET inline __m256i Load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KV_AVX2_TARGET inline void Store16(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The even and the odd samples of the 32 at p (the packs work within 128-bit lanes: quarters reordered).
KV_AVX2_TARGET inline void Split16(const int16_t* p, __m256i* even, __m256i* odd) {
  const __m256i a = Load16(p), b = Load16(p + 16);
  const __m256i evens = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                                           _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
  *even = _mm256_permute4x64_epi64(evens, 0xD8);
  *odd = _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16)), 0xD8);
}

// Steps of sixteen from k = from (end - from >= 16) cover from to end - 1 with this as the next k: the
// last one starts at end - 16; end when they are done.
inline int32_t NextSixteen(int32_t k, int32_t end) { return k + 32 <= end ? k + 16 : (k + 16 < end ? end - 16 : end); }

constexpr int32_t kAvx2ShortestRun = 64;

KV_AVX2_TARGET void Avx2ForwardRun(const int16_t* x, int32_t n, int16_t* lo, int16_t* hi) {
  if (n < kAvx2ShortestRun) return BaselineForwardRun(x, n, lo, hi);
  const int32_t nh = n / 2;
  for (int32_t k = 0; k < nh - 1; k = NextSixteen(k, nh - 1)) {
    __m256i e, o, e1, unused;
    Split16(x + 2 * k, &e, &o);
    Split16(x + 2 * k + 2, &e1, &unused);
    Store16(hi + k, _mm256_sub_epi16(o, Half16(e, e1)));
  }
  lifting::HighFrom(x, n, nh - 1, hi);
  lifting::FirstLow(x, hi, lo);
  for (int32_t k = 1; k < nh; k = NextSixteen(k, nh)) {
    __m256i e, o;
    Split16(x + 2 * k, &e, &o);
    Store16(lo + k, _mm256_add_epi16(e, Quarter16(Load16(hi + k - 1), Load16(hi + k))));
  }
  lifting::LowFrom(x, n, nh, hi, lo);
}

KV_AVX2_TARGET void Avx2InverseRun(const int16_t* lo, const int16_t* hi, int32_t n, int16_t* x) {
  if (n < kAvx2ShortestRun) return BaselineInverseRun(lo, hi, n, x);
  const int32_t nh = n / 2;
  // Even samples k to k + 16 and odd samples k to k + 15, interleaved into x.
  for (int32_t k = 1; k < nh - 1; k = NextSixteen(k, nh - 1)) {
    const __m256i h0 = Load16(hi + k - 1), h1 = Load16(hi + k), h2 = Load16(hi + k + 1);
    const __m256i e = _mm256_sub_epi16(Load16(lo + k), Quarter16(h0, h1));
    const __m256i e1 = _mm256_sub_epi16(Load16(lo + k + 1), Quarter16(h1, h2));
    const __m256i o = _mm256_add_epi16(h1, Half16(e, e1));
    const __m256i first = _mm256_unpacklo_epi16(e, o), second = _mm256_unpackhi_epi16(e, o);
    Store16(x + 2 * k, _mm256_permute2x128_si256(first, second, 0x20));
    Store16(x + 2 * k + 16, _mm256_permute2x128_si256(first, second, 0x31));
  }
  lifting::InverseFrom(lo, hi, n, nh - 1, x);
}

struct Avx2Rows {
  template <int kSign, int kDivisor>
  KV_AVX2_TARGET static void Row(const int16_t* a, const int16_t* b, const int16_t* c, int16_t* dst, int32_t w) {
    if (w < 16) return lifting::RowFrom<kSign, kDivisor>(a, b, c, dst, 0, w);
    for (int32_t x = 0; x < w; x = NextSixteen(x, w)) {
      const __m256i t = kDivisor == 2 ? Half16(Load16(b + x), Load16(c + x)) : Quarter16(Load16(b + x), Load16(c + x));
      Store16(dst + x, kSign > 0 ? _mm256_add_epi16(Load16(a + x), t) : _mm256_sub_epi16(Load16(a + x), t));
    }
  }
};

void Avx2ForwardColumns(const int16_t* src, int32_t w, int32_t h, int16_t* dst) {
  lifting::ForwardColumns<Avx2Rows>(src, w, h, dst);
}

void Avx2InverseColumns(const int16_t* src, int32_t w, int32_t h, int16_t* dst) {
  lifting::InverseColumns<Avx2Rows>(src, w, h, dst);
}

constexpr CodingKernels kAvx2 = {"avx2",
                                 Avx2Details,
                                 Avx2ColourInverse,
                                 Avx2ColourForward,
                                 Avx2ClampSamples,
                                 {Avx2ForwardRun, Avx2InverseRun, Avx2ForwardColumns, Avx2InverseColumns}};

}  // namespace

const CodingKernels* Avx2KernelsIfBuilt() { return &kAvx2; }

#else

const CodingKernels* Avx2KernelsIfBuilt() { return nullptr; }

#endif

}  // namespace korvanta
