// Reversible 5/3 lifting wavelet with whole-sample symmetric extension.
#include "coding/lifting53.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#endif

#include <cstring>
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
inline __m128i Half(__m128i a, __m128i b) {
  return _mm_add_epi16(_mm_and_si128(a, b), _mm_srai_epi16(_mm_xor_si128(a, b), 1));
}
inline __m128i Quarter(__m128i a, __m128i b) { return Half(Half(a, b), _mm_set1_epi16(1)); }
inline __m128i Load8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// The even and the odd samples of the 16 at p.
inline void Split(const int16_t* p, __m128i* even, __m128i* odd) {
  const __m128i a = Load8(p), b = Load8(p + 8);
  *even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
  *odd = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}
#endif

// One forward step along a contiguous run of n samples: low part to lo, high part to hi.
// The high samples are read back from hi as stored (16-bit), which keeps the step reversible.
inline void ForwardRun(const int16_t* x, int32_t n, int16_t* lo, int16_t* hi) {
  if (n == 1) {
    lo[0] = x[0];
    return;
  }
  const int32_t nh = n / 2;
  const int32_t nl = n - nh;
  int32_t k = 0;
#ifdef KV_LIFT_SSE2
  for (; k + 8 <= nh - 1; k += 8) {
    __m128i e, o, e1, unused;
    Split(x + 2 * k, &e, &o);
    Split(x + 2 * k + 2, &e1, &unused);
    Store8(hi + k, _mm_sub_epi16(o, Half(e, e1)));
  }
#endif
  for (; k + 1 < nh; ++k) hi[k] = int16_t(x[2 * k + 1] - ((x[2 * k] + x[2 * k + 2]) >> 1));
  {
    const int32_t last = nh - 1;
    const int32_t right = (2 * last + 2 < n) ? x[2 * last + 2] : x[2 * last];
    hi[last] = int16_t(x[2 * last + 1] - ((x[2 * last] + right) >> 1));
  }
  lo[0] = int16_t(x[0] + ((hi[0] + 1) >> 1));
  k = 1;
#ifdef KV_LIFT_SSE2
  for (; k + 8 <= nh; k += 8) {
    __m128i e, o;
    Split(x + 2 * k, &e, &o);
    Store8(lo + k, _mm_add_epi16(e, Quarter(Load8(hi + k - 1), Load8(hi + k))));
  }
#endif
  for (; k < nh; ++k) lo[k] = int16_t(x[2 * k] + ((hi[k - 1] + hi[k] + 2) >> 2));
  if (nl > nh) lo[nh] = int16_t(x[2 * nh] + ((2 * hi[nh - 1] + 2) >> 2));
}

// Inverse of ForwardRun.
inline void InverseRun(const int16_t* lo, const int16_t* hi, int32_t n, int16_t* x) {
  if (n == 1) {
    x[0] = lo[0];
    return;
  }
  const int32_t nh = n / 2;
  const int32_t nl = n - nh;
  x[0] = int16_t(lo[0] - ((hi[0] + 1) >> 1));
  int32_t k = 1;
#ifdef KV_LIFT_SSE2
  // Even samples k to k + 8 and odd samples k to k + 7, interleaved into x.
  for (; k + 8 <= nh - 1; k += 8) {
    const __m128i h0 = Load8(hi + k - 1), h1 = Load8(hi + k), h2 = Load8(hi + k + 1);
    const __m128i e = _mm_sub_epi16(Load8(lo + k), Quarter(h0, h1));
    const __m128i e1 = _mm_sub_epi16(Load8(lo + k + 1), Quarter(h1, h2));
    const __m128i o = _mm_add_epi16(h1, Half(e, e1));
    Store8(x + 2 * k, _mm_unpacklo_epi16(e, o));
    Store8(x + 2 * k + 8, _mm_unpackhi_epi16(e, o));
  }
#endif
  const int32_t done = k;  // samples 2 to 2 * done - 1 are in place
  for (; k < nh; ++k) x[2 * k] = int16_t(lo[k] - ((hi[k - 1] + hi[k] + 2) >> 2));
  if (nl > nh) x[2 * nh] = int16_t(lo[nh] - ((2 * hi[nh - 1] + 2) >> 2));
  auto odd = [&](int32_t j) {
    const int32_t right = (2 * j + 2 < n) ? x[2 * j + 2] : x[2 * j];
    x[2 * j + 1] = int16_t(hi[j] + ((x[2 * j] + right) >> 1));
  };
  odd(0);
  for (k = done; k < nh; ++k) odd(k);
}

// dst[x] = a[x] + floor((b[x] + c[x]) / 2) * sign, for sign +1 or -1 (see above).
template <int kSign>
inline void HalfRow(const int16_t* a, const int16_t* b, const int16_t* c, int16_t* dst, int32_t w) {
  int32_t x = 0;
#ifdef KV_LIFT_SSE2
  for (; x + 8 <= w; x += 8) {
    const __m128i t = Half(Load8(b + x), Load8(c + x));
    Store8(dst + x, kSign > 0 ? _mm_add_epi16(Load8(a + x), t) : _mm_sub_epi16(Load8(a + x), t));
  }
#endif
  for (; x < w; ++x) dst[x] = int16_t(a[x] + kSign * ((b[x] + c[x]) >> 1));
}

