// Tile decoder: validates a coded tile block, replays the coding and inverts the transform.
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "coding/lifting53.h"
#include "coding/mq_coder.h"
#include "coding/tile_coder.h"
#include "coding/tile_tables.h"

namespace korvanta {

namespace {

template <typename T>
bool Reserve(std::unique_ptr<T[]>& buffer, size_t& capacity, uint64_t need) {
  if (need == 0) need = 1;  // never a null buffer, even for an empty plane
  if (capacity >= need && buffer) return true;
  if (need > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
  buffer.reset();
  capacity = 0;
  buffer.reset(new (std::nothrow) T[size_t(need)]);
  if (!buffer) return false;
  capacity = size_t(need);
  return true;
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Refinement bits, most significant first; past the end of the field every bit is 0.
class RawReader {
 public:
  RawReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  uint32_t Next() {
    uint32_t bit = 0;
    if (index_ < length_) {
      bit = (uint32_t(data_[index_]) >> position_) & 1u;
      if (position_ > 0) {
        --position_;
      } else {
        ++index_;
        position_ = 7;
      }
    }
    return bit;
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t index_ = 0;
  int32_t position_ = 7;
};

}  // namespace

struct CTileDecoder::Impl {
  CLifting53 lifting;
  CMQDecoder significance{512};
  CMQDecoder sign{256};
  std::unique_ptr<int16_t[]> work;
  std::unique_ptr<int8_t[]> counters;
  std::unique_ptr<uint8_t[]> map, signs;
  size_t workCapacity = 0, counterCapacity = 0, mapCapacity = 0, signCapacity = 0;

  Impl() {
    significance.ClearInitialStates();
    sign.ClearInitialStates();
  }
};

CTileDecoder::CTileDecoder() : impl_(nullptr) {
  try {
    impl_ = new Impl;
  } catch (const std::exception&) {
    impl_ = nullptr;
  }
}

CTileDecoder::~CTileDecoder() { delete impl_; }

bool CTileDecoder::DecodeTile(const uint8_t* block, size_t blockLength, int16_t* output, uint32_t rows,
                              uint32_t cols) {
  if (impl_ == nullptr || block == nullptr || output == nullptr) return false;
  Impl& s = *impl_;
  TileGeometry g;
  if (!g.Compute(rows, cols)) return false;

  // Validation: header inside the block, plane counts, stop point, fields inside the block.
  const uint64_t headerAt = 2 * uint64_t(g.ll);
  if (uint64_t(blockLength) < headerAt + kTileHeaderSize) return false;
  const uint8_t* h = block + headerAt;
  const uint32_t stopR = GetU32(h);
  const int32_t stopT = int32_t(GetU32(h + 4));
  uint8_t planes[kTileBands];
  for (int32_t k = 0; k < kTileBands; ++k) {
    planes[k] = h[8 + k];
    if (planes[k] > 15) return false;
  }
  const uint64_t ls = GetU32(h + 24);
  const uint64_t lg = GetU32(h + 28);
  const uint64_t lr = GetU32(h + 32);
  if (stopR > uint32_t(kScheduleLength)) return false;
  if (stopR == 0) {
    if (stopT != -1) return false;
  } else {
    const int32_t k = BandIndex(CodingSchedule[size_t(kScheduleLength - int32_t(stopR))]);
    if (stopT < -1 || int64_t(stopT) >= int64_t(g.size[k])) return false;
  }
  const uint64_t signAt = headerAt + kTileHeaderSize;
  const uint64_t sigAt = signAt + ls;
  const uint64_t rawAt = sigAt + lg;
  if (rawAt + lr > uint64_t(blockLength)) return false;

  const size_t n = g.detail;
  if (!Reserve(s.work, s.workCapacity, g.total) || !Reserve(s.counters, s.counterCapacity, n) ||
      !Reserve(s.map, s.mapCapacity, n + 2 * g.margin) || !Reserve(s.signs, s.signCapacity, n))
    return false;

  int16_t* const work = s.work.get();
  std::memset(work, 0, g.total * sizeof(int16_t));
  for (size_t j = 0; j < g.ll; ++j) work[j] = int16_t(uint16_t(block[2 * j] | (block[2 * j + 1] << 8)));
  uint16_t* const values = reinterpret_cast<uint16_t*>(work + g.ll);
  int8_t* const counters = s.counters.get();
  for (int32_t k = 0; k < kTileBands; ++k)
    std::memset(counters + g.start[k], int32_t(int8_t(planes[k] - 1)), g.size[k]);
  std::memset(s.map.get(), 0, n + 2 * g.margin);
  uint8_t* const flags = s.map.get() + g.margin;
  uint8_t* const signs = s.signs.get();
  std::memset(signs, 0, n);

  CMQDecoder& sig = s.significance;
  CMQDecoder& sgn = s.sign;
  sig.ClearInitialStates();
  sgn.ClearInitialStates();
  sig.ResetContexts();
  sgn.ResetContexts();
  sig.AttachData(block + sigAt, size_t(lg));
  sgn.AttachData(block + signAt, size_t(ls));
  sig.Start();
  sgn.Start();

  // Phase 1.
  for (int32_t k = 0; k < kTileBands; ++k) {
    if (planes[k] < kPhaseOnePlanes) continue;
    const uint32_t bit = 1u << (planes[k] - 1);
    uint16_t* v = values + g.start[k];
    uint8_t* f = flags + g.start[k];
    int8_t* c = counters + g.start[k];
    for (size_t j = 0; j < g.size[k]; ++j) {
      const uint8_t wasSet = f[j];
      --c[j];
      if (sig.Decode(0)) {
        v[j] = uint16_t(v[j] | bit);
        if (!wasSet) {
          signs[g.start[k] + j] = uint8_t(sgn.Decode(0));
          f[j] = 1;
        }
      }
    }
  }

  // Phase 2, up to the stop point.
  RawReader rawBits(block + rawAt, size_t(lr));
  uint32_t r = kScheduleLength;
  bool stopped = false;
  for (int32_t m = 0; m < kScheduleLength && !stopped; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int32_t k = BandIndex(e);
    if (e.p >= planes[k]) {
      --r;
      continue;
    }
    const uint32_t bit = 1u << e.p;
    const size_t start = g.start[k];
    uint16_t* v = values + start;
    uint8_t* f = flags + start;
    int8_t* c = counters + start;
    uint8_t* sg = signs + start;
    const ptrdiff_t w = ptrdiff_t(g.width[k]);
    const int64_t size = int64_t(g.size[k]);
    const int64_t stopAt = (r == stopR) ? int64_t(stopT) : -2;
    for (int64_t j = 0; j < size; ++j) {
      if (f[j]) {
        if (rawBits.Next()) v[j] = uint16_t(v[j] | bit);
        --c[j];
      } else {
        --c[j];
        const int32_t cx = f[j - 1] + 2 * f[j - w] + 4 * f[j - w - 1] + 8 * f[j - w + 1];
        if (sig.Decode(cx)) {
          sg[j] = uint8_t(sgn.Decode(0));
          f[j] = 1;
          v[j] = uint16_t(v[j] | bit);
        }
      }
      if (j == stopAt) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    if (size == 0 && stopT == -1 && r == stopR) break;
    --r;
  }

  // Bits not decoded are set to the middle of their range; signs are restored.
  for (size_t j = 0; j < n; ++j) {
    uint32_t v = values[j];
    if (flags[j]) {
      const int32_t c = counters[j];
      if (c >= 1) v |= (1u << c) - 1u;
    }
    values[j] = uint16_t(signs[j] ? uint16_t(0u - v) : v);
  }

  if (!s.lifting.Inverse(work, int32_t(cols), int32_t(rows), kTileLevels)) return false;
  std::memcpy(output, work, g.total * sizeof(int16_t));
  return true;
}

}  // namespace korvanta
