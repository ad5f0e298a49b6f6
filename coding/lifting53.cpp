// Reversible 5/3 lifting wavelet with whole-sample symmetric extension.
#include "coding/lifting53.h"

#include "coding/coding_kernels.h"
#include "coding/lifting_parts.h"
#include "coding/lifting_steps.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#endif

#include <new>
#include <stdexcept>

namespace korvanta {

namespace {

// The steps are written with floor((a + b) / 2) and floor((a + b + 2) / 4) of 16-bit values, computed
// without leaving 16 bits: (a & b) + ((a ^ b) >> 1) is floor((a + b) / 2), and floor((a + b + 2) / 4)
// is floor((floor((a + b) / 2) + 1) / 2). They equal the 32-bit results, which always fit in 16 bits,
// and the sums and differences stored as 16-bit values wrap as the 32-bit ones are truncated. Eight
// samples at a time with SSE2; one at a time elsewhere and at the ends.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define KV_LIFT_SSE2 1
// The shift has to be arithmetic for the floor to hold with mixed signs: for -3 and 2 the AND is 0
// and the XOR is -1, which shifts to -1, the floor of -0.5.
inline __m128i Half(__m128i a, __m128i b) {
  return _mm_add_epi16(_mm_and_si128(a, b), _mm_srai_epi16(_mm_xor_si128(a, b), 1));
}
inline __m128i Quarter(__m128i a, __m128i b) { return Half(Half(a, b), _mm_set1_epi16(1)); }
inline __m128i Load8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// The even and the odd samples of the 16 at p.
inline void Split(const int16_t* p, __m128i* even, __m128i* odd) {
  // Each 32-bit lane holds an even sample in its low half and the odd one after it in its high
  // half. Both are sign-extended before packing, so the saturating pack never clips a value.
  const __m128i a = Load8(p), b = Load8(p + 8);
  *even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
  *odd = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}
#endif

}  // namespace

// High samples come first, since the low ones are computed from them. A run of one sample is
// copied to lo and leaves hi untouched.
void BaselineForwardRun(const int16_t* x, int32_t n, int16_t* lo, int16_t* hi) {
  if (n == 1) {
    lo[0] = x[0];
    return;
  }
  const int32_t nh = n / 2;
  int32_t k = 0;
#ifdef KV_LIFT_SSE2
  // The second Split reads up to x[2k + 17], so the loop stops one high sample short of the end:
  // with n = 18, nh is 9 and the single step reads exactly to x[17].
  for (; k + 8 <= nh - 1; k += 8) {
    __m128i e, o, e1, unused;
    Split(x + 2 * k, &e, &o);
    Split(x + 2 * k + 2, &e1, &unused);
    Store8(hi + k, _mm_sub_epi16(o, Half(e, e1)));
  }
#endif
  lifting::HighFrom(x, n, k, hi);
  // The first low sample has no high sample before it, so it is made apart and the loop below,
  // which loads hi[k - 1], can start at 1.
  lifting::FirstLow(x, hi, lo);
  k = 1;
#ifdef KV_LIFT_SSE2
  for (; k + 8 <= nh; k += 8) {
    __m128i e, o;
    Split(x + 2 * k, &e, &o);
    Store8(lo + k, _mm_add_epi16(e, Quarter(Load8(hi + k - 1), Load8(hi + k))));
  }
#endif
  lifting::LowFrom(x, n, k, hi, lo);
}

// Vector steps begin at k = 1 because they load hi[k - 1]; x[0], x[1] and the tail are left to
// InverseFrom.
void BaselineInverseRun(const int16_t* lo, const int16_t* hi, int32_t n, int16_t* x) {
  if (n == 1) {
    x[0] = lo[0];
    return;
  }
  int32_t k = 1;
#ifdef KV_LIFT_SSE2
  // Even samples k to k + 8 and odd samples k to k + 7, interleaved into x.
  for (const int32_t nh = n / 2; k + 8 <= nh - 1; k += 8) {
    const __m128i h0 = Load8(hi + k - 1), h1 = Load8(hi + k), h2 = Load8(hi + k + 1);
    const __m128i e = _mm_sub_epi16(Load8(lo + k), Quarter(h0, h1));
    // The odd sample k + 7 needs the even sample k + 8, hence a second set of evens shifted by
    // one. Its loads reach lo[k + 8] and hi[k + 8], which the loop bound keeps inside both bands.
    const __m128i e1 = _mm_sub_epi16(Load8(lo + k + 1), Quarter(h1, h2));
    const __m128i o = _mm_add_epi16(h1, Half(e, e1));
    Store8(x + 2 * k, _mm_unpacklo_epi16(e, o));
    Store8(x + 2 * k + 8, _mm_unpackhi_epi16(e, o));
  }
#endif
  lifting::InverseFrom(lo, hi, n, k, x);
}

namespace {

// Whole rows of the column steps, eight samples a step where the build targets SSE2.
struct BaselineRows {
  template <int kSign, int kDivisor>
  static void Row(const int16_t* a, const int16_t* b, const int16_t* c, int16_t* dst, int32_t w) {
    int32_t x = 0;
#ifdef KV_LIFT_SSE2
    for (; x + 8 <= w; x += 8) {
      const __m128i t = kDivisor == 2 ? Half(Load8(b + x), Load8(c + x)) : Quarter(Load8(b + x), Load8(c + x));
      Store8(dst + x, kSign > 0 ? _mm_add_epi16(Load8(a + x), t) : _mm_sub_epi16(Load8(a + x), t));
    }
#endif
    lifting::RowFrom<kSign, kDivisor>(a, b, c, dst, x, w);
  }
};

}  // namespace

void BaselineForwardColumns(const int16_t* src, int32_t w, int32_t h, int16_t* dst) {
  lifting::ForwardColumns<BaselineRows>(src, w, h, dst);
}

void BaselineInverseColumns(const int16_t* src, int32_t w, int32_t h, int16_t* dst) {
  lifting::InverseColumns<BaselineRows>(src, w, h, dst);
}

CLifting53::CLifting53() : CLifting53(BestKernels()) {}

// Only a pointer to the lifting steps is kept, so the kernel set must outlive this object.
CLifting53::CLifting53(const CodingKernels& kernels) : steps_(&kernels.lifting) {}

// Lays the four bands of each level end to end from the start of samples. A 5 by 3 level puts LL
// at 0, HL at 6, LH at 10 and HH at 13. Callers must first check that width * height fits in 32
// bits and that levels is within kMaxLevels.
void CLifting53::SetGeometry(int16_t* samples, int32_t width, int32_t height, int32_t levels) {
  width_ = width;
  height_ = height;
  sampleCount_ = width * height;
  levels_ = levels;
  samples_ = samples;
  // Clears what an earlier call with more levels would otherwise leave behind.
  for (auto& record : geometry_)
    for (int32_t& v : record) v = 0;
  for (auto& level : bands_)
    for (int16_t*& p : level) p = nullptr;
  geometry_[0][0] = width;
  geometry_[0][1] = height;
  int32_t w = width;
  int32_t h = height;
  for (int32_t j = 0; j < levels; ++j) {
    const int32_t cw = (w + 1) / 2, fw = w / 2, ch = (h + 1) / 2, fh = h / 2;
    int32_t* g = geometry_[j + 1];
    g[0] = cw, g[1] = ch;  // LL
    g[2] = fw, g[3] = ch;  // HL
    g[4] = cw, g[5] = fh;  // LH
    g[6] = fw, g[7] = fh;  // HH
    bands_[j][0] = samples;
    bands_[j][1] = samples + size_t(cw) * ch;
    bands_[j][2] = bands_[j][1] + size_t(fw) * ch;
    bands_[j][3] = bands_[j][2] + size_t(cw) * fh;
    w = cw;
    h = ch;
  }
}

// The buffer only grows, so repeated calls reuse it; a failed allocation is reported as false
// instead of thrown.
bool CLifting53::EnsureTemp(size_t count) {
  if (temp_.size() >= count) return true;
  try {
    temp_.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool CLifting53::Forward(int16_t* samples, int32_t width, int32_t height, int32_t levels) {
  if (samples == nullptr || width < 0 || height < 0 || levels < 0 || levels > kMaxLevels) return false;
  // Testing width first avoids dividing by zero.
  if (width > 0 && height > INT32_MAX / width) return false;
  SetGeometry(samples, width, height, levels);
  if (width == 0 || height == 0) return true;
  if (!EnsureTemp(size_t(width) * height)) return false;
  int16_t* temp = temp_.data();
  for (int32_t j = 0; j < levels; ++j) {
    const int32_t w = geometry_[j][0];
    const int32_t h = geometry_[j][1];
    const int32_t cw = geometry_[j + 1][0], fw = geometry_[j + 1][2];
    const int32_t ch = geometry_[j + 1][1], fh = geometry_[j + 1][5];
    // The column step leaves ch low rows and then fh high rows in temp, so the row runs can
    // overwrite samples freely. The new LL lands at the front, where the next level reads it.
    steps_->forwardColumns(samples, w, h, temp);
    for (int32_t r = 0; r < ch; ++r)
      steps_->forwardRun(temp + size_t(r) * w, w, bands_[j][0] + size_t(r) * cw, bands_[j][1] + size_t(r) * fw);
    for (int32_t r = 0; r < fh; ++r)
      steps_->forwardRun(temp + size_t(ch + r) * w, w, bands_[j][2] + size_t(r) * cw, bands_[j][3] + size_t(r) * fw);
  }
  return true;
}

bool CLifting53::Inverse(int16_t* samples, int32_t width, int32_t height, int32_t levels) {
  return InverseTo(samples, width, height, levels, 0);
}

// Undoes levels from the deepest up to keep, leaving the LL band of that depth packed at the front
// of samples; keep equal to levels changes no sample.
bool CLifting53::InverseTo(int16_t* samples, int32_t width, int32_t height, int32_t levels, int32_t keep) {
  if (samples == nullptr || width < 0 || height < 0 || levels < 0 || levels > kMaxLevels) return false;
  if (keep < 0 || keep > levels) return false;
  if (width > 0 && height > INT32_MAX / width) return false;
  SetGeometry(samples, width, height, levels);
  if (width == 0 || height == 0) return true;
  if (!EnsureTemp(size_t(width) * height)) return false;
  int16_t* temp = temp_.data();
  for (int32_t j = levels - 1; j >= keep; --j) {
    const int32_t w = geometry_[j][0];
    const int32_t h = geometry_[j][1];
    const int32_t cw = geometry_[j + 1][0], fw = geometry_[j + 1][2];
    const int32_t ch = geometry_[j + 1][1], fh = geometry_[j + 1][5];
    for (int32_t r = 0; r < ch; ++r)
      steps_->inverseRun(bands_[j][0] + size_t(r) * cw, bands_[j][1] + size_t(r) * fw, w, temp + size_t(r) * w);
    for (int32_t r = 0; r < fh; ++r)
      steps_->inverseRun(bands_[j][2] + size_t(r) * cw, bands_[j][3] + size_t(r) * fw, w, temp + size_t(ch + r) * w);
    // Safe to write over the bands only now, when all four have been merged into temp.
    steps_->inverseColumns(temp, w, h, samples);
  }
  return true;
}

}  // namespace korvanta
