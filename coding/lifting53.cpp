// Reversible 5/3 lifting wavelet with whole-sample symmetric extension.
#include "coding/lifting53.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace korvanta {

namespace {

// One forward step along a contiguous run of n samples: low part to lo, high part to hi.
// The high samples are read back from hi as stored (16-bit), which keeps the step reversible.
inline void ForwardRun(const int16_t* x, int32_t n, int16_t* lo, int16_t* hi) {
  if (n == 1) {
    lo[0] = x[0];
    return;
  }
  const int32_t nh = n / 2;
  const int32_t nl = n - nh;
  for (int32_t k = 0; k + 1 < nh; ++k) hi[k] = int16_t(x[2 * k + 1] - ((x[2 * k] + x[2 * k + 2]) >> 1));
  {
    const int32_t k = nh - 1;
    const int32_t right = (2 * k + 2 < n) ? x[2 * k + 2] : x[2 * k];
    hi[k] = int16_t(x[2 * k + 1] - ((x[2 * k] + right) >> 1));
  }
  lo[0] = int16_t(x[0] + ((hi[0] + 1) >> 1));
  for (int32_t k = 1; k < nh; ++k) lo[k] = int16_t(x[2 * k] + ((hi[k - 1] + hi[k] + 2) >> 2));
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
  for (int32_t k = 1; k < nh; ++k) x[2 * k] = int16_t(lo[k] - ((hi[k - 1] + hi[k] + 2) >> 2));
  if (nl > nh) x[2 * nh] = int16_t(lo[nh] - ((2 * hi[nh - 1] + 2) >> 2));
  for (int32_t k = 0; k + 1 < nh; ++k) x[2 * k + 1] = int16_t(hi[k] + ((x[2 * k] + x[2 * k + 2]) >> 1));
  {
    const int32_t k = nh - 1;
    const int32_t right = (2 * k + 2 < n) ? x[2 * k + 2] : x[2 * k];
    x[2 * k + 1] = int16_t(hi[k] + ((x[2 * k] + right) >> 1));
  }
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
    int16_t* d = hi + size_t(k) * w;
    for (int32_t x = 0; x < w; ++x) d[x] = int16_t(b[x] - ((a[x] + c[x]) >> 1));
  }
  for (int32_t k = 0; k < nl; ++k) {
    const int16_t* a = src + size_t(2 * k) * w;
    const int16_t* dl = hi + size_t(k > 0 ? k - 1 : 0) * w;
    const int16_t* dr = hi + size_t(k < nh ? k : nh - 1) * w;
    int16_t* s = lo + size_t(k) * w;
    for (int32_t x = 0; x < w; ++x) s[x] = int16_t(a[x] + ((dl[x] + dr[x] + 2) >> 2));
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
    const int16_t* s = lo + size_t(k) * w;
    const int16_t* dl = hi + size_t(k > 0 ? k - 1 : 0) * w;
    const int16_t* dr = hi + size_t(k < nh ? k : nh - 1) * w;
    int16_t* a = dst + size_t(2 * k) * w;
    for (int32_t x = 0; x < w; ++x) a[x] = int16_t(s[x] - ((dl[x] + dr[x] + 2) >> 2));
  }
  for (int32_t k = 0; k < nh; ++k) {
    const int16_t* a = dst + size_t(2 * k) * w;
    const int16_t* c = (2 * k + 2 < h) ? a + 2 * size_t(w) : a;
    const int16_t* d = hi + size_t(k) * w;
    int16_t* b = dst + size_t(2 * k + 1) * w;
    for (int32_t x = 0; x < w; ++x) b[x] = int16_t(d[x] + ((a[x] + c[x]) >> 1));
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
  if (samples == nullptr || width < 0 || height < 0 || levels < 0 || levels > kMaxLevels) return false;
  if (width > 0 && height > INT32_MAX / width) return false;
  SetGeometry(samples, width, height, levels);
  if (width == 0 || height == 0) return true;
  if (!EnsureTemp(size_t(width) * height)) return false;
  int16_t* temp = temp_.data();
  for (int32_t j = levels - 1; j >= 0; --j) {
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
