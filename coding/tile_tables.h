// Tables and band geometry shared by the tile encoder and the tile decoder.
#ifndef KORVANTA_CODING_TILE_TABLES_H
#define KORVANTA_CODING_TILE_TABLES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace korvanta {

constexpr int32_t kTileLevels = 5;
constexpr int32_t kTileBands = 15;
constexpr int32_t kScheduleLength = 135;
constexpr int32_t kScheduledPlanes = 9;     // bit-planes 8 to 0 go through the schedule
constexpr int32_t kPhaseOnePlanes = 10;     // bands with this many planes or more get a phase-1 pass
constexpr size_t kTileHeaderSize = 36;
constexpr uint64_t kMaxTileSamples = uint64_t(1) << 28;

// Working storage that grows to need elements (at least one) and is kept; false when it cannot.
template <typename T>
bool Reserve(std::unique_ptr<T[]>& buffer, size_t& capacity, uint64_t need) {
  if (need == 0) need = 1;
  if (capacity >= need && buffer) return true;
  if (need > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
  buffer.reset();
  capacity = 0;
  buffer.reset(new (std::nothrow) T[size_t(need)]);
  if (!buffer) return false;
  capacity = size_t(need);
  return true;
}

// One schedule position: detail level d (1 coarsest .. 5 finest), orientation o, bit-plane p.
struct ScheduleEntry {
  uint8_t d, o, p;
};

namespace schedule_detail {

constexpr int32_t LevelOffset(int32_t d) { return d >= 4 ? 3 : d - 1; }

// Tie order among bands whose entries share a sort key.
constexpr int32_t TieRank(int32_t d, int32_t o) {
  constexpr uint8_t order[kTileBands][2] = {{1, 0}, {2, 0}, {4, 0}, {4, 1}, {1, 1}, {3, 0}, {2, 1}, {3, 1},
                                            {5, 0}, {5, 1}, {1, 2}, {4, 2}, {2, 2}, {3, 2}, {5, 2}};
  for (int32_t i = 0; i < kTileBands; ++i)
    if (order[i][0] == d && order[i][1] == o) return i;
  return kTileBands;
}

constexpr bool Before(const ScheduleEntry& x, const ScheduleEntry& y) {
  const int32_t kx = x.p - LevelOffset(x.d);
  const int32_t ky = y.p - LevelOffset(y.d);
  if (kx != ky) return kx > ky;
  return TieRank(x.d, x.o) < TieRank(y.d, y.o);
}

constexpr std::array<ScheduleEntry, kScheduleLength> BuildSchedule() {
  std::array<ScheduleEntry, kScheduleLength> s{};
  int32_t n = 0;
  for (int32_t d = 1; d <= 5; ++d)
    for (int32_t o = 0; o < 3; ++o)
      for (int32_t p = 0; p < kScheduledPlanes; ++p) s[size_t(n++)] = ScheduleEntry{uint8_t(d), uint8_t(o), uint8_t(p)};
  for (int32_t i = 1; i < kScheduleLength; ++i) {  // insertion sort, stable
    const ScheduleEntry v = s[size_t(i)];
    int32_t j = i - 1;
    while (j >= 0 && Before(v, s[size_t(j)])) {
      s[size_t(j + 1)] = s[size_t(j)];
      --j;
    }
    s[size_t(j + 1)] = v;
  }
  return s;
}

}  // namespace schedule_detail

// Band and plane order of phase 2.
constexpr std::array<ScheduleEntry, kScheduleLength> CodingSchedule = schedule_detail::BuildSchedule();

// Schedule index after which quality-mode coding stops, by quality level; entry 0 means no limit.
constexpr int32_t kNoEntryLimit = -1;
constexpr int32_t QualityEntryLimit[11] = {kNoEntryLimit, 80, 86, 93, 101, 107, 114, 121, 126, 131, 134};

inline int32_t BandIndex(const ScheduleEntry& e) { return 3 * (e.d - 1) + e.o; }

// Band layout of a tile plane after the five-level transform.
struct TileGeometry {
  uint32_t rows = 0, cols = 0;
  uint32_t llWidth = 0, llHeight = 0;
  size_t total = 0;   // G
  size_t ll = 0;      // F
  size_t detail = 0;  // G - F
  uint32_t width[kTileBands] = {};
  uint32_t height[kTileBands] = {};
  size_t size[kTileBands] = {};
  size_t start[kTileBands] = {};  // detail position of each band's first coefficient
  size_t margin = 0;              // zero flags before and after the significance map

  // False for an empty or oversized plane.
  bool Compute(uint32_t r, uint32_t c) {
    if (r == 0 || c == 0 || uint64_t(r) * c >= kMaxTileSamples) return false;
    rows = r;
    cols = c;
    total = size_t(r) * c;
    uint32_t w[kTileLevels + 1], h[kTileLevels + 1];
    w[0] = c;
    h[0] = r;
    for (int32_t s = 1; s <= kTileLevels; ++s) {
      w[s] = (w[s - 1] + 1) / 2;
      h[s] = (h[s - 1] + 1) / 2;
    }
    llWidth = w[kTileLevels];
    llHeight = h[kTileLevels];
    ll = size_t(llWidth) * llHeight;
    detail = total - ll;
    size_t pos = 0;
    for (int32_t d = 1; d <= kTileLevels; ++d) {
      const int32_t s = kTileLevels + 1 - d;
      const uint32_t bw[3] = {w[s - 1] / 2, w[s], w[s - 1] / 2};
      const uint32_t bh[3] = {h[s], h[s - 1] / 2, h[s - 1] / 2};
      for (int32_t o = 0; o < 3; ++o) {
        const int32_t k = 3 * (d - 1) + o;
        width[k] = bw[o];
        height[k] = bh[o];
        size[k] = size_t(bw[o]) * bh[o];
        start[k] = pos;
        pos += size[k];
      }
    }
    margin = size_t(r > c ? r : c) + 5;
    return true;
  }
};

}  // namespace korvanta

#endif
