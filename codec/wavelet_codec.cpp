/*
 * Turns the calls of the C interface into runs and holds the pieces that tiled runs share. The
 * plain forms call the Ex forms with null options, the Ex forms convert their options and call the
 * KorvantaCodecOptions forms, and these pass through WithCodecOptions into the C++ runs. The
 * status comes back the same way and shrinks to 1 or 0 in the Ex forms. WorkerSet gives each pool
 * worker its own buffers, RunTileRows keeps tile rows in order across the pool, and FinishOutput
 * commits the output file or records why it failed.
 */
#include "codec/wavelet_codec.h"

#include <cerrno>
#include <new>

#include "codec/atomic_file.h"
#include "codec/codec_internal.h"
#include "codec/colour_transform.h"
#include "codec/tile_grid.h"
#include "codec/tile_pool.h"
#include "coding/tile_coder.h"
#include "korvanta/version.h"

namespace korvanta {

// A NaN compares unequal and so counts as lossy. A valueMode other than 0 is read as a quality.
bool IsLossy(float value, uint8_t valueMode) {
  if (valueMode == 0) return !(value == 1.0f);
  return !(value == 10.0f);
}

float CodingTarget::ComponentValue(uint32_t component) const {
  if (!lossy()) return value;
  return valueMode == 0 ? ScaleRatio(value, int(component)) : ScaleQuality(value, int(component));
}

WorkerSet::WorkerSet(const TileGrid& grid, uint32_t threads, bool encoders, bool decoders)
    : pool(new TilePool(threads)) {
  // The last tile takes both remainders: the largest.
  const size_t samples =
      grid.Empty() ? 0 : size_t(grid.RowHeight(grid.tilesDown() - 1)) * grid.ColumnWidth(grid.tilesAcross() - 1);
  // The count comes from the pool, which may have started fewer threads than asked for; a job's
  // workerIndex is below it and can select the job's Worker.
  for (uint32_t i = 0; i < pool->workers(); ++i) {
    std::unique_ptr<Worker> w(new Worker);
    // Room for three components even when the grid is grey: a 1000 x 1000 memory image ends in a
    // tile of 488 x 488, so each buffer gets 238144 * 3 = 714432 elements.
    w->pixels.resize(samples * 3);
    w->planes.resize(samples * 3);
    if (encoders) w->encoder.reset(new CTileEncoder);
    if (decoders) w->decoder.reset(new CTileDecoder);
    workers.push_back(std::move(w));
  }
}

// queue(r) must post exactly one batch when it succeeds, because WaitOldest is matched to rows by
// order alone; finish(r) runs on the caller's thread once that batch is done. With ahead set,
// three rows go queue 0, queue 1, finish 0, queue 2, finish 1, finish 2. Jobs of row r + 1 can
// then run during finish(r), so the two rows must not share buffers. Without ahead, queue and
// finish alternate.
bool RunTileRows(TilePool& pool, uint32_t count, bool ahead, const TileRowStep& queue, const TileRowStep& finish) {
  PoolDrain drain{&pool};  // an exception leaves jobs queued
  // Batches posted here and not yet waited for: at most two, which is what TilePool::kMaxOpen
  // allows.
  uint32_t open = 0;
  auto post = [&](uint32_t r) {
    if (!queue(r)) return false;
    ++open;
    return true;
  };
  bool ok = count == 0 || post(0);
  for (uint32_t r = 0; ok && r < count; ++r) {
    const bool more = r + 1 < count;
    // A failed queue leaves ok true but row r still open, so the code after the loop waits for
    // that row and returns false.
    if (ahead && more && !post(r + 1)) break;
    --open;
    ok = pool.WaitOldest() && finish(r);
    if (ok && !ahead && more) ok = post(r + 1);
  }
  if (open == 0) return ok;
  // The jobs still open may be using the caller's buffers, so they are waited for before the
  // failure is returned.
  for (; open > 0; --open) pool.WaitOldest();
  return false;
}

// Puts a successful run's output in place; tells the caller when the target was at fault.
bool FinishOutput(const RunOptions& options, AtomicOutputFile* output, bool ok) {
  if (!output) ok = false;
  // errno is taken first, before another call can overwrite it.
  if (!ok && output) output->NoteWriteFailure(errno);
  if (ok) ok = output->Commit();
  // A run that failed without an output object reports 0, as there is no target to blame.
  if (options.targetError) *options.targetError = ok || !output ? 0 : output->error();
  return ok;
}

}  // namespace korvanta

