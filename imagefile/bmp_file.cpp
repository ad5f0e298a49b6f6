/*
 * Reads and writes uncompressed 8-bit and 24-bit BMP files in runs of rows. BmpOpen checks the
 * headers against the file's actual size, fills ImageInfo and leaves a header block of 54 or 1078
 * bytes. BmpReadRows finds rows through the source's own pixel offset, while the two write
 * functions place them directly after the header block. Rows move in file order with their
 * padding, neither flipped nor converted.
 */
#include "imagefile/bmp_file.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/stream_io.h"

namespace korvanta {

const char kMsgBmpReadFileHeader[] = "读BMP文件头出错！";
const char kMsgBmpNotBmp[] = "打开的不是 BMP 文件！";
const char kMsgBmpReadInfoHeader[] = "读BMP文件信息头出错!";
const char kMsgBmpUnsupported[] = "对不起，目前还不支持这种图象!";
const char kMsgBmpNotOpen[] = "The file is not open\n Open the file";

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
// Largest row data a BMP source may hold; keeps every size of a run well inside 32 bits.
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 31;

bool Fail(ImageFileSession& session, const char* text) {
  session.Message(text);
  return false;
}

}  // namespace

bool BmpOpen(ImageFileSession& session, FILE* file, ImageInfo& info, uint8_t* headerBlock) {
  uint8_t fh[kFileHeaderSize];
  if (!ReadAt(file, 0, fh, sizeof fh)) return Fail(session, kMsgBmpReadFileHeader);
  if (GetLE16(fh) != kFormatBmp) return Fail(session, kMsgBmpNotBmp);
  uint8_t ih[kInfoHeaderSize];
  // Continues from the position ReadAt left, directly after the 14-byte file header.
  if (std::fread(ih, 1, sizeof ih, file) != sizeof ih) return Fail(session, kMsgBmpReadInfoHeader);

  // Fields are taken by byte offset as little-endian values, so struct padding and host byte order
  // play no part.
  const uint32_t infoSize = GetLE32(ih);
  const int32_t width = int32_t(GetLE32(ih + 4));
  const int32_t height = int32_t(GetLE32(ih + 8));
  const uint16_t bitCount = GetLE16(ih + 14);
  const uint32_t compression = GetLE32(ih + 16);
  const uint32_t coloursUsed = GetLE32(ih + 32);
  const uint32_t pixelOffset = GetLE32(fh + 10);

  if (compression != 0) return Fail(session, kMsgBmpUnsupported);
  if (bitCount != 8 && bitCount != 24) return Fail(session, kMsgBmpUnsupported);
  const uint32_t paletteEntries = bitCount == 8 ? 256 : 0;
  // Top-down (negative height) and empty images are not supported.
  if (width <= 0 || height <= 0) return Fail(session, kMsgBmpUnsupported);
  if (infoSize < kInfoHeaderSize) return Fail(session, kMsgBmpReadInfoHeader);

  // Rows are padded to whole 4-byte words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
  // words, so 16 bytes.
  const uint64_t stride = ((uint64_t(bitCount) * uint64_t(width) + 31) / 32) * 4;
  const uint64_t imageBytes = stride * uint64_t(height);
  if (imageBytes > kMaxImageBytes) return Fail(session, kMsgBmpUnsupported);

  const uint32_t headerSize = 54 + 4 * paletteEntries;
  const uint32_t paletteStart = kFileHeaderSize + infoSize;
  // In an 8-bit file a count of 0 stands for all 256 colours; a 24-bit file's count is ignored.
  const uint32_t fileColours = paletteEntries == 0 ? 0 : (coloursUsed == 0 ? 256 : coloursUsed);
  // Keeps the palette read further down inside the 1078-byte header block.
  if (fileColours > paletteEntries) return Fail(session, kMsgBmpUnsupported);

  uint64_t fileSize = 0;
  if (!StreamSize(file, &fileSize)) return Fail(session, kMsgBmpReadFileHeader);
  if (uint64_t(paletteStart) + 4ull * fileColours > fileSize) return Fail(session, kMsgBmpReadInfoHeader);
  if (uint64_t(pixelOffset) + imageBytes > fileSize) return Fail(session, kMsgBmpUnsupported);

  // Only a file already in the target layout has its header copied unchanged. A longer information
  // header, a 16-colour palette or a gap before the pixels leads to a rebuilt one.
  const bool standardLayout = infoSize == kInfoHeaderSize && fileColours == paletteEntries && pixelOffset == headerSize;
  if (standardLayout) {
    if (!ReadAt(file, 0, headerBlock, headerSize)) return Fail(session, kMsgBmpReadFileHeader);
  } else {
    // Normalise to a 40-byte information header with the real palette right before the pixels.
    std::memset(headerBlock, 0, headerSize);
    std::memcpy(headerBlock, fh, kFileHeaderSize);
    std::memcpy(headerBlock + kFileHeaderSize, ih, kInfoHeaderSize);
    PutLE32(headerBlock + 2, uint32_t(headerSize + imageBytes));
    PutLE32(headerBlock + 10, headerSize);
    PutLE32(headerBlock + 14, kInfoHeaderSize);
    // Zero colours used now means the full 256, matching the block's palette size. Entries the
    // file did not supply stay black from the memset.
    PutLE32(headerBlock + 14 + 32, 0);
    PutLE32(headerBlock + 14 + 36, 0);
    if (fileColours != 0 && !ReadAt(file, paletteStart, headerBlock + 54, 4 * size_t(fileColours)))
      return Fail(session, kMsgBmpReadInfoHeader);
  }

  info.formatCode = kFormatBmp;
  info.height = uint32_t(height);
  info.width = uint32_t(width);
  info.bitsPerPixel = uint8_t(bitCount);
  info.bytesPerPixel = bitCount / 8;
  info.headerSize = uint16_t(headerSize);
  // Copied from the header as it stands. Uncompressed files may hold 0 here, so the checks above
  // use the computed size.
  info.imageSize = GetLE32(ih + 20);
  info.rowStride = uint32_t(stride);
  // The source's own offset, for reading; it can differ from headerSize, which is where written
  // pixels start.
  info.pixelOffset = pixelOffset;
  return true;
}

