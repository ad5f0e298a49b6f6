// Tile encoder: five-level transform, raw lowest band, bit-plane coding of the detail bands.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "coding/lifting53.h"
#include "coding/mq_coder.h"
#include "coding/tile_coder.h"
#include "coding/tile_tables.h"

namespace korvanta {

namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// Upper bound of a mode-0 stream field (codeword plus two spare bytes) for a number of decisions:
// at most 15 renormalisation shifts per decision, at least 7 shifts per completed byte, the lead
// byte, at most six bytes from termination, and slack.
uint64_t StreamFieldBound(uint64_t decisions) { return (15 * decisions) / 7 + 16; }

// Field bounds for n detail coefficients: each is visited at most ten times (one phase-1 pass and
// nine scheduled planes), gets at most one sign and at most nine raw bits.
uint64_t SignificanceFieldBound(uint64_t n) { return StreamFieldBound(10 * n); }
uint64_t SignFieldBound(uint64_t n) { return StreamFieldBound(n); }
uint64_t RawFieldBound(uint64_t n) { return (9 * n) / 8 + 2; }

bool Reserve(std::unique_ptr<uint8_t[]>& buffer, size_t& capacity, uint64_t need) {
  if (need == 0) need = 1;  // never a null buffer, even for an empty plane
  if (capacity >= need && buffer) return true;
  if (need > std::numeric_limits<size_t>::max()) return false;
  buffer.reset();
  capacity = 0;
  buffer.reset(new (std::nothrow) uint8_t[size_t(need)]);
  if (!buffer) return false;
  capacity = size_t(need);
  return true;
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

int32_t SignificantBits(uint32_t m) {
  int32_t bits = 0;
  while (m != 0) m >>= 1, ++bits;
  return bits;
}

// Copies bytes 1 to fieldLength of an encoder's buffer; positions it never stored read as 0xFF.
void CopyField(uint8_t* dst, const uint8_t* buffer, int64_t stored, uint64_t fieldLength) {
  const uint64_t have = stored > 1 ? uint64_t(stored - 1) : 0;
  const uint64_t copy = have < fieldLength ? have : fieldLength;
  if (copy != 0) std::memcpy(dst, buffer + 1, size_t(copy));
  std::memset(dst + copy, 0xFF, size_t(fieldLength - copy));
}

}  // namespace

struct CTileEncoder::Impl {
  CLifting53 lifting;
  CMQEncoder significance{512};
  CMQEncoder sign{256};
  std::vector<uint8_t> significanceBuffer, signBuffer;  // grown by the encoders as needed
  std::unique_ptr<uint8_t[]> raw, map;
  size_t rawCapacity = 0, mapCapacity = 0;

  // Outcome of the coefficient coding.
  uint32_t stopR = 0;
  int32_t stopT = -1;
  int32_t stopEntry = -1;  // schedule index coding stopped at; -1 when the schedule ran out
  int64_t stopN = -1;      // last coefficient coded in that entry
  size_t rawBytes = 0;     // completed raw bytes (i)
  uint8_t rawLast = 0;     // the raw byte in progress

  Impl() {
    significance.SetTermination(0);
    sign.SetTermination(0);
  }