namespace {

using namespace korvanta;

// The size of KorvantaCodecOptions as first published: later layouts only grow.
constexpr uint32_t kCodecOptionsFirstSize = sizeof(KorvantaCodecOptions);

// Resolves the caller's options (null: the defaults) and runs one operation; no exception crosses the
// C interface. The options' target error starts at 0.
template <typename Fn>
KorvantaStatus WithCodecOptions(KorvantaCodecOptions* options, Fn fn) {
  // Null options leave these defaults: one thread, no progress calls and nowhere to store a target
  // error.
  RunOptions run;
  if (options) {
    // Tested before another field is touched, so a struct that is too small is refused with its
    // targetError unchanged.
    if (options->size < kCodecOptionsFirstSize) return KORVANTA_STATUS_INVALID_ARGUMENT;
    run.threads = options->threads;
    run.progress = options->progress;
    run.progressUser = options->progressUser;
    if (options->message) run.messages = MessageSink{options->message, options->messageUser};
    options->targetError = 0;
    run.targetError = &options->targetError;
  }
  try {
    return fn(run);
  } catch (...) {
    // Whatever was thrown is reported with this status, not only a failed allocation.
    return KORVANTA_STATUS_OUT_OF_MEMORY;
  }
}

// An extended form's options in the newer layout.
KorvantaCodecOptions FromExtended(const KorvantaOptions* options) {
  // Zeroing leaves message null, so runs started through the Ex forms deliver no messages.
  KorvantaCodecOptions o{};
  // Must be set, or WithCodecOptions refuses the struct.
  o.size = sizeof o;
  o.threads = 1;
  if (options) {
    o.threads = options->threads;
    o.progress = options->progress;
    o.progressUser = options->progressUser;
  }
  return o;
}

// The file forms hand the target's error to an extended form's caller.
void PassTargetError(const KorvantaOptions* options, const KorvantaCodecOptions& o) {
  if (options && options->targetError) *options->targetError = o.targetError;
}

}  // namespace

