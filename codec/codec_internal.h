// Per-worker storage and per-job results of the tile loops.
#ifndef KORVANTA_CODEC_CODEC_INTERNAL_H
#define KORVANTA_CODEC_CODEC_INTERNAL_H

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/wavelet_codec.h"
#include "coding/tile_coder.h"

namespace korvanta {

struct CWaveletCodec::Worker {
  std::unique_ptr<CTileEncoder> encoder;
  std::unique_ptr<CTileDecoder> decoder;
  std::vector<uint8_t> pixels;   // one tile of bytes, up to three per sample
  std::vector<int16_t> planes;   // three planes of the largest tile
  std::vector<uint8_t> block;    // one coded block of the largest tile
};

struct CWaveletCodec::TileJob {
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t components = 0;
  uint32_t length[3] = {0, 0, 0};
  uint32_t llWidth = 0;
  uint32_t llHeight = 0;
  TileEncodeReport report[3];
  std::vector<uint8_t> data;     // the job's coded blocks, one after the other
};

// Largest source the memory form takes: height x width x bands below 2^31 bytes.
constexpr uint64_t kMaxMemoryImageBytes = (uint64_t(1) << 31) - 1;

// Nominal tile size and remainders along one axis of length n (tiled length t).
struct AxisTiling {
  uint32_t tile = 0;
  uint32_t count = 0;
  uint32_t extra = 0;
};

// Nominal tile width of a file run. Rows of fewer bytes than pixels (1, 2 and 4 bits per pixel) are
// tiled by their stride, so that every byte of the row still lands in a tile.
inline uint32_t FileTileWidth(uint32_t width, uint32_t rowStride, bool colour) {
  uint32_t w = width < 256 ? width : 256;
  if (!colour && rowStride < w) w = rowStride;
  return w;
}

// Halves n five times, rounding up each time.
inline uint32_t HalveFive(uint32_t n) {
  for (int i = 0; i < 5; ++i) n = (n + 1) / 2;
  return n;
}

}  // namespace korvanta

#endif
