// Per-worker storage and per-job results of the tile loops.
#ifndef KORVANTA_CODEC_CODEC_INTERNAL_H
#define KORVANTA_CODEC_CODEC_INTERNAL_H

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "codec/tile_grid.h"
#include "codec/rate_allocation.h"
#include "codec/tile_pool.h"
#include "codec/wavelet_codec.h"
#include "coding/tile_coder.h"

namespace korvanta {

// Allocator whose resize leaves new elements uninitialised: work buffers are written before they are
// read, and the pages of a buffer sized for the worst case are only touched as far as they are used
// (a grey tile uses a third of the pixel and plane buffers).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using WorkBuffer = std::vector<T, UninitialisedAllocator<T>>;

struct CWaveletCodec::Worker {
  std::unique_ptr<CTileEncoder> encoder;
  std::unique_ptr<CTileDecoder> decoder;
  WorkBuffer<uint8_t> pixels;   // one tile of bytes, up to three per sample
  WorkBuffer<int16_t> planes;   // three planes of the largest tile
  WorkBuffer<int16_t> decoded;  // rate control: the planes as a decoder gets them back
  WorkBuffer<uint8_t> rebuilt;  // and their pixels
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
  uint64_t error = 0;            // rate control: squared error of the decoded tile
};

// Rate control: the curves of the measuring pass, then the budgets of a coding pass.
struct CWaveletCodec::RatePlan {
  bool measuring = true;
  std::vector<PlaneCurve> curves;  // one per tile plane, in record order
  std::vector<int64_t> budgets;
  uint64_t error = 0;              // squared error of the last coding pass
  // The measuring pass stops a plane's curve well below the slope the target needs, estimated from
  // the tile rows before; the tile rows of planes whose bound a plan reaches are measured again
  // without bounds.
  bool bounded = true;
  bool remeasure = false;          // some tile rows are to be measured again
  uint64_t payload = 0;            // target bytes of the coded blocks, or
  double goalError = 0;            // target squared error of the image
  std::vector<MeasureStop> rowStops;  // per tile row: where its curves stop (zeros: complete curves)
  std::vector<bool> rowKept;          // per tile row: curves kept when measuring again
};

// Waits, when it goes out of scope, for the jobs still queued on a pool: they use buffers of the scope.
struct PoolDrain {
  TilePool* pool;
  ~PoolDrain() {
    if (pool != nullptr) pool->Drain();
  }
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
inline uint32_t HalveFive(uint32_t n) { return HalveLevels(n, kThumbnailLevel); }

}  // namespace korvanta

#endif
