#include "codec/wavelet_codec.h"

#include <cerrno>
#include <new>

#include "codec/atomic_file.h"
#include "codec/codec_internal.h"
#include "codec/tile_grid.h"
#include "codec/tile_pool.h"
#include "coding/tile_coder.h"
#include "korvanta/version.h"

namespace korvanta {

bool IsLossy(float value, uint8_t valueMode) {
  if (valueMode == 0) return !(value == 1.0f);
  return !(value == 10.0f);
}

CWaveletCodec::CWaveletCodec() = default;

CWaveletCodec::~CWaveletCodec() {
  CloseFiles();
  FreeBuffers();
}

void CWaveletCodec::SetOptions(const KorvantaOptions* options) {
  options_ = KorvantaOptions{};
  options_.threads = 1;
  if (options) options_ = *options;
}

void CWaveletCodec::FreeBuffers() {
  params.reset();
  tileBuffer.reset();
  tiles.reset();
  headerBlock.reset();
  fileHeader.reset();
  jobs_.clear();
  jobs_.shrink_to_fit();
  workers_.clear();
  pool_.reset();
}

void CWaveletCodec::CloseFiles() {
  if (sourceFile) {
    std::fclose(sourceFile);
    sourceFile = nullptr;
  }
  // The target is the temporary of output_; it is closed (and removed unless committed) with it.
  targetFile = nullptr;
  output_.reset();
}

bool CWaveletCodec::PrepareWorkers(uint32_t maxRows, uint32_t maxCols, bool encoding) {
  pool_.reset(new TilePool(options_.threads ? options_.threads : 1));
  const uint32_t n = pool_->workers();
  const size_t samples = size_t(maxRows) * maxCols;
  workers_.clear();
  for (uint32_t i = 0; i < n; ++i) {
    std::unique_ptr<Worker> w(new Worker);
    w->pixels.resize(samples * 3);
    w->planes.resize(samples * 3);
    if (encoding) w->encoder.reset(new CTileEncoder);
    if (!encoding || plan_) w->decoder.reset(new CTileDecoder);  // rate control decodes what it codes
    workers_.push_back(std::move(w));
  }
  return true;
}

// Puts a successful run's output in place; tells the caller when the target was at fault.
bool CWaveletCodec::FinishOutput(bool ok) {
  if (!output_) ok = false;
  if (!ok && output_) output_->NoteWriteFailure(errno);
  if (ok) ok = output_->Commit();
  if (options_.targetError) *options_.targetError = ok || !output_ ? 0 : output_->error();
  return ok;
}

int32_t CWaveletCodec::CompressFile(const char* sourcePath, const char* targetPath, float value, uint8_t valueMode,
                                    int32_t kind) {
  bool ok = false;
  try {
    ok = SetupFileCompression(sourcePath, targetPath, value, valueMode, kind) && EncodeFile();
  } catch (...) {
    ok = false;
  }
  ok = FinishOutput(ok);
  CloseFiles();
  FreeBuffers();
  return ok ? 1 : 0;
}

int32_t CWaveletCodec::DecompressFile(const char* sourcePath, const char* targetPath) {
  bool ok = false;
  try {
    ok = ReadFileHeader(sourcePath, targetPath) && DecodeFile();
  } catch (...) {
    ok = false;
  }
  ok = FinishOutput(ok);
  CloseFiles();
  FreeBuffers();
  return ok ? 1 : 0;
}

uint8_t CWaveletCodec::CompressMemory(const uint8_t* src, int32_t height, int32_t width, int32_t bitsPerPixel,
                                      int32_t bands, uint8_t* dest, uint32_t destCapacity, uint32_t* length,
                                      float value, uint8_t valueMode) {
  bool ok = false;
  if (src && dest && length && height > 0 && width > 0) {
    try {
      ok = SetupMemoryCompression(uint32_t(height), uint32_t(width), uint32_t(bitsPerPixel), uint32_t(bands), value,
                                  valueMode) &&
           EncodeMemory(src, dest, destCapacity, length);
    } catch (...) {
      ok = false;
    }
  }
  FreeBuffers();
  return ok ? 1 : 0;
}

int32_t CWaveletCodec::DecompressMemory(const uint8_t* src, uint32_t srcLength, uint8_t* dest,
                                        uint32_t destCapacity) {
  bool ok = false;
  if (src && dest) {
    try {
      ok = ReadMemoryHeader(src, srcLength) && DecodeMemory(src, srcLength, dest, destCapacity);
    } catch (...) {
      ok = false;
    }
  }
  FreeBuffers();
  return ok ? 1 : 0;
}

}  // namespace korvanta