bool BmpReadRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow, uint32_t rowCount,
                 uint8_t* dest) {
  // Zero in either field is taken to mean that BmpOpen has not filled info.
  if (info.headerSize == 0 || info.rowStride == 0) return Fail(session, kMsgBmpNotOpen);
  // Added in 64 bits, so a large firstRow cannot wrap around and pass.
  if (uint64_t(firstRow) + rowCount > info.height) return false;
  // With pixels at 54 and 16-byte rows, row 10 starts at 54 + 160 = 214.
  const uint64_t start =
      uint64_t(info.pixelOffset ? info.pixelOffset : info.headerSize) + uint64_t(firstRow) * info.rowStride;
  return ReadAt(file, start, dest, size_t(uint64_t(rowCount) * info.rowStride));
}

bool BmpWriteHeader(ImageFileSession&, FILE* file, const ImageInfo& info, const uint8_t* headerBlock) {
  return WriteAt(file, 0, headerBlock, info.headerSize);
}

bool BmpWriteRows(ImageFileSession&, FILE* file, const ImageInfo& info, uint32_t firstRow, uint32_t rowCount,
                  const uint8_t* src) {
  const uint64_t start = uint64_t(info.headerSize) + uint64_t(firstRow) * info.rowStride;
  if (!WriteAt(file, start, src, size_t(uint64_t(rowCount) * info.rowStride))) return false;
  // The run that reaches the last row also appends two zero bytes. They go where WriteAt left the
  // position, so nothing may move it in between.
  if (uint64_t(firstRow) + rowCount == info.height) {
    static const uint8_t kTail[2] = {0, 0};
    if (std::fwrite(kTail, 1, 2, file) != 2) return false;
  }
  return true;
}

}  // namespace korvanta