  void Code(const TileGeometry& g, const uint16_t* words, const uint8_t* planes, int64_t budget, int32_t limit);
};

// Phase 1, the schedule, termination. words are the detail words, planes the P_k.
void CTileEncoder::Impl::Code(const TileGeometry& g, const uint16_t* words, const uint8_t* planes,
                              int64_t budget, int32_t limit) {
  CMQEncoder& sig = significance;
  CMQEncoder& sgn = sign;
  sig.AttachBuffer(&significanceBuffer);
  sgn.AttachBuffer(&signBuffer);
  sig.Reset();
  sgn.Reset();
  std::memset(map.get(), 0, g.detail + 2 * g.margin);
  uint8_t* const flags = map.get() + g.margin;

  for (int32_t k = 0; k < kTileBands; ++k) {
    if (planes[k] < kPhaseOnePlanes) continue;
    const int32_t b = planes[k] - 1;
    const uint16_t* v = words + g.start[k];
    uint8_t* f = flags + g.start[k];
    const size_t size = g.size[k];
    for (size_t n = 0; n < size; ++n) {
      if ((v[n] >> b) & 1u) {
        sgn.Encode(v[n] >> 15, 0);
        sig.Encode(1, 0);
        f[n] = 1;
      } else {
        sig.Encode(0, 0);
      }
    }
  }

  uint8_t* const rawOut = raw.get();
  size_t i = 0;
  uint32_t acc = 0;
  int32_t position = 7;
  uint32_t r = kScheduleLength;
  stopR = 0;
  stopT = -1;
  stopEntry = -1;
  stopN = -1;
  for (int32_t m = 0; m < kScheduleLength && stopEntry < 0; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int32_t k = BandIndex(e);
    if (e.p >= planes[k]) {
      --r;
      continue;
    }
    const int32_t p = e.p;
    const uint16_t* v = words + g.start[k];
    uint8_t* f = flags + g.start[k];
    const ptrdiff_t w = ptrdiff_t(g.width[k]);
    const int64_t size = int64_t(g.size[k]);
    for (int64_t n = 0; n < size; ++n) {
      const uint32_t word = v[n];
      const uint32_t bit = (word >> p) & 1u;
      if (f[n]) {
        acc |= bit << position;
        if (position > 0) {
          --position;
        } else {
          rawOut[i++] = uint8_t(acc);
          acc = 0;
          position = 7;
        }
      } else {
        const int32_t c = f[n - 1] + 2 * f[n - w] + 4 * f[n - w - 1] + 8 * f[n - w + 1];
        if (bit) {
          sgn.Encode(int32_t(word >> 15), 0);
          sig.Encode(1, c);
          f[n] = 1;
        } else {
          sig.Encode(0, c);
        }
      }
      if (sgn.StoredLength() + sig.StoredLength() + int64_t(i) > budget) {
        stopEntry = m;
        stopN = n;
        stopR = r;
        stopT = int32_t(n);
        break;
      }
    }
    if (stopEntry >= 0) break;
    if (limit >= 0 && m >= limit) {
      stopEntry = m;
      stopN = size - 1;
      stopR = r;
      stopT = int32_t(size - 1);
      break;
    }
    --r;
  }
  rawBytes = i;
  rawLast = uint8_t(acc);
  sig.Terminate();
  sgn.Terminate();
}

CTileEncoder::CTileEncoder() : impl_(nullptr) {
  try {
    impl_ = new Impl;
  } catch (const std::exception&) {
    impl_ = nullptr;
  }
}

CTileEncoder::~CTileEncoder() { delete impl_; }

size_t CTileEncoder::MaxBlockLength(uint32_t rows, uint32_t cols) {
  TileGeometry g;
  if (!g.Compute(rows, cols)) return 0;
  const uint64_t n = g.detail;
  const uint64_t total = 2 * uint64_t(g.ll) + kTileHeaderSize + SignFieldBound(n) + SignificanceFieldBound(n) +
                         RawFieldBound(n);
  if (total > std::numeric_limits<size_t>::max()) return std::numeric_limits<size_t>::max();
  return size_t(total);
}

bool CTileEncoder::EncodeTile(int16_t* samples, uint32_t rows, uint32_t cols, uint8_t* output, size_t outCapacity,
                              uint32_t* outLength, float value, uint8_t valueMode, uint32_t* llWidth,
                              uint32_t* llHeight, TileEncodeReport* report) {
  if (impl_ == nullptr || samples == nullptr || output == nullptr || outLength == nullptr) return false;
  Impl& s = *impl_;
  TileGeometry g;
  if (!g.Compute(rows, cols)) return false;
  const uint64_t n = g.detail;

  // Working storage first, so that a failure leaves the plane as it was.
  if (!Reserve(s.raw, s.rawCapacity, RawFieldBound(n)) || !Reserve(s.map, s.mapCapacity, n + 2 * g.margin))
    return false;

  if (!s.lifting.Forward(samples, int32_t(cols), int32_t(rows), kTileLevels)) return false;
  if (llWidth != nullptr) *llWidth = g.llWidth;
  if (llHeight != nullptr) *llHeight = g.llHeight;

  // Plane counts and sign-magnitude words. -32768 has no 15-bit magnitude; it is coded as -32767.
  uint16_t* const words = reinterpret_cast<uint16_t*>(samples + g.ll);
  uint8_t planes[kTileBands];
  bool excess = false;
  for (int32_t k = 0; k < kTileBands; ++k) {
    if (g.size[k] == 0) {
      planes[k] = kPhaseOnePlanes;
      continue;
    }
    int16_t* v = samples + g.ll + g.start[k];
    uint32_t largest = 0;
    for (size_t j = 0; j < g.size[k]; ++j) {
      int32_t x = v[j];
      if (x == -32768) x = -32767;
      const uint32_t magnitude = uint32_t(x < 0 ? -x : x);
      if (magnitude > largest) largest = magnitude;
      v[j] = int16_t(x);
    }
    planes[k] = uint8_t(SignificantBits(largest));
    if (planes[k] > kPhaseOnePlanes) excess = true;
  }
  for (size_t j = 0; j < n; ++j) {
    const int32_t x = int16_t(words[j]);
    if (x < 0) words[j] = uint16_t(uint32_t(-x) | 0x8000u);
  }

  // Budget and entry limit.
  int64_t budget = kUnlimited;
  int32_t limit = kNoEntryLimit;
  if (valueMode != 0) {
    budget = 2 * int64_t(g.total);
    if (value >= 1.0f && value < 11.0f) limit = QualityEntryLimit[int32_t(value)];
  } else {
    // Rounded to double even where the FPU computes with extended precision.
    volatile double quotient = double(g.total) / double(value);
    const double q = quotient;
    if (q > -2147483649.0 && q < 2147483648.0) budget = int64_t(q) - 2 * int64_t(g.ll) - 15;
  }

  s.Code(g, words, planes, budget, limit);
  if (s.significance.Overflowed() || s.sign.Overflowed()) return false;  // a stream buffer could not grow

  const uint64_t ls = uint64_t(s.sign.StoredLength()) + 1;
  const uint64_t lg = uint64_t(s.significance.StoredLength()) + 1;
  const uint64_t lr = uint64_t(s.rawBytes) + 1;
  const uint64_t headerAt = 2 * uint64_t(g.ll);
  const uint64_t length = headerAt + kTileHeaderSize + ls + lg + lr;
  if (length > outCapacity || length > std::numeric_limits<uint32_t>::max()) return false;

  // Every coefficient bit coded? Either the schedule ran out or nothing after the stop point was due.
  bool bitsLeft = false;
  if (s.stopEntry >= 0) {
    const int32_t k = BandIndex(CodingSchedule[size_t(s.stopEntry)]);
    bitsLeft = s.stopN + 1 < int64_t(g.size[k]);
    for (int32_t m = s.stopEntry + 1; m < kScheduleLength && !bitsLeft; ++m) {
      const ScheduleEntry e = CodingSchedule[size_t(m)];
      const int32_t km = BandIndex(e);
      bitsLeft = e.p < planes[km] && g.size[km] != 0;
    }
  }
  if (report != nullptr) {
    report->exact = !excess && !bitsLeft;
    report->budgetReached = bitsLeft;
    report->excessPlanes = excess;
  }

  // LL5 first: output may be the samples' own memory, which it overwrites value by value.
  for (size_t j = 0; j < g.ll; ++j) {
    const uint16_t v = uint16_t(samples[j]);
    output[2 * j] = uint8_t(v);
    output[2 * j + 1] = uint8_t(v >> 8);
  }
  uint8_t* h = output + headerAt;
  PutU32(h, s.stopR);
  PutU32(h + 4, uint32_t(s.stopT));
  for (int32_t k = 0; k < kTileBands; ++k) h[8 + k] = planes[k];
  h[23] = 0;
  PutU32(h + 24, uint32_t(ls));
  PutU32(h + 28, uint32_t(lg));
  PutU32(h + 32, uint32_t(lr));
  uint8_t* field = h + kTileHeaderSize;
  CopyField(field, s.signBuffer.data(), s.sign.StoredLength(), ls);
  field += ls;
  CopyField(field, s.significanceBuffer.data(), s.significance.StoredLength(), lg);
  field += lg;
  if (s.rawBytes != 0) std::memcpy(field, s.raw.get(), s.rawBytes);
  field[s.rawBytes] = s.rawLast;
  *outLength = uint32_t(length);
  return true;
}

}  // namespace korvanta
