// Open an image file from memory and read its rows in bands, as the compression driver does.
#ifndef KORVANTA_FUZZ_IMAGE_READ_FUZZ_H
#define KORVANTA_FUZZ_IMAGE_READ_FUZZ_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "imagefile/image_file.h"

namespace kvfuzz {

// Bands beyond this many bytes of rows are not read (time, not safety); an image's rows end where
// its file's data does, whatever size its header claims.
constexpr uint64_t kMaxBandBytes = uint64_t(1) << 24;

// bandRows 0: the driver's bands (256 rows, the remainder merged into the last band).
inline void OpenAndRead(const uint8_t* data, size_t size, int32_t kind, uint32_t bandRows) {
  MemoryStream stream(data, size);
  if (!stream.get()) return;
  korvanta::ImageFileSession session;
  session.SetEcho(false);
  korvanta::ImageInfo info;
  // Exactly the block's room, so that a write past it is caught.
  std::unique_ptr<uint8_t[]> block(new uint8_t[korvanta::kHeaderBlockCapacity]);
  if (!korvanta::OpenImageFile(session, stream.get(), kind, info, block.get())) return;

  KV_FUZZ_CHECK(info.headerSize <= korvanta::kHeaderBlockCapacity, "header block within its room");
  KV_FUZZ_CHECK(info.width > 0 && info.height > 0, "an opened image is not empty");
  const uint64_t packed = (uint64_t(info.width) * info.bitsPerPixel + 7) / 8;
  KV_FUZZ_CHECK(info.rowStride >= packed && info.rowStride % 4 == 0, "row stride holds a row");

  const int32_t readKind = info.formatCode == korvanta::kFormatGeoTiff ? int32_t(korvanta::kKindGeoTiff) : kind;
  uint32_t band = bandRows ? bandRows : std::min<uint32_t>(info.height, 256);
  for (uint32_t first = 0; first < info.height;) {
    uint32_t rows = std::min(band, info.height - first);
    if (bandRows == 0 && info.height - first < 2 * band) rows = info.height - first;  // last band takes the rest
    const uint64_t bytes = uint64_t(rows) * info.rowStride;
    if (bytes > kMaxBandBytes) return;
    std::unique_ptr<uint8_t[]> dest(new uint8_t[size_t(bytes)]);
    if (!korvanta::ReadImageRows(session, stream.get(), readKind, info, first, rows, dest.get())) return;
    first += rows;
  }
}

}  // namespace kvfuzz

#endif
