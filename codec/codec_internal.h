// The tile loops shared by the drivers: per-worker storage, per-job results, the tile-row coders and
// the two-slot tile-row pipeline.
#ifndef KORVANTA_CODEC_CODEC_INTERNAL_H
#define KORVANTA_CODEC_CODEC_INTERNAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "codec/compressed_format.h"
#include "codec/large_buffer.h"
#include "codec/rate_allocation.h"
#include "codec/tile_grid.h"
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

struct Worker {
  std::unique_ptr<CTileEncoder> encoder;
  std::unique_ptr<CTileDecoder> decoder;
  WorkBuffer<uint8_t> pixels;   // one tile of bytes, up to three per sample
  WorkBuffer<int16_t> planes;   // three planes of the largest tile
  WorkBuffer<int16_t> decoded;  // rate control: the planes as a decoder gets them back
  WorkBuffer<uint8_t> rebuilt;  // and their pixels
};

// A pool and its workers, each with buffers for the largest tile of grid.
// The row band a tile row uses when a run holds bands of them: two alternate, one serves every row.
inline uint32_t BandOfRow(uint32_t tileRow, uint32_t bands) { return bands == 2 ? tileRow & 1 : 0; }

struct WorkerSet {
  WorkerSet(const TileGrid& grid, uint32_t threads, bool encoders, bool decoders);
  std::unique_ptr<TilePool> pool;
  std::vector<std::unique_ptr<Worker>> workers;
};

struct TileJob {
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t components = 0;
  uint32_t length[3] = {0, 0, 0};
  uint32_t llWidth = 0;
  uint32_t llHeight = 0;
  TileEncodeReport report[3];
  std::vector<uint8_t> data;  // the job's coded blocks, one after the other
  uint64_t error = 0;         // rate control: squared error of the decoded tile
};

// Rate control: the curves of the measuring pass, then the budgets of a coding pass.
struct RatePlan {
  bool measuring = true;
  std::vector<PlaneCurve> curves;  // one per tile plane, in record order
  std::vector<int64_t> budgets;
  std::vector<uint64_t> lengths;   // per plane: the most its block can take with its budget
  std::vector<int64_t> coded;      // per plane: its block's length once coded in this pass, else -1
  std::vector<int32_t> entries;    // per plane: the schedule entry its coding stops within
  std::vector<double> nextSlopes;  // per plane: what its next bytes would save, per byte
  std::vector<double> lastSlopes;  // per plane: what its last bytes saved, per byte
  uint64_t error = 0;              // squared error of the last coding pass
  bool exactError = true;          // coding passes sum the error (a PSNR target, or one to report)
  // The measuring pass stops a plane's curve well below the slope the target needs, estimated from
  // the tile rows before; planes whose bound a plan reaches are measured again with lower bounds.
  bool remeasure = false;                    // some tile rows are to be measured again
  uint64_t payload = 0;                      // target bytes of the coded blocks, or
  double goalError = 0;                      // target squared error of the image
  std::vector<MeasureStop> rowStops;         // per tile row: where its curves stop (zeros: complete curves)
  std::vector<bool> kept;                    // per tile plane: curve kept when measuring again
  std::unique_ptr<RateAllocator> allocator;  // of all the curves, as the last measuring left them
  uint32_t planesPerRow = 1;                 // tile planes of one tile row, in record order

  // Measuring again, the count planes from first keep their curves.
  bool Kept(uint32_t first, uint32_t count) const {
    for (uint32_t i = first; i < first + count; ++i)
      if (i >= kept.size() || !kept[i]) return false;
    return true;
  }
};

// Rate control for a size, before tile row tileRow is coded: what the blocks of the rows before the
// one still coding left unused of their planned lengths goes to the planes of the rows to come.
void SpendSavedBytes(RatePlan* plan, uint32_t tileRow);

// Waits, when it goes out of scope, for the jobs still queued on a pool: they use buffers of the scope.
struct PoolDrain {
  TilePool* pool;
  ~PoolDrain() {
    if (pool != nullptr) pool->Drain();
  }
};