using korvanta::CWaveletCodec;

namespace {

// Runs one operation on a fresh codec object.
template <typename Fn>
auto WithCodec(const KorvantaOptions* options, Fn fn) -> decltype(fn(std::declval<CWaveletCodec&>())) {
  CWaveletCodec* codec = new (std::nothrow) CWaveletCodec;
  if (!codec) return 0;
  codec->SetOptions(options);
  decltype(fn(*codec)) result = 0;
  try {
    result = fn(*codec);
  } catch (...) {  // no exception crosses the C interface
    result = 0;
  }
  delete codec;
  return result;
}

}  // namespace

extern "C" {

int32_t KorvantaCompressImageFileEx(const char* pFile1, const char* pFile2, float fTime, uint8_t bFlag, int32_t kind,
                                    const KorvantaOptions* options, KorvantaCompressStats* stats) {
  return WithCodec(options, [&](CWaveletCodec& c) {
    int32_t r = c.CompressFile(pFile1, pFile2, fTime, bFlag, kind);
    if (r && stats) *stats = c.stats();
    return r;
  });
}

int32_t KorvantaDecompressImageFileEx(const char* pFile1, const char* pFile2, const KorvantaOptions* options) {
  return WithCodec(options, [&](CWaveletCodec& c) { return c.DecompressFile(pFile1, pFile2); });
}

uint8_t KorvantaCompressImageMemoryEx(const uint8_t* pSrcMem, int32_t iHeight, int32_t iWidth, int32_t iBitplanes,
                                      int32_t iBands, uint8_t* pDesMem, uint32_t desCapacity, uint32_t* pLength,
                                      float fQuality, uint8_t bFlag, const KorvantaOptions* options,
                                      KorvantaCompressStats* stats) {
  return WithCodec(options, [&](CWaveletCodec& c) {
    uint8_t r = c.CompressMemory(pSrcMem, iHeight, iWidth, iBitplanes, iBands, pDesMem, desCapacity, pLength, fQuality,
                                 bFlag);
    if (r && stats) *stats = c.stats();
    return r;
  });
}

int32_t KorvantaDecompressImageMemoryEx(const uint8_t* pSrcMem, uint32_t srcLength, uint8_t* pDesMem,
                                        uint32_t desCapacity, const KorvantaOptions* options) {
  return WithCodec(options,
                   [&](CWaveletCodec& c) { return c.DecompressMemory(pSrcMem, srcLength, pDesMem, desCapacity); });
}

int32_t CompressImageFile(const char* pFile1, const char* pFile2, float fTime, uint8_t bFlag, int32_t kind) {
  return KorvantaCompressImageFileEx(pFile1, pFile2, fTime, bFlag, kind, nullptr, nullptr);
}

int32_t DecompressImageFile(const char* pFile1, const char* pFile2) {
  return KorvantaDecompressImageFileEx(pFile1, pFile2, nullptr);
}

uint8_t CompressImageMemory(const uint8_t* pSrcMem, int32_t iHeight, int32_t iWidth, int32_t iBitplanes,
                            int32_t iBands, uint8_t* pDesMem, uint32_t desCapacity, uint32_t* pLength,
                            float fQuality, uint8_t bFlag) {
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