extern "C" {

KorvantaStatus KorvantaCompressFile(const char* source, const char* target, float value, uint8_t valueMode,
                                    int32_t kind, KorvantaCodecOptions* options, KorvantaCompressStats* stats) {
  return WithCodecOptions(options, [&](const RunOptions& run) {
    return CompressFile(run, source, target, kind, CodingTarget{value, valueMode}, stats);
  });
}

KorvantaStatus KorvantaDecompressFile(const char* source, const char* target, KorvantaCodecOptions* options) {
  return WithCodecOptions(options, [&](const RunOptions& run) { return DecompressFile(run, source, target); });
}

KorvantaStatus KorvantaCompressMemory(const uint8_t* source, int32_t height, int32_t width, int32_t bitsPerPixel,
                                      int32_t bands, uint8_t* dest, uint32_t destCapacity, uint32_t* length,
                                      float value, uint8_t valueMode, KorvantaCodecOptions* options,
                                      KorvantaCompressStats* stats) {
  return WithCodecOptions(options, [&](const RunOptions& run) {
    return CompressMemory(run, source, height, width, bitsPerPixel, bands, dest, destCapacity, length,
                          CodingTarget{value, valueMode}, stats);
  });
}

KorvantaStatus KorvantaDecompressMemory(const uint8_t* source, uint32_t sourceLength, uint8_t* dest,
                                        uint32_t destCapacity, KorvantaCodecOptions* options) {
  return WithCodecOptions(
      options, [&](const RunOptions& run) { return DecompressMemory(run, source, sourceLength, dest, destCapacity); });
}

int32_t KorvantaCompressImageFileEx(const char* pFile1, const char* pFile2, float fTime, uint8_t bFlag, int32_t kind,
                                    const KorvantaOptions* options, KorvantaCompressStats* stats) {
  KorvantaCodecOptions o = FromExtended(options);
  const KorvantaStatus status = KorvantaCompressFile(pFile1, pFile2, fTime, bFlag, kind, &o, stats);
  // Copied after success too, so that the caller reads 0 and not a value from an earlier call.
  PassTargetError(options, o);
  return status == KORVANTA_STATUS_OK ? 1 : 0;
}

int32_t KorvantaDecompressImageFileEx(const char* pFile1, const char* pFile2, const KorvantaOptions* options) {
  KorvantaCodecOptions o = FromExtended(options);
  const KorvantaStatus status = KorvantaDecompressFile(pFile1, pFile2, &o);
  PassTargetError(options, o);
  return status == KORVANTA_STATUS_OK ? 1 : 0;
}

uint8_t KorvantaCompressImageMemoryEx(const uint8_t* pSrcMem, int32_t iHeight, int32_t iWidth, int32_t iBitplanes,
                                      int32_t iBands, uint8_t* pDesMem, uint32_t desCapacity, uint32_t* pLength,
                                      float fQuality, uint8_t bFlag, const KorvantaOptions* options,
                                      KorvantaCompressStats* stats) {
  // The memory forms have no target file and leave the caller's targetError as it is.
  KorvantaCodecOptions o = FromExtended(options);
  return KorvantaCompressMemory(pSrcMem, iHeight, iWidth, iBitplanes, iBands, pDesMem, desCapacity, pLength, fQuality,
                                bFlag, &o, stats) == KORVANTA_STATUS_OK
             ? 1
             : 0;
}

int32_t KorvantaDecompressImageMemoryEx(const uint8_t* pSrcMem, uint32_t srcLength, uint8_t* pDesMem,
                                        uint32_t desCapacity, const KorvantaOptions* options) {
  KorvantaCodecOptions o = FromExtended(options);
  return KorvantaDecompressMemory(pSrcMem, srcLength, pDesMem, desCapacity, &o) == KORVANTA_STATUS_OK ? 1 : 0;
}

int32_t CompressImageFile(const char* pFile1, const char* pFile2, float fTime, uint8_t bFlag, int32_t kind) {
  return KorvantaCompressImageFileEx(pFile1, pFile2, fTime, bFlag, kind, nullptr, nullptr);
}

int32_t DecompressImageFile(const char* pFile1, const char* pFile2) {
  return KorvantaDecompressImageFileEx(pFile1, pFile2, nullptr);
}

uint8_t CompressImageMemory(const uint8_t* pSrcMem, int32_t iHeight, int32_t iWidth, int32_t iBitplanes, int32_t iBands,
                            uint8_t* pDesMem, uint32_t desCapacity, uint32_t* pLength, float fQuality, uint8_t bFlag) {
  return KorvantaCompressImageMemoryEx(pSrcMem, iHeight, iWidth, iBitplanes, iBands, pDesMem, desCapacity, pLength,
                                       fQuality, bFlag, nullptr, nullptr);
}

// The last two arguments are ignored; desCapacity alone tells the run how much pDesMem can hold.
int32_t DecompressImageMemory(const uint8_t* pSrcMem, uint32_t srcLength, uint8_t* pDesMem, uint32_t desCapacity,
                              int32_t, int32_t) {
  return KorvantaDecompressImageMemoryEx(pSrcMem, srcLength, pDesMem, desCapacity, nullptr);
}

// Gives a stream size that a memory compression can be given room for, or 0 when there is none to
// give. It charges each record for the largest tile's block, so an image with smaller tiles gets a
// generous figure.
uint64_t KorvantaMemoryStreamBound(int32_t iHeight, int32_t iWidth, int32_t iBands) {
  if (iHeight <= 0 || iWidth <= 0 || (iBands != 1 && iBands != 3)) return 0;
  // Both are below 2^31, so the 64-bit product with at most 3 bands stays under 3 * 2^62 and
  // cannot overflow.
  const uint32_t h = uint32_t(iHeight), w = uint32_t(iWidth);
  // Images the memory form refuses have no bound.
  if (uint64_t(w) * h * uint32_t(iBands) > korvanta::kMaxMemoryImageBytes) return 0;
  // The grid takes width first, while the C interface takes height first. A 512 x 512 colour image
  // gives 2 x 2 tiles of 3 components, so 12 records.
  const korvanta::TileGrid grid = korvanta::TileGrid::ForMemory(w, h, iBands == 3);
  // The largest tile is the last one, which takes both remainders.
  const size_t block = korvanta::CTileEncoder::MaxBlockLength(grid.RowHeight(grid.tilesDown() - 1),
                                                              grid.ColumnWidth(grid.tilesAcross() - 1));
  if (block == 0) return 0;
  const uint64_t records = grid.RecordCount();
  // The 2 bytes are the marker that precedes each block in a memory stream.
  const uint64_t perBlock = 2 + uint64_t(block);
  return korvanta::kMemoryHeaderSize + records * (korvanta::kTileInfoSize + perBlock);
}

const char* KorvantaVersion(void) { return KORVANTA_VERSION; }

}  // extern "C"
