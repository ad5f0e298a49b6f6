/*
 * Copies a window out of a compressed file into a new BMP or TIFF, one band of rows at a time.
 * ExtractWindow adapts the stored header block to the window, writes it, then reads each band
 * through the reader, has StoreRows put it in file order and appends it. Bands must be written in
 * stored order, so a bottom-up image is read from the window's last rows upwards. Each failure
 * sets *why, which must not be null.
 */
#include "codec/window_extract.h"

#include <algorithm>
#include <vector>

#include "codec/atomic_file.h"
#include "codec/geo_tags.h"
#include "imagefile/image_file.h"

namespace korvanta {

namespace {

// Bounds the pixel buffers: they hold at most this many rows, however tall the window is.
constexpr uint32_t kBandRows = 256;

// A source format that is neither kind of TIFF is written as BMP.
int32_t OutputKind(uint16_t sourceFormat) {
  if (sourceFormat == kFormatGeoTiff) return kKindGeoTiff;
  return sourceFormat == kFormatTiff ? kKindTiff : kKindBmp;
}

// Window rows (top row first, R, G, B) -> stored rows of rowStride bytes (BMP bottom row first;
// colour as B, G, R, as the image-file writers take them).
void StoreRows(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t rows, uint32_t bands, bool bottomUp,
               uint32_t rowStride, std::vector<uint8_t>* stored) {
  // Starting from zeros makes the padding at each row's end 0. rowStride must be at least width *
  // bands, or rows would run into each other.
  stored->assign(size_t(rowStride) * rows, 0);
  const size_t rowBytes = size_t(width) * bands;
  for (uint32_t i = 0; i < rows; ++i) {
    const uint8_t* src = pixels.data() + i * rowBytes;
    uint8_t* dst = stored->data() + size_t(bottomUp ? rows - 1 - i : i) * rowStride;
    if (bands == 1) {
      std::copy(src, src + rowBytes, dst);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x) {
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
  }
}

}  // namespace

KorvantaStatus ExtractWindow(CompressedReader& reader, const Window& window, uint32_t level, const char* target,
                             std::string* why) {
  const CompressedDescription& d = reader.description();
  if (d.memoryForm) {
    *why = "a memory stream records no file format";
    return KORVANTA_STATUS_UNSUPPORTED;
  }
  const uint32_t bands = d.grid.components();
  // Rows are padded to a multiple of 4 bytes: 10 pixels of 24 bits are 240 bits, which round up to
  // 8 words or 32 bytes, 2 of them padding.
  const uint32_t rowStride = uint32_t(((uint64_t(d.bitsPerPixel) * window.width + 31) / 32) * 4);
  // A copy, so that moving the header leaves the reader's description as it was.
  std::vector<uint8_t> block = d.headerBlock;
  // The scale is 2 to the power of level: at level 3 one pixel spans 8 at full resolution.
  MoveHeaderBlock(&block, window.x, window.y, window.width, window.height, rowStride, double(1u << level),
                  d.sourceFormat == kFormatGeoTiff || d.sourceFormat == kFormatTiff);
  ImageInfo info;
  info.formatCode = kFormatCompressed;
  info.width = window.width;
  info.height = window.height;
  info.bitsPerPixel = uint8_t(d.bitsPerPixel);
  info.bytesPerPixel = int32_t(bands);
  info.headerSize = uint16_t(block.size());
  info.rowStride = rowStride;

  // The window is checked (and read) before the target is created.
  std::vector<uint8_t> pixels(size_t(window.width) * bands * std::min(window.height, kBandRows)), stored;
  // These pixels are not written; the loop below reads its bands again into the same buffer.
  KorvantaStatus s = reader.ReadRegion(Window{window.x, window.y, window.width, std::min(window.height, kBandRows)},
                                       level, pixels.data(), size_t(window.width) * bands, nullptr);
  if (s != KORVANTA_STATUS_OK) {
    *why = s == KORVANTA_STATUS_INVALID_ARGUMENT ? "window outside the image" : KorvantaStatusText(s);
    return s;
  }
  AtomicOutputFile out;
  ImageFileSession session;
  const int32_t kind = OutputKind(d.sourceFormat);
  if (!out.Open(target) || !WriteImageHeader(session, out.file(), info, kind, block.data())) {
    *why = "cannot write the output";
    return KORVANTA_STATUS_IO_ERROR;
  }
  // Bands of stored rows in increasing order: for BMP the first is the bottom of the window.
  for (uint32_t first = 0; first < window.height; first += kBandRows) {
    const uint32_t rows = std::min(kBandRows, window.height - first);
    // For a bottom-up window of 600 rows, first = 0, 256 and 512 give top = 344, 88 and 0;
    // StoreRows then reverses the rows inside each band.
    const uint32_t top = d.bottomUp() ? window.height - first - rows : first;
    s = reader.ReadRegion(Window{window.x, window.y + top, window.width, rows}, level, pixels.data(),
                          size_t(window.width) * bands, nullptr);
    if (s != KORVANTA_STATUS_OK) {
      *why = KorvantaStatusText(s);
      return s;
    }
    StoreRows(pixels, window.width, rows, bands, d.bottomUp(), rowStride, &stored);
    if (!WriteImageRows(session, out.file(), info, kind, first, rows, stored.data())) {
      *why = "cannot write the output";
      return KORVANTA_STATUS_IO_ERROR;
    }
  }
  // The target appears only through this call, so the returns above leave none behind.
  if (!out.Commit()) {
    *why = "cannot write the output";
    return KORVANTA_STATUS_IO_ERROR;
  }
  return KORVANTA_STATUS_OK;
}

}  // namespace korvanta