// dst[x] = a[x] + floor((b[x] + c[x] + 2) / 4) * sign.
template <int kSign>
inline void QuarterRow(const int16_t* a, const int16_t* b, const int16_t* c, int16_t* dst, int32_t w) {
  int32_t x = 0;
#ifdef KV_LIFT_SSE2
  for (; x + 8 <= w; x += 8) {
    const __m128i t = Quarter(Load8(b + x), Load8(c + x));
    Store8(dst + x, kSign > 0 ? _mm_add_epi16(Load8(a + x), t) : _mm_sub_epi16(Load8(a + x), t));
  }
#endif
  for (; x < w; ++x) dst[x] = int16_t(a[x] + kSign * ((b[x] + c[x] + 2) >> 2));
}

// Column step: h rows of w samples at src -> ceil(h/2) low rows then floor(h/2) high rows at dst.
void ForwardColumns(const int16_t* src, int32_t w, int32_t h, int16_t* dst) {
  if (h == 1) {
    std::memcpy(dst, src, size_t(w) * sizeof(int16_t));
    return;
  }
  const int32_t nh = h / 2;
  const int32_t nl = h - nh;
  int16_t* lo = dst;
  int16_t* hi = dst + size_t(nl) * w;
  for (int32_t k = 0; k < nh; ++k) {
    const int16_t* a = src + size_t(2 * k) * w;
    const int16_t* b = a + w;
    const int16_t* c = (2 * k + 2 < h) ? b + w : a;
    HalfRow<-1>(b, a, c, hi + size_t(k) * w, w);
  }
  for (int32_t k = 0; k < nl; ++k) {
    const int16_t* a = src + size_t(2 * k) * w;
    const int16_t* dl = hi + size_t(k > 0 ? k - 1 : 0) * w;
    const int16_t* dr = hi + size_t(k < nh ? k : nh - 1) * w;
    QuarterRow<1>(a, dl, dr, lo + size_t(k) * w, w);
  }
}

// Inverse column step: ceil(h/2) low rows then floor(h/2) high rows at src -> h rows at dst.
void InverseColumns(const int16_t* src, int32_t w, int32_t h, int16_t* dst) {
  if (h == 1) {
    std::memcpy(dst, src, size_t(w) * sizeof(int16_t));
    return;
  }
  const int32_t nh = h / 2;
  const int32_t nl = h - nh;
  const int16_t* lo = src;
  const int16_t* hi = src + size_t(nl) * w;
  for (int32_t k = 0; k < nl; ++k) {
    const int16_t* dl = hi + size_t(k > 0 ? k - 1 : 0) * w;
    const int16_t* dr = hi + size_t(k < nh ? k : nh - 1) * w;
    QuarterRow<-1>(lo + size_t(k) * w, dl, dr, dst + size_t(2 * k) * w, w);
  }
  for (int32_t k = 0; k < nh; ++k) {
    const int16_t* a = dst + size_t(2 * k) * w;
    const int16_t* c = (2 * k + 2 < h) ? a + 2 * size_t(w) : a;
    HalfRow<1>(hi + size_t(k) * w, a, c, dst + size_t(2 * k + 1) * w, w);
  }
}

}  // namespace

void CLifting53::SetGeometry(int16_t* samples, int32_t width, int32_t height, int32_t levels) {
  width_ = width;
  height_ = height;
  sampleCount_ = width * height;
  levels_ = levels;
  samples_ = samples;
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
    ForwardColumns(samples, w, h, temp);
    for (int32_t r = 0; r < ch; ++r)
      ForwardRun(temp + size_t(r) * w, w, bands_[j][0] + size_t(r) * cw, bands_[j][1] + size_t(r) * fw);
    for (int32_t r = 0; r < fh; ++r)
      ForwardRun(temp + size_t(ch + r) * w, w, bands_[j][2] + size_t(r) * cw, bands_[j][3] + size_t(r) * fw);
  }
  return true;
}

bool CLifting53::Inverse(int16_t* samples, int32_t width, int32_t height, int32_t levels) {
  return InverseTo(samples, width, height, levels, 0);
}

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
      InverseRun(bands_[j][0] + size_t(r) * cw, bands_[j][1] + size_t(r) * fw, w, temp + size_t(r) * w);
    for (int32_t r = 0; r < fh; ++r)
      InverseRun(bands_[j][2] + size_t(r) * cw, bands_[j][3] + size_t(r) * fw, w, temp + size_t(ch + r) * w);
    InverseColumns(temp, w, h, samples);
  }
  return true;
}

}  // namespace korvanta
