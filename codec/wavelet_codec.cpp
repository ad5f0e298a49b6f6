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

bool IsLossy(float value, uint8_t valueMode) {
  if (valueMode == 0) return !(value == 1.0f);
  return !(value == 10.0f);
}

float CodingTarget::ComponentValue(uint32_t component) const {
  if (!lossy()) return value;
  return valueMode == 0 ? ScaleRatio(value, int(component)) : ScaleQuality(value, int(component));
}

WorkerSet::WorkerSet(const TileGrid& grid, uint32_t threads, bool encoders, bool decoders)
    : pool(new TilePool(threads ? threads : 1)) {
  // The last tile takes both remainders: the largest.
  const size_t samples =
      grid.Empty() ? 0 : size_t(grid.RowHeight(grid.tilesDown() - 1)) * grid.ColumnWidth(grid.tilesAcross() - 1);
  for (uint32_t i = 0; i < pool->workers(); ++i) {
    std::unique_ptr<Worker> w(new Worker);
    w->pixels.resize(samples * 3);
    w->planes.resize(samples * 3);
    if (encoders) w->encoder.reset(new CTileEncoder);
    if (decoders) w->decoder.reset(new CTileDecoder);
    workers.push_back(std::move(w));
  }
}

bool RunTileRows(TilePool& pool, uint32_t count, bool ahead, const TileRowStep& queue, const TileRowStep& finish) {
  PoolDrain drain{&pool};  // an exception leaves jobs queued
  uint32_t open = 0;
  auto post = [&](uint32_t r) {
    if (!queue(r)) return false;
    ++open;
    return true;
  };
  bool ok = count == 0 || post(0);
  for (uint32_t r = 0; ok && r < count; ++r) {
    const bool more = r + 1 < count;
    if (ahead && more && !post(r + 1)) break;
    --open;
    ok = pool.WaitOldest() && finish(r);
    if (ok && !ahead && more) ok = post(r + 1);
  }
  if (open == 0) return ok;
  for (; open > 0; --open) pool.WaitOldest();
  return false;
}

// Puts a successful run's output in place; tells the caller when the target was at fault.
bool FinishOutput(const KorvantaOptions& options, AtomicOutputFile* output, bool ok) {
  if (!output) ok = false;
  if (!ok && output) output->NoteWriteFailure(errno);
  if (ok) ok = output->Commit();
  if (options.targetError) *options.targetError = ok || !output ? 0 : output->error();
  return ok;
}

}  // namespace korvanta

namespace {

using namespace korvanta;

KorvantaOptions ResolveOptions(const KorvantaOptions* options) {
  KorvantaOptions o{};
  o.threads = 1;
  if (options) o = *options;
  return o;
}

// Runs one operation; no exception crosses the C interface.
template <typename Fn>
auto Guarded(Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

int32_t KorvantaCompressImageFileEx(const char* pFile1, const char* pFile2, float fTime, uint8_t bFlag, int32_t kind,
                                    const KorvantaOptions* options, KorvantaCompressStats* stats) {
  return Guarded([&]() -> int32_t {
    return CompressFile(ResolveOptions(options), pFile1, pFile2, kind, CodingTarget{fTime, bFlag}, stats) ? 1 : 0;
  });
}

int32_t KorvantaDecompressImageFileEx(const char* pFile1, const char* pFile2, const KorvantaOptions* options) {
  return Guarded([&]() -> int32_t { return DecompressFile(ResolveOptions(options), pFile1, pFile2) ? 1 : 0; });
}

uint8_t KorvantaCompressImageMemoryEx(const uint8_t* pSrcMem, int32_t iHeight, int32_t iWidth, int32_t iBitplanes,
                                      int32_t iBands, uint8_t* pDesMem, uint32_t desCapacity, uint32_t* pLength,
                                      float fQuality, uint8_t bFlag, const KorvantaOptions* options,
                                      KorvantaCompressStats* stats) {
  return Guarded([&]() -> uint8_t {
    return CompressMemory(ResolveOptions(options), pSrcMem, iHeight, iWidth, iBitplanes, iBands, pDesMem, desCapacity,
                          pLength, CodingTarget{fQuality, bFlag}, stats)
               ? 1
               : 0;
  });
}

int32_t KorvantaDecompressImageMemoryEx(const uint8_t* pSrcMem, uint32_t srcLength, uint8_t* pDesMem,
                                        uint32_t desCapacity, const KorvantaOptions* options) {
  return Guarded([&]() -> int32_t {
    return DecompressMemory(ResolveOptions(options), pSrcMem, srcLength, pDesMem, desCapacity) ? 1 : 0;
  });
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

int32_t DecompressImageMemory(const uint8_t* pSrcMem, uint32_t srcLength, uint8_t* pDesMem, uint32_t desCapacity,
                              int32_t, int32_t) {
  return KorvantaDecompressImageMemoryEx(pSrcMem, srcLength, pDesMem, desCapacity, nullptr);
}

uint64_t KorvantaMemoryStreamBound(int32_t iHeight, int32_t iWidth, int32_t iBands) {
  if (iHeight <= 0 || iWidth <= 0 || (iBands != 1 && iBands != 3)) return 0;
  const uint32_t h = uint32_t(iHeight), w = uint32_t(iWidth);
  // Images the memory form refuses have no bound.
  if (uint64_t(w) * h * uint32_t(iBands) > korvanta::kMaxMemoryImageBytes) return 0;
  const korvanta::TileGrid grid = korvanta::TileGrid::ForMemory(w, h, iBands == 3);
  // The largest tile is the last one, which takes both remainders.
  const size_t block = korvanta::CTileEncoder::MaxBlockLength(grid.RowHeight(grid.tilesDown() - 1),
                                                              grid.ColumnWidth(grid.tilesAcross() - 1));
  if (block == 0) return 0;
  const uint64_t records = grid.RecordCount();
  const uint64_t perBlock = 2 + uint64_t(block);
  return korvanta::kMemoryHeaderSize + records * (korvanta::kTileInfoSize + perBlock);
}

const char* KorvantaVersion(void) { return KORVANTA_VERSION; }

}  // extern "C"
