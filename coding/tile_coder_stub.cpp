// Placeholder until the tile coder lands.
#include "coding/tile_coder.h"
#include "coding/lifting53.h"

namespace korvanta {

// Both constructors leave impl_ null, so the destructors have nothing to release.
struct CTileEncoder::Impl {};
struct CTileDecoder::Impl {};
CTileEncoder::CTileEncoder() : impl_(nullptr) {}
CTileEncoder::~CTileEncoder() {}
// The cast makes the product size_t arithmetic; a 100 x 100 plane gives 40064.
size_t CTileEncoder::MaxBlockLength(uint32_t rows, uint32_t cols) { return size_t(rows) * cols * 4 + 64; }
// Returns before touching any argument, so samples, output and outLength stay as they were.
bool CTileEncoder::EncodeTile(int16_t*, uint32_t, uint32_t, uint8_t*, size_t, uint32_t*, float, uint8_t, uint32_t*,
                              uint32_t*, TileEncodeReport*) {
  return false;
}
CTileDecoder::CTileDecoder() : impl_(nullptr) {}
CTileDecoder::~CTileDecoder() {}
bool CTileDecoder::DecodeTile(const uint8_t*, size_t, int16_t*, uint32_t, uint32_t) { return false; }

}  // namespace korvanta
