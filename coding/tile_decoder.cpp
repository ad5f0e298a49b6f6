// Tile decoder: validates a coded tile block, replays the coding and inverts the transform.
#include <cstdint>
#include <cstring>
#include <memory>

#include "coding/coding_kernels.h"
#include "coding/lifting53.h"
#include "coding/tile_coder.h"
#include "coding/tile_passes.h"
#include "coding/tile_tables.h"

namespace korvanta {

namespace {

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The lowest band, stored raw at the start of the block.
// Reads the header after the lowest band: plane counts, stop point and field lengths, each checked
// against the plane and the block. False for a block that fails.
bool ReadBlockHeader(const uint8_t* block, size_t blockLength, const TileGeometry& g, PassFields* fields) {
  const uint64_t headerAt = 2 * uint64_t(g.ll);
  const uint8_t* h = block + headerAt;
  fields->stopEntry = GetU32(h);
  fields->stopCoefficient = int32_t(GetU32(h + 4));
  for (int32_t k = 0; k < kTileBands; ++k) {
    fields->planes[k] = h[8 + k];
    if (fields->planes[k] > 15) return false;
  }
  const uint64_t signLength = GetU32(h + 24);
  const uint64_t significanceLength = GetU32(h + 28);
  const uint64_t rawLength = GetU32(h + 32);
  if (fields->stopEntry > uint32_t(kScheduleLength)) return false;
  if (fields->stopEntry == 0) {
    if (fields->stopCoefficient != -1) return false;
  } else {
    const int32_t k = BandIndex(CodingSchedule[size_t(kScheduleLength - int32_t(fields->stopEntry))]);
    if (fields->stopCoefficient < -1 || int64_t(fields->stopCoefficient) >= int64_t(g.size[k])) return false;
  }
  const uint64_t signAt = headerAt + kTileHeaderSize;
  const uint64_t significanceAt = signAt + signLength;
  const uint64_t rawAt = significanceAt + significanceLength;
  if (rawAt + rawLength > uint64_t(blockLength)) return false;
  fields->sign = block + signAt;
  fields->signLength = size_t(signLength);
  fields->significance = block + significanceAt;
  fields->significanceLength = size_t(significanceLength);
  fields->raw = block + rawAt;
  fields->rawLength = size_t(rawLength);
  return true;
}

}  // namespace

struct CTileDecoder::Impl {
  explicit Impl(const CodingKernels& k) : kernels(k) {}
  const CodingKernels& kernels;
  CLifting53 lifting;
  std::unique_ptr<int16_t[]> work;
  std::unique_ptr<uint8_t[]> map;
  size_t workCapacity = 0, mapCapacity = 0;
};

void CTileDecoder::ReadLowestBand(const uint8_t* block, size_t count, int16_t* out) {
  for (size_t j = 0; j < count; ++j) out[j] = int16_t(uint16_t(block[2 * j] | (block[2 * j + 1] << 8)));
}

CTileDecoder::CTileDecoder() : CTileDecoder(BestKernels()) {}

CTileDecoder::CTileDecoder(const CodingKernels& kernels) : impl_(nullptr) {
  try {
    impl_ = new Impl(kernels);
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

bool CTileDecoder::DecodeTile(const uint8_t* block, size_t blockLength, int16_t* output, uint32_t rows, uint32_t cols) {
  return DecodeTileAt(block, blockLength, output, rows, cols, 0);
}

bool CTileDecoder::DecodeTileAt(const uint8_t* block, size_t blockLength, int16_t* output, uint32_t rows, uint32_t cols,
                                uint32_t keepLevels) {
  if (impl_ == nullptr || block == nullptr || output == nullptr || keepLevels > uint32_t(kTileLevels)) return false;
  Impl& s = *impl_;
  TileGeometry g;
  PassFields fields;
  if (!g.Compute(rows, cols) || blockLength < MinBlockLength(rows, cols)) return false;
  if (!ReadBlockHeader(block, blockLength, g, &fields)) return false;

  // The plane is decoded in output itself unless output overlaps the block, which is read throughout.
  const uintptr_t outFrom = reinterpret_cast<uintptr_t>(output), outTo = outFrom + g.total * sizeof(int16_t);
  const uintptr_t blockFrom = reinterpret_cast<uintptr_t>(block), blockTo = blockFrom + blockLength;
  const bool inPlace = outTo <= blockFrom || blockTo <= outFrom;
  if (inPlace && keepLevels == uint32_t(kTileLevels)) {
    CTileDecoder::ReadLowestBand(block, g.ll, output);  // nothing to decode
    return true;
  }
  const size_t n = g.detail;
  if ((!inPlace && !Reserve(s.work, s.workCapacity, g.total)) || !Reserve(s.map, s.mapCapacity, n + 2 * g.margin))
    return false;

  int16_t* const work = inPlace ? output : s.work.get();
  std::memset(work + g.ll, 0, n * sizeof(int16_t));
  CTileDecoder::ReadLowestBand(block, g.ll, work);
  uint16_t* const values = reinterpret_cast<uint16_t*>(work + g.ll);
  std::memset(s.map.get(), 0, n + 2 * g.margin);
  uint8_t* const flags = s.map.get() + g.margin;
  s.kernels.decodeDetails(g, fields, values, flags);

  if (!s.lifting.InverseTo(work, int32_t(cols), int32_t(rows), kTileLevels, int32_t(keepLevels))) return false;
  if (!inPlace) std::memcpy(output, work, g.total * sizeof(int16_t));
  return true;
}

}  // namespace korvanta
