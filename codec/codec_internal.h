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

// Nominal tile size and remainders along one axis of length n (tiled length t).
struct AxisTiling {
  uint32_t tile = 0;
  uint32_t count = 0;
  uint32_t extra = 0;
};

// Halves n five times, rounding up each time.
inline uint32_t HalveFive(uint32_t n) {
  for (int i = 0; i < 5; ++i) n = (n + 1) / 2;
  return n;
}

}  // namespace korvanta

#endif
