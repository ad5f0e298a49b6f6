// The codec object: one per compression or decompression run.
#ifndef KORVANTA_CODEC_WAVELET_CODEC_H
#define KORVANTA_CODEC_WAVELET_CODEC_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/compressed_format.h"
#include "imagefile/image_file.h"
#include "korvanta/korvanta.h"
#include "korvanta/status.h"

namespace korvanta {

struct CodecParams {
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bands = 0;
  uint64_t imageSize = 0;
  float value = 0.0f;
  uint8_t bitsPerPixel = 0;
  uint32_t tilesDown = 0;
  uint32_t tilesAcross = 0;
  uint32_t tileCount = 0;
  uint32_t extraColumns = 0;
  uint32_t extraRows = 0;
  uint8_t valueMode = 0;
};

// The lossless rule: ratio exactly 1.0 or quality exactly 10.0, compared as 32-bit floats.
bool IsLossy(float value, uint8_t valueMode);

class CTileEncoder;
class CTileDecoder;
class TilePool;
class AtomicOutputFile;

class CWaveletCodec {
 public:
  CWaveletCodec();
  virtual ~CWaveletCodec();
  CWaveletCodec(const CWaveletCodec&) = delete;
  CWaveletCodec& operator=(const CWaveletCodec&) = delete;

  void SetOptions(const KorvantaOptions* options);
  const KorvantaCompressStats& stats() const { return stats_; }
  ImageFileSession& session() { return session_; }

  int32_t CompressFile(const char* sourcePath, const char* targetPath, float value, uint8_t valueMode, int32_t kind);
  int32_t DecompressFile(const char* sourcePath, const char* targetPath);
  uint8_t CompressMemory(const uint8_t* src, int32_t height, int32_t width, int32_t bitsPerPixel, int32_t bands,
                         uint8_t* dest, uint32_t destCapacity, uint32_t* length, float value, uint8_t valueMode);
  int32_t DecompressMemory(const uint8_t* src, uint32_t srcLength, uint8_t* dest, uint32_t destCapacity);

  // Rate control: every tile plane's budget chosen for one target (exactly one set).
  struct RateRequest {
    uint64_t bytes = 0;
    double bitsPerPixel = 0;
    double psnr = 0;
  };
  struct RateResult {
    double meanSquaredError = 0;
    double psnr = 0;
    uint32_t codingPasses = 0;
  };
  KorvantaStatus CompressFileRate(const char* sourcePath, const char* targetPath, int32_t kind,
                                  const RateRequest& request, RateResult* result);
  KorvantaStatus CompressMemoryRate(const uint8_t* src, int32_t height, int32_t width, int32_t bitsPerPixel,
                                    int32_t bands, uint8_t* dest, uint32_t destCapacity, uint32_t* length,
                                    const RateRequest& request, RateResult* result);

  void FreeBuffers();

  // Fields of the run, in the order the format describes them.
  ImageInfo imageInfo;
  std::unique_ptr<uint8_t[]> fileHeader;
  FILE* sourceFile = nullptr;
  FILE* targetFile = nullptr;
  uint32_t rowLength = 0;
  uint16_t headerBlockSize = 0;
  uint16_t sourceFormat = 0;
  int32_t wholeImage = 0;
  int32_t fileKind = 0;
  uint32_t streamTilesAcross = 0;
  uint32_t streamTilesDown = 0;
  std::unique_ptr<CodecParams> params;
  std::unique_ptr<TileInfo[]> tiles;
  std::unique_ptr<int16_t[]> tileBuffer;
  std::unique_ptr<uint8_t[]> headerBlock;
  uint8_t colourFile = 0;
  uint8_t lossy = 0;
  int32_t colour = 0;

 private:
  // Compression.
  bool SetupFileCompression(const char* sourcePath, const char* targetPath, float value, uint8_t valueMode,
                            int32_t kind);
  bool SetupMemoryCompression(uint32_t height, uint32_t width, uint32_t bitsPerPixel, uint32_t bands, float value,
                              uint8_t valueMode);
  bool EncodeFile();
  bool EncodeMemory(const uint8_t* src, uint8_t* dest, uint32_t destCapacity, uint32_t* length);
  void WriteFileHeader(uint32_t blockOffset, uint32_t thumbWidth, uint32_t thumbHeight, bool hasThumbnail);
  void RecordTile(uint32_t index, uint32_t tileRow, uint32_t column, uint32_t rows, uint32_t cols, uint32_t offset,
                  uint32_t codedLength);
  void CopyTileRows(uint32_t rows, uint32_t rowBytes, uint32_t sourceRowLength, uint64_t tileRowOffset,
                    uint32_t xOffset, uint8_t* dst, const uint8_t* src) const;
  float ComponentValue(int component) const;
  bool EncodeTileRow(uint32_t tileRow, const uint8_t* rowsBase, uint32_t rowsStride);
  bool ThumbnailGeometry(uint32_t* thumbWidth, uint32_t* thumbHeight) const;

  // Rate control.
  struct RatePlan;
  struct Worker;
  struct TileJob;
  bool RatePlane(Worker& worker, TileJob& job, int16_t* plane, uint32_t index, uint32_t component);
  bool TileError(Worker& worker, TileJob& job, uint32_t column);
  bool MeasureCurves(const std::function<const uint8_t*(uint32_t)>& rowsOf);
  KorvantaStatus PlanAndCode(const RateRequest& request, uint64_t targetBytes, uint64_t fixedBytes, uint64_t samples,
                             const std::function<bool()>& code, const std::function<bool()>& restart,
                             RateResult* result);

  // Decompression.
  bool ReadFileHeader(const char* sourcePath, const char* targetPath);
  bool DecodeFile();
  bool ReadMemoryHeader(const uint8_t* stream, uint32_t streamLength);
  bool DecodeMemory(const uint8_t* stream, uint32_t streamLength, uint8_t* dest, uint32_t destCapacity);
  bool DecodeTileRow(uint32_t tileRow, uint32_t firstRecord, uint32_t spatialCols, const uint8_t* const* blocks,
                     uint8_t* dest, uint32_t destRowLength);
  void PlaceTile(uint32_t destRowLength, uint32_t rows, uint32_t rowBytes, uint32_t tileRowHeight, uint32_t tileRow,
                 uint32_t xOffset, const uint8_t* src, uint8_t* dest) const;

  bool PrepareWorkers(uint32_t maxRows, uint32_t maxCols, bool encoding);
  void CloseFiles();

  ImageFileSession session_;
  KorvantaOptions options_{};
  KorvantaCompressStats stats_{};
  std::unique_ptr<TilePool> pool_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<TileJob> jobs_;
  std::unique_ptr<AtomicOutputFile> output_;
  uint32_t bandBuffers_ = 2;  // row bands a file run holds at once (1 or 2)
  std::unique_ptr<RatePlan> plan_;
  std::string targetPath_;
};

}  // namespace korvanta

#endif
