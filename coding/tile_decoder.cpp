// Tile decoder: validates a coded tile block, replays the coding and inverts the transform.
#include <cstdint>
#include <cstring>
#include <memory>

#include "coding/coding_kernels.h"
#include "coding/lifting53.h"
#include "coding/tile_block_header.h"
#include "coding/tile_coder.h"
#include "coding/tile_passes.h"
#include "coding/tile_tables.h"

namespace korvanta {

namespace {

// Reads and checks the block header and points fields at the coded fields. False for a block that fails.
bool ReadBlockHeader(const uint8_t* block, size_t blockLength, const TileGeometry& g, PassFields* fields) {
  TileBlockHeader header;
  // The field offsets below come from the header, so they are formed only once Read has accepted
  // the block.
  if (!header.Read(g, block, blockLength)) return false;
  fields->stopEntry = header.entriesLeft;
  fields->stopCoefficient = header.stopCoefficient;
  for (int32_t k = 0; k < kTileBands; ++k) fields->planes[k] = header.planes[k];
  fields->sign = block + header.FieldOffset(g, TileBlockHeader::kSign);
  fields->signLength = header.fieldLength[TileBlockHeader::kSign];
  fields->significance = block + header.FieldOffset(g, TileBlockHeader::kSignificance);
  fields->significanceLength = header.fieldLength[TileBlockHeader::kSignificance];
  fields->raw = block + header.FieldOffset(g, TileBlockHeader::kRaw);
  fields->rawLength = header.fieldLength[TileBlockHeader::kRaw];
  return true;
}

}  // namespace

// Buffers kept between tiles, so their contents are stale at the start of each decode. kernels is
// a reference: the table passed in must outlive the decoder.
struct CTileDecoder::Impl {
  explicit Impl(const CodingKernels& k) : kernels(k), lifting(k) {}
  const CodingKernels& kernels;
  CLifting53 lifting;
  std::unique_ptr<int16_t[]> work;
  std::unique_ptr<uint8_t[]> map;
  size_t workCapacity = 0, mapCapacity = 0;
};

void CTileDecoder::ReadLowestBand(const uint8_t* block, size_t count, int16_t* out) {
  TileBlockHeader::ReadLowestBand(block, count, out);
}

CTileDecoder::CTileDecoder() : CTileDecoder(BestKernels()) {}

// A failed allocation leaves impl_ null instead of throwing, and DecodeTileAt then returns false.
CTileDecoder::CTileDecoder(const CodingKernels& kernels) : impl_(nullptr) {
  try {
    impl_ = new Impl(kernels);
  } catch (const std::exception&) {
    impl_ = nullptr;
  }
}

CTileDecoder::~CTileDecoder() { delete impl_; }

// Gives the offset at which the coded fields begin, or 0 when the geometry is rejected.
size_t CTileDecoder::MinBlockLength(uint32_t rows, uint32_t cols) {
  TileGeometry g;
  if (!g.Compute(rows, cols)) return 0;
  return size_t(TileBlockHeader::FieldsOffset(g));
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
  // Both ranges are half-open, so touching is not overlap: a 200-byte block at address 1000 with
  // output at 1200 still decodes in place.
  const bool inPlace = outTo <= blockFrom || blockTo <= outFrom;
  if (inPlace && keepLevels == uint32_t(kTileLevels)) {
    CTileDecoder::ReadLowestBand(block, g.ll, output);  // nothing to decode
    return true;
  }
  const size_t n = g.detail;
  // work is needed only for overlapping buffers. The map has a margin at both ends, because a
  // context looks at neighbours that may lie before the first band.
  if ((!inPlace && !Reserve(s.work, s.workCapacity, g.total)) || !Reserve(s.map, s.mapCapacity, n + 2 * g.margin))
    return false;

  int16_t* const work = inPlace ? output : s.work.get();
  // Detail coefficients start at 0, so those the coding stopped short of add nothing to the
  // inverse transform.
  std::memset(work + g.ll, 0, n * sizeof(int16_t));
  CTileDecoder::ReadLowestBand(block, g.ll, work);
  uint16_t* const values = reinterpret_cast<uint16_t*>(work + g.ll);
  // Flags left from the last tile would give other contexts than the encoder had, which also
  // starts from a cleared map.
  std::memset(s.map.get(), 0, n + 2 * g.margin);
  uint8_t* const flags = s.map.get() + g.margin;
  s.kernels.decodeDetails(g, fields, values, flags);

  // By now an in-place decode has overwritten output, so a false from here does not leave it as it
  // was.
  if (!s.lifting.InverseTo(work, int32_t(cols), int32_t(rows), kTileLevels, int32_t(keepLevels))) return false;
  if (!inPlace) std::memcpy(output, work, g.total * sizeof(int16_t));
  return true;
}

}  // namespace korvanta
