// Tile decoder: validates a coded tile block, replays the coding and inverts the transform.
#include <cstdint>
#include <cstring>
#include <memory>

#include "coding/block_masks.h"
#include "coding/coefficient_runs.h"
#include "coding/lifting53.h"
#include "coding/mq_coder.h"
#include "coding/tile_coder.h"
#include "coding/tile_tables.h"

namespace korvanta {

namespace {

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

struct CTileDecoder::Impl {
  CLifting53 lifting;
  std::unique_ptr<int16_t[]> work;
  std::unique_ptr<uint8_t[]> map;
  size_t workCapacity = 0, mapCapacity = 0;
};

CTileDecoder::CTileDecoder() : impl_(nullptr) {
  try {
    impl_ = new Impl;
  } catch (const std::exception&) {
    impl_ = nullptr;
  }
}

CTileDecoder::~CTileDecoder() { delete impl_; }

size_t CTileDecoder::MinBlockLength(uint32_t rows, uint32_t cols) {
  TileGeometry g;
  if (!g.Compute(rows, cols)) return 0;
  return 2 * g.ll + kTileHeaderSize;
}

bool CTileDecoder::DecodeTile(const uint8_t* block, size_t blockLength, int16_t* output, uint32_t rows,
                              uint32_t cols) {
  return DecodeTileAt(block, blockLength, output, rows, cols, 0);
}

bool CTileDecoder::DecodeTileAt(const uint8_t* block, size_t blockLength, int16_t* output, uint32_t rows,
                                uint32_t cols, uint32_t keepLevels) {
  if (impl_ == nullptr || block == nullptr || output == nullptr || keepLevels > uint32_t(kTileLevels)) return false;
  Impl& s = *impl_;
  TileGeometry g;
  if (!g.Compute(rows, cols)) return false;

  // Validation: header inside the block, plane counts, stop point, fields inside the block.
  const uint64_t headerAt = 2 * uint64_t(g.ll);
  if (blockLength < MinBlockLength(rows, cols)) return false;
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
  // The plane is decoded in output itself unless output overlaps the block, which is read throughout.
  const uintptr_t outFrom = reinterpret_cast<uintptr_t>(output), outTo = outFrom + g.total * sizeof(int16_t);
  const uintptr_t blockFrom = reinterpret_cast<uintptr_t>(block), blockTo = blockFrom + blockLength;
  const bool inPlace = outTo <= blockFrom || blockTo <= outFrom;
  if (inPlace && keepLevels == uint32_t(kTileLevels)) {
    // The lowest band is stored raw: nothing to decode.
    for (size_t j = 0; j < g.ll; ++j) output[j] = int16_t(uint16_t(block[2 * j] | (block[2 * j + 1] << 8)));
    return true;
  }
  if ((!inPlace && !Reserve(s.work, s.workCapacity, g.total)) || !Reserve(s.map, s.mapCapacity, n + 2 * g.margin))
    return false;

  // Detail values hold the magnitude bits decoded so far and the sign in bit 15.
  int16_t* const work = inPlace ? output : s.work.get();
  std::memset(work, 0, g.total * sizeof(int16_t));
  for (size_t j = 0; j < g.ll; ++j) work[j] = int16_t(uint16_t(block[2 * j] | (block[2 * j + 1] << 8)));
  uint16_t* const values = reinterpret_cast<uint16_t*>(work + g.ll);
  std::memset(s.map.get(), 0, n + 2 * g.margin);
  uint8_t* const flags = s.map.get() + g.margin;

  const MQInput sigIn{block + sigAt, size_t(lg)};
  const MQInput sgnIn{block + signAt, size_t(ls)};
  MQDecoderRegisters sigRegisters, sgnRegisters;
  MQStart(sigRegisters, sigIn);
  MQStart(sgnRegisters, sgnIn);
  MQDecoderLocal sig(sigRegisters, sigIn), sgn(sgnRegisters, sgnIn);
  uint16_t state[16] = {};
  uint16_t signState = 0;

  // How often each band's coefficients were visited; the band of the stop entry was visited once
  // more up to its stop coefficient.
  uint32_t visits[kTileBands] = {};
  int32_t partialBand = -1;
  size_t partialEnd = 0;

  // Phase 1.
  for (int32_t k = 0; k < kTileBands; ++k) {
    if (planes[k] < kPhaseOnePlanes) continue;
    ++visits[k];
    const uint32_t bit = 1u << (planes[k] - 1);
    uint16_t* v = values + g.start[k];
    uint8_t* f = flags + g.start[k];
    for (size_t j = 0; j < g.size[k]; ++j) {
      if (MQDecode(sig, state[0])) {
        v[j] = uint16_t(v[j] | bit | (MQDecode(sgn, signState) << 15));
        f[j] = 1;
      }
    }
  }

  // Phase 2, up to the stop point, 64 coefficients at a time (see the encoder's passes): the raw bits
  // of the coefficients already significant are spread over the block, then the decisions of the
  // others are decoded in order, a run of 0s in the all-zero context in one step, then their signs.
  RawBitReader raw(block + rawAt, size_t(lr));
  uint32_t r = kScheduleLength;
  for (int32_t m = 0; m < kScheduleLength; ++m) {
    const ScheduleEntry e = CodingSchedule[size_t(m)];
    const int32_t k = BandIndex(e);
    if (e.p >= planes[k]) {
      --r;
      continue;
    }
    const uint32_t p = e.p;
    const uint16_t bit = uint16_t(1u << p);
    uint16_t* v = values + g.start[k];
    uint8_t* f = flags + g.start[k];
    const ptrdiff_t w = ptrdiff_t(g.width[k]);
    const size_t size = g.size[k];
    const bool last = r == stopR && (stopT >= 0 || size == 0);
    const size_t end = (r == stopR && stopT >= 0) ? size_t(stopT) + 1 : size;

    if (w < 2) {
      // Coefficient by coefficient.
      for (size_t j = 0; j < end; ++j) {
        if (f[j]) {
          v[j] = uint16_t(v[j] | (raw.Take() << p));
          continue;
        }
        const ptrdiff_t i = ptrdiff_t(j);  // neighbours may lie before the band
        const uint32_t cx =
            uint32_t(f[i - 1]) | uint32_t(f[i - w]) << 1 | uint32_t(f[i - w - 1]) << 2 | uint32_t(f[i - w + 1]) << 3;
        if (MQDecode(sig, state[cx])) {
          v[j] = uint16_t(v[j] | bit | (MQDecode(sgn, signState) << 15));
          f[j] = 1;
        }
      }
    } else {
      const bool wide = w > ptrdiff_t(kBlock);
      uint32_t previous = 0;  // the decision of the coefficient before, when it had one
      for (size_t x = 0; x < end; x += kBlock) {
        const uint32_t n = end - x < kBlock ? uint32_t(end - x) : kBlock;
        const uint64_t significant = NonZeroBytes(f + x, n);
        const uint64_t decide = ~significant & FirstBits(n);
        for (uint64_t ones = raw.Spread(significant); ones != 0; ones &= ones - 1) v[x + LowestBit(ones)] |= bit;
        // What the contexts of the block's decisions are made of before its first decision: the left
        // neighbour when it has no decision in the block, and, in a band wider than a block, the row
        // above, which is then complete (and with it the coefficients it leaves in the all-zero
        // context). A left neighbour with a decision in the block is the decision just before.
        uint8_t known[kBlock];
        const uint64_t quiet = decide & BlockContexts(f + x, w, n, wide, known);
        uint64_t fresh = 0;
        uint64_t todo = decide;
        while (todo != 0) {
          uint32_t i = LowestBit(todo);
          const uint8_t* q = f + x + i;
          const uint32_t s = known[i];
          uint32_t cx = (s & 15u) | ((s >> 4) & previous);
          if (!wide) cx |= uint32_t(q[-w]) << 1 | uint32_t(q[-w - 1]) << 2 | uint32_t(q[-w + 1]) << 3;
          uint32_t d;
          // In a wide band the row above settles most of this test before the decision just made.
          if ((!wide || ((quiet >> i) & 1u)) && cx == 0 && (state[0] & 1u) == 0) {
            // Coefficients from i on with clear flags and neighbourhoods, within the block.
            uint32_t length = 1;
            if (!wide)
              length += uint32_t(ClearFlagRun(f + x, w, i + 1, n));
            else if (i + 1 < kBlock)
              length += LowestBit(~(quiet >> (i + 1)));
            const uint32_t zeros = MQDecodeMpsRun(sig, state[0], length);
            if (zeros != 0) {
              previous = 0;
              i += zeros;
              todo = i >= kBlock ? 0 : todo >> i << i;
              if (zeros == length) continue;
            }
            d = MQDecode(sig, state[0]);
          } else {
            d = MQDecodeEven(sig, state[cx]);
          }
          f[x + i] = uint8_t(d);
          fresh |= uint64_t(d) << i;
          previous = d;
          todo &= todo - 1;
        }
        for (; fresh != 0; fresh &= fresh - 1) {
          const size_t j = x + LowestBit(fresh);
          v[j] = uint16_t(v[j] | bit | (MQDecodeEven(sgn, signState) << 15));
        }
      }
    }

    if (end == size) {
      ++visits[k];
    } else {
      partialBand = k;
      partialEnd = end;
    }
    if (last) break;
    --r;
  }

  // Bits not decoded are set to the middle of their range; signs are restored.
  for (int32_t k = 0; k < kTileBands; ++k) {
    uint16_t* v = values + g.start[k];
    const uint8_t* f = flags + g.start[k];
    const int32_t c = int32_t(planes[k]) - 1 - int32_t(visits[k]);
    const size_t split = k == partialBand ? partialEnd : 0;
    for (int32_t part = 0; part < 2; ++part) {
      const size_t from = part == 0 ? 0 : split;
      const size_t to = part == 0 ? split : g.size[k];
      const int32_t left = part == 0 ? c - 1 : c;  // the stop entry's visit
      const uint32_t fill = left >= 1 ? (1u << left) - 1u : 0u;
      // Written without branches so that it vectorises.
      for (size_t j = from; j < to; ++j) {
        const uint16_t x = v[j];
        const uint16_t magnitude = uint16_t((x & 0x7FFFu) | (fill & (0u - uint32_t(f[j] != 0))));
        const uint16_t negative = uint16_t(0u - uint32_t(x >> 15));
        v[j] = uint16_t((magnitude ^ negative) - negative);
      }
    }
  }

  if (!s.lifting.InverseTo(work, int32_t(cols), int32_t(rows), kTileLevels, int32_t(keepLevels))) return false;
  if (!inPlace) std::memcpy(output, work, g.total * sizeof(int16_t));
  return true;
}

}  // namespace korvanta