// Runs tile rows 0..count-1 with two in flight: queue(r) posts the jobs of row r, finish(r) takes
// their results once they are done. With ahead (two sets of row buffers), row r + 1 is queued before
// row r is waited for; otherwise once row r is finished. On a failure the rows already queued are
// waited for and the run fails.
using TileRowStep = std::function<bool(uint32_t)>;
bool RunTileRows(TilePool& pool, uint32_t count, bool ahead, const TileRowStep& queue, const TileRowStep& finish);

// Codes the tile rows of a grid: every tile plane toward target, or with a rate plan, the plan's
// budgets (a measuring plan gathers curves instead).
class TileRowEncoder {
 public:
  TileRowEncoder(const TileGrid& grid, const CodingTarget& target, RatePlan* plan, uint32_t threads);

  TilePool& pool() { return *set_.pool; }
  // Queues the tiles of tile row tileRow, whose source rows start at rows (stride bytes apart); the
  // source rows stay in place until pool().WaitOldest() has returned for it.
  bool Queue(uint32_t tileRow, const uint8_t* rows, uint32_t stride);
  // The results of a waited-for tile row: one job per tile column.
  const TileJob* Results(uint32_t tileRow) const { return jobs_.data() + size_t(tileRow & 1) * grid_.tilesAcross(); }

 private:
  bool CodeTile(uint32_t tileRow, uint32_t column, const uint8_t* rows, uint32_t stride, Worker& worker,
                TileJob& j) const;
  bool RatePlane(Worker& worker, TileJob& j, int16_t* plane, uint32_t index, uint32_t component) const;
  bool TileError(Worker& worker, TileJob& j, uint32_t column) const;

  TileGrid grid_;
  CodingTarget target_;
  RatePlan* plan_;
  WorkerSet set_;
  std::vector<TileJob> jobs_;  // two slots: a tile row is coded while the one before it is written
};

// Decodes the tile rows of a grid and places their pixels.
class TileRowDecoder {
 public:
  TileRowDecoder(const TileGrid& grid, uint32_t threads);

  TilePool& pool() { return *set_.pool; }
  // Queues the first `columns` tiles of tile row tileRow: blocks[i] holds component i % components of
  // tile i / components, lengths[i] its length. The pixels go to dest (the row's top left), whose rows are
  // destRowLength bytes apart. Blocks and dest stay in place until pool().WaitOldest() has returned.
  bool Queue(uint32_t tileRow, uint32_t columns, const uint8_t* const* blocks, const uint32_t* lengths, uint8_t* dest,
             uint64_t destRowLength);

 private:
  TileGrid grid_;
  WorkerSet set_;
};

class AtomicOutputFile;

// Largest source the memory form takes: height x width x bands below 2^31 bytes.
constexpr uint64_t kMaxMemoryImageBytes = (uint64_t(1) << 31) - 1;

// Puts a successful file run's output in place; sets options.targetError when the target was at fault.
bool FinishOutput(const RunOptions& options, AtomicOutputFile* output, bool ok);

// The status of a run: its first failure's.
class RunStatus {
 public:
  // Records status unless a failure is recorded already; false, for `return Fail(...)`.
  bool Fail(KorvantaStatus status) {
    if (status_ == KORVANTA_STATUS_OK) status_ = status;
    return false;
  }
  KorvantaStatus status() const { return status_; }

 private:
  KorvantaStatus status_ = KORVANTA_STATUS_OK;
};

// Adds a block's report to the run's counts.
void CountBlock(KorvantaCompressStats& stats, const TileEncodeReport& report);

// The directory record of one coded block.
TileInfo BlockRecord(const TileGrid& grid, uint8_t bitsPerPixel, uint32_t index, uint32_t tileRow, uint32_t column,
                     uint32_t offset, uint32_t codedLength);

// One compression of an image file into a compressed file (a rate-controlled run makes several passes).
// Its status tells why a step failed.
class FileCompressor : public RunStatus {
 public:
  FileCompressor(const RunOptions& options, ImageFileSession& session);
  ~FileCompressor();
  FileCompressor(const FileCompressor&) = delete;
  FileCompressor& operator=(const FileCompressor&) = delete;

