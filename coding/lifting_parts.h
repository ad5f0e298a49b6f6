// The parts of the 5/3 lifting's steps that every kernel set shares: the samples taken one at a time
// (the ends of a run, and what a set's vectors leave) and the walk down the columns.
#ifndef KORVANTA_CODING_LIFTING_PARTS_H
#define KORVANTA_CODING_LIFTING_PARTS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvanta {
namespace lifting {

// The high samples k to nh - 1 of a forward run of n samples (n >= 2), the last with the right edge
// mirrored.
inline void HighFrom(const int16_t* x, int32_t n, int32_t k, int16_t* hi) {
  const int32_t nh = n / 2;
  for (; k + 1 < nh; ++k) hi[k] = int16_t(x[2 * k + 1] - ((x[2 * k] + x[2 * k + 2]) >> 1));
  const int32_t last = nh - 1;
  const int32_t right = (2 * last + 2 < n) ? x[2 * last + 2] : x[2 * last];
  hi[last] = int16_t(x[2 * last + 1] - ((x[2 * last] + right) >> 1));
}

// The low sample 0 of a forward run, from the high part as stored (16-bit), which keeps the step
// reversible.
inline void FirstLow(const int16_t* x, const int16_t* hi, int16_t* lo) { lo[0] = int16_t(x[0] + ((hi[0] + 1) >> 1)); }

// The low samples k (at least 1) and on of a forward run.
inline void LowFrom(const int16_t* x, int32_t n, int32_t k, const int16_t* hi, int16_t* lo) {
  const int32_t nh = n / 2;
  for (; k < nh; ++k) lo[k] = int16_t(x[2 * k] + ((hi[k - 1] + hi[k] + 2) >> 2));
  if (n - nh > nh) lo[nh] = int16_t(x[2 * nh] + ((2 * hi[nh - 1] + 2) >> 2));
}

// An inverse run of n samples (n >= 2) whose samples 2 to 2 * k - 1 are in place: the rest.
inline void InverseFrom(const int16_t* lo, const int16_t* hi, int32_t n, int32_t k, int16_t* x) {
  const int32_t nh = n / 2;
  const int32_t done = k;
  x[0] = int16_t(lo[0] - ((hi[0] + 1) >> 1));
  for (; k < nh; ++k) x[2 * k] = int16_t(lo[k] - ((hi[k - 1] + hi[k] + 2) >> 2));
  if (n - nh > nh) x[2 * nh] = int16_t(lo[nh] - ((2 * hi[nh - 1] + 2) >> 2));
  auto odd = [&](int32_t j) {
    const int32_t right = (2 * j + 2 < n) ? x[2 * j + 2] : x[2 * j];
    x[2 * j + 1] = int16_t(hi[j] + ((x[2 * j] + right) >> 1));
  };
  odd(0);
  for (k = done; k < nh; ++k) odd(k);
}

// dst[x] = a[x] + sign * floor((b[x] + c[x]) / 2) with divisor 2, or + sign * floor((b[x] + c[x] + 2) / 4)
// with divisor 4, for x from x0 to w - 1; sign +1 or -1.
template <int kSign, int kDivisor>
inline void RowFrom(const int16_t* a, const int16_t* b, const int16_t* c, int16_t* dst, int32_t x0, int32_t w) {
  constexpr int32_t kShift = kDivisor == 2 ? 1 : 2, kRounding = kDivisor == 2 ? 0 : 2;
  for (int32_t x = x0; x < w; ++x) dst[x] = int16_t(a[x] + kSign * ((b[x] + c[x] + kRounding) >> kShift));
}

// The column steps through a set's whole rows: Rows::Row<kSign, kDivisor>(a, b, c, dst, w) as RowFrom
// from 0.
template <typename Rows>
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
    Rows::template Row<-1, 2>(b, a, c, hi + size_t(k) * w, w);
  }
  for (int32_t k = 0; k < nl; ++k) {
    const int16_t* a = src + size_t(2 * k) * w;
    const int16_t* dl = hi + size_t(k > 0 ? k - 1 : 0) * w;
    const int16_t* dr = hi + size_t(k < nh ? k : nh - 1) * w;
    Rows::template Row<1, 4>(a, dl, dr, lo + size_t(k) * w, w);
  }
}

template <typename Rows>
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
    Rows::template Row<-1, 4>(lo + size_t(k) * w, dl, dr, dst + size_t(2 * k) * w, w);
  }
  for (int32_t k = 0; k < nh; ++k) {
    const int16_t* a = dst + size_t(2 * k) * w;
    const int16_t* c = (2 * k + 2 < h) ? a + 2 * size_t(w) : a;
    Rows::template Row<1, 2>(hi + size_t(k) * w, a, c, dst + size_t(2 * k + 1) * w, w);
  }
}

}  // namespace lifting
}  // namespace korvanta

#endif