  // Opens and checks the source and creates the target; false when either cannot be used.
  bool Open(const char* sourcePath, const char* targetPath, int32_t kind);
  // After a failed Open: the source opened but its image cannot be coded.
  bool sourceRefused() const { return source_ != nullptr && output_ == nullptr; }
  // Codes every tile toward target (with a plan, the plan's budgets) and writes the file; with
  // encoder, through it (a rate-controlled run keeps one for all its passes).
  bool Encode(const CodingTarget& target, RatePlan* plan, KorvantaCompressStats* stats,
              TileRowEncoder* encoder = nullptr);
  // Puts a successful run's output in place; sets the options' target error.
  bool Finish(bool ok);

  // Rate control: the source's rows, read afresh from the top for every pass, and a fresh target.
  bool ReadRows(uint32_t tileRow, uint8_t* strip);
  // The row band tile row tileRow is read into: two kept for the run when both fit the band limit
  // (the next is then read while one is coded), otherwise one. Null when there is no memory for it.
  uint8_t* Strip(uint32_t tileRow);
  bool TwoStrips() const { return bandBuffers_ == 2; }
  bool ReopenSource();
  bool RestartOutput();

  const TileGrid& grid() const { return grid_; }
  const ImageInfo& image() const { return image_; }
  // Bytes of a row band (the rows of the last, tallest tile row).
  uint64_t BandBytes() const { return uint64_t(image_.rowStride) * (grid_.tileHeight() + grid_.extraRows()); }
  // Bytes of the file besides the coded blocks.
  uint64_t FixedBytes() const;

 private:
  struct Thumbnail;
  bool HasThumbnail() const;
  uint32_t ThumbWidth() const;
  uint32_t ThumbHeight() const;
  bool WriteRow(uint32_t tileRow, const TileJob* jobs, RatePlan* plan, Thumbnail* thumbnail, uint64_t* offset,
                KorvantaCompressStats* stats);
  bool WriteTrailer(const CodingTarget& target, bool rateControlled, uint64_t codedBytes, const Thumbnail& thumbnail,
                    KorvantaCompressStats* stats);

  const RunOptions& options_;
  ImageFileSession& session_;
  std::string sourcePath_, targetPath_;
  FILE* source_ = nullptr;
  std::unique_ptr<AtomicOutputFile> output_;
  int32_t requestedKind_ = 0;
  int32_t kind_ = 0;  // GeoTIFF once the source turns out to be one
  ImageInfo image_;
  std::unique_ptr<uint8_t[]> headerBlock_;
  TileGrid grid_;
  uint32_t bandBuffers_ = 2;  // row bands held at once (1 or 2)
  LargeBuffer strips_;        // the row bands one after the other, once a pass asks for one
  std::vector<TileInfo> records_;
};

// One compression of a raster in memory into a memory stream. Its status tells why a step failed.
class MemoryCompressor : public RunStatus {
 public:
  MemoryCompressor(const RunOptions& options, const uint8_t* src, uint8_t* dest, uint32_t destCapacity);

  // Checks the raster's shape; false for one the memory form does not take.
  bool Open(uint32_t height, uint32_t width, uint32_t bitsPerPixel, uint32_t bands);
  bool Encode(const CodingTarget& target, RatePlan* plan, uint32_t* length, KorvantaCompressStats* stats,
              TileRowEncoder* encoder = nullptr);

  const TileGrid& grid() const { return grid_; }
  uint32_t rowLength() const { return rowLength_; }
  const uint8_t* Rows(uint32_t tileRow) const { return src_ + uint64_t(tileRow) * grid_.tileHeight() * rowLength_; }
  // Bytes of the stream besides the coded blocks.
  uint64_t FixedBytes() const;

 private:
  bool WriteRow(uint32_t tileRow, const TileJob* jobs, uint64_t dataStart, RatePlan* plan, uint64_t* offset,
                KorvantaCompressStats* stats);

  const RunOptions& options_;
  const uint8_t* src_;
  uint8_t* dest_;
  uint32_t destCapacity_;
  TileGrid grid_;
  uint32_t rowLength_ = 0;
  std::vector<TileInfo> records_;
};

}  // namespace korvanta

#endif
