// TIFF band readers: the strip walk and the row decoders (uncompressed, PackBits, modified Huffman).
#include <algorithm>
#include <cstring>
#include <new>

#include "imagefile/tiff_common.h"
#include "imagefile/tiff_file.h"
#include "imagefile/tiff_huffman.h"

namespace korvanta {
namespace {

constexpr size_t kChunkSize = 32768;

// The bytes of one strip, read from the file in chunks into one buffer.
class StripSource {
 public:
  StripSource(FILE* file, uint8_t* buffer) : file_(file), buffer_(buffer) {}

  bool Start(uint64_t offset, uint64_t count) {
    next_ = offset;
    left_ = count;
    pos_ = end_ = 0;
    if (!SeekTo(file_, offset)) return false;
    Refill();
    return true;
  }

  bool Byte(uint8_t& b) {
    if (pos_ == end_ && !Refill()) return false;
    b = buffer_[pos_++];
    return true;
  }

  // Copies n bytes (dest may be null to drop them); false when the strip ends first.
  bool Read(uint8_t* dest, size_t n) {
    while (n > 0) {
      if (pos_ == end_ && !Refill()) return false;
      const size_t k = std::min(n, end_ - pos_);
      if (dest != nullptr) {
        std::memcpy(dest, buffer_ + pos_, k);
        dest += k;
      }
      pos_ += k;
      n -= k;
    }
    return true;
  }

  uint64_t Position() const { return next_ - (end_ - pos_); }
  uint64_t Remaining() const { return left_ + (end_ - pos_); }

 private:
  // Moves the unread bytes down and reads the next chunk; false when nothing is left.
  bool Refill() {
    const size_t keep = end_ - pos_;
    if (keep > 0) std::memmove(buffer_, buffer_ + pos_, keep);
    pos_ = 0;
    end_ = keep;
    const size_t n = size_t(std::min<uint64_t>(kChunkSize - keep, left_));
    if (n > 0) {
      if (std::fread(buffer_ + keep, 1, n, file_) != n) {
        left_ = 0;  // a short read ends the strip
        return false;
      }
      next_ += n;
      left_ -= n;
      end_ += n;
    }
    return end_ > pos_;
  }

  FILE* file_;
  uint8_t* buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t next_ = 0;  // file offset of the first byte not yet in the buffer
  uint64_t left_ = 0;  // strip bytes not yet in the buffer
};

// Whether the band readers decode the directory's compression at its depth; LZW gets its own text.
bool CompressionReadable(ImageFileSession& session, const TIFDVar& dir) {
  switch (dir.compression) {
    case kCompressionNone:
    case kCompressionPackBits:
      return true;
    case kCompressionHuffman:
      return dir.bitsPerPixel == 1;
    case kCompressionLzw:
      session.Message(kMsgTiffLzw);
      return false;
    default:
      return false;
  }
}

// The fewest bytes one row of rowBytes takes in the strips: rows are coded one by one, each in at
// least one byte; a PackBits run gives at most 128 bytes for two, and a modified Huffman code at
// most 1664 pixels for six bits.
uint64_t LeastRowBytes(uint16_t compression, uint32_t rowBytes) {
  switch (compression) {
    case kCompressionNone:
      return rowBytes;
    case kCompressionPackBits:
      return std::max<uint64_t>(1, (uint64_t(rowBytes) + 127) / 128);
    default:
      return std::max<uint64_t>(1, (uint64_t(rowBytes) + 511) / 512);
  }
}

inline uint32_t GetPixel(const uint8_t* row, uint32_t index, uint32_t bits) {
  const uint32_t bit = index * bits;
  return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

inline void OrPixel(uint8_t* row, uint32_t index, uint32_t bits, uint32_t value) {
  const uint32_t bit = index * bits;
  row[bit / 8] |= uint8_t(value << (8 - bits - bit % 8));
}

// Sets bits [from, to) of a row, most significant bit first.
void SetBits(uint8_t* row, uint32_t from, uint32_t to) {
  while (from < to && from % 8 != 0) {
    row[from / 8] |= uint8_t(0x80u >> (from % 8));
    ++from;
  }
  if (to - from >= 8) {
    std::memset(row + from / 8, 0xFF, (to - from) / 8);
    from += (to - from) / 8 * 8;
  }
  while (from < to) {
    row[from / 8] |= uint8_t(0x80u >> (from % 8));
    ++from;
  }
}

class BandReader {
 public:
  BandReader(ImageFileSession& session, FILE* file, TIFDVar& dir, uint32_t stride)
      : session_(session), file_(file), dir_(dir), stride_(stride) {}

  // Rows [fileFirst, fileFirst + count) of the file into dest, in file order or reversed.
  bool Walk(uint32_t fileFirst, uint32_t count, uint8_t* dest, bool reversed) {
    try {
      chunk_.resize(kChunkSize);
    } catch (const std::bad_alloc&) {
      session_.Message(kMsgTiffAllocImage);
      return false;
    }
    const uint16_t compression = dir_.compression;
    if (!CompressionReadable(session_, dir_)) return false;
    try {
      row_.assign(stride_, 0);
    } catch (const std::bad_alloc&) {
      session_.Message(kMsgTiffAllocImage);
      return false;
    }
    if (dir_.hStripOffsets.empty()) return false;
    if (dir_.mirror && dir_.bitsPerPixel < 8) {
      try {
        temp_.resize(dir_.rowBytes);
      } catch (const std::bad_alloc&) {
        session_.Message(kMsgTiffAllocTemp);
      }
    }

    const uint32_t rowsPerStrip = std::min(dir_.rowsPerStrip, dir_.imageLength);
    const uint64_t end = uint64_t(fileFirst) + count;
    const uint32_t s0 = fileFirst / rowsPerStrip;
    const uint32_t s1 = uint32_t((end - 1) / rowsPerStrip);
    StripSource src(file_, chunk_.data());
    for (uint32_t i = s0; i <= s1; ++i) {
      const uint64_t stripStart = uint64_t(i) * rowsPerStrip;
      const uint32_t skip = uint32_t(std::max<uint64_t>(fileFirst, stripStart) - stripStart);
      const uint32_t stop = uint32_t(std::min<uint64_t>(end, stripStart + rowsPerStrip) - stripStart);
      if (i >= dir_.hStripOffsets.size() || i >= dir_.hStripByteCnt.size()) return false;
      const uint64_t offset = dir_.hStripOffsets[i];
      if (offset > dir_.fileSize) return false;
      const uint64_t byteCount = std::min<uint64_t>(dir_.hStripByteCnt[i], dir_.fileSize - offset);

      uint32_t row = 0;
      if (compression == kCompressionNone) {
        const uint64_t skipped = uint64_t(skip) * dir_.rowBytes;
        if (skipped > byteCount || !src.Start(offset + skipped, byteCount - skipped)) return false;
        row = skip;
      } else {
        const TiffStripResume& r = dir_.resume;
        if (r.valid && r.strip == i && r.row <= skip) {
          if (!src.Start(r.offset, r.bytesLeft)) return false;
          row = r.row;
        } else if (!src.Start(offset, byteCount)) {
          return false;
        }
        // A band that begins inside a compressed strip decodes the rows before it and drops them.
        for (; row < skip; ++row) {
          if (!DecodeRow(src)) return false;
        }
      }
      for (; row < stop; ++row) {
        if (!DecodeRow(src)) return false;
        FinishRow();
        const uint64_t k = stripStart + row - fileFirst;
        std::memcpy(dest + (reversed ? count - 1 - k : k) * stride_, row_.data(), stride_);
      }
      if (compression != kCompressionNone) dir_.resume = {true, i, stop, src.Position(), src.Remaining()};
    }
    return true;
  }

 private:
  bool DecodeRow(StripSource& src) {
    switch (dir_.compression) {
      case kCompressionNone:
        return src.Read(row_.data(), dir_.rowBytes);
      case kCompressionPackBits:
        return DecodePackBits(src);
      default:
        return DecodeHuffman(src);
    }
  }

  bool DecodePackBits(StripSource& src) {
    uint8_t* out = row_.data();
    const uint32_t rowBytes = dir_.rowBytes;
    uint32_t done = 0;
    while (done < rowBytes) {
      uint8_t control;
      if (!src.Byte(control)) return false;
      const int n = int8_t(control);
      if (n == -128) continue;
      if (n < 0) {
        uint8_t value;
        if (!src.Byte(value)) return false;
        const uint32_t k = std::min<uint32_t>(uint32_t(1 - n), rowBytes - done);
        std::memset(out + done, value, k);
        done += k;
      } else {
        const uint32_t length = uint32_t(n) + 1;
        const uint32_t k = std::min(length, rowBytes - done);
        // Literal bytes beyond the row are read and dropped.
        if (!src.Read(out + done, k) || !src.Read(nullptr, length - k)) return false;
        done += k;
      }
    }
    return true;
  }

  // One row of one-dimensional modified Huffman data; white runs become 1 bits.
  bool DecodeHuffman(StripSource& src) {
    uint8_t* out = row_.data();
    const uint32_t width = dir_.imageWidth;
    std::memset(out, 0, dir_.rowBytes);
    uint64_t x = 0;
    bool white = true;
    uint8_t byte = 0;
    int bitsLeft = 0;
    while (x < width) {
      const HuffmanTable& table = white ? kWhiteTable : kBlackTable;
      uint64_t run = 0;
      for (;;) {
        uint32_t key = 1;
        int value = -1;
        for (int length = 0; length < kHuffmanMaxBits && value < 0; ++length) {
          if (bitsLeft == 0) {
            if (!src.Byte(byte)) return false;
            bitsLeft = 8;
          }
          --bitsLeft;
          key = (key << 1) | ((byte >> bitsLeft) & 1u);
          value = table[key];
        }
        if (value < 0) return false;  // not a run-length code
        run += uint32_t(value);
        if (value < 64) break;  // terminating code
      }
      if (white && x < width) SetBits(out, uint32_t(x), uint32_t(std::min<uint64_t>(x + run, width)));
      x += run;
      white = !white;
    }
    return true;  // the rest of a partly used byte is dropped
  }

  // Byte order, colour order, bilevel sense and mirror of a decoded row.
  void FinishRow() {
    uint8_t* row = row_.data();
    const uint32_t rowBytes = dir_.rowBytes;
    const uint32_t width = dir_.imageWidth;
    const uint16_t bpp = dir_.bitsPerPixel;
    if (bpp == 1 && dir_.photometric == 0 && dir_.compression != kCompressionHuffman) {
      for (uint32_t i = 0; i < rowBytes; ++i) row[i] = uint8_t(~row[i]);  // WhiteIsZero: white becomes 1
    }
    if (bpp < 8 && (uint64_t(width) * bpp) % 8 != 0) {
      row[rowBytes - 1] &= uint8_t(0xFF00u >> ((uint64_t(width) * bpp) % 8));
    }
    if (bpp == 16 && dir_.bigEndian) TiffSwapElements(row, rowBytes / 2, 2);
    if (bpp == 24) {
      for (uint32_t i = 0; i + 2 < rowBytes; i += 3) std::swap(row[i], row[i + 2]);
    }
    if (dir_.mirror) Mirror(row, width, bpp);
  }

  void Mirror(uint8_t* row, uint32_t width, uint16_t bpp) {
    if (bpp >= 8) {
      const uint32_t group = bpp / 8;
      for (uint32_t a = 0, b = width - 1; a < b; ++a, --b) {
        std::swap_ranges(row + size_t(a) * group, row + size_t(a) * group + group, row + size_t(b) * group);
      }
      return;
    }
    if (temp_.size() < dir_.rowBytes) {
      session_.Message(kMsgTiffAllocTemp);
      return;
    }
    std::memcpy(temp_.data(), row, dir_.rowBytes);
    std::memset(row, 0, dir_.rowBytes);
    for (uint32_t j = 0; j < width; ++j) OrPixel(row, j, bpp, GetPixel(temp_.data(), width - 1 - j, bpp));
  }

  ImageFileSession& session_;
  FILE* file_;
  TIFDVar& dir_;
  uint32_t stride_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> temp_;
};

}  // namespace

bool TiffStripsHoldImage(const TIFDVar& dir) {
  // Other compressions are refused by the band readers before they size anything.
  if (dir.compression != kCompressionNone && dir.compression != kCompressionPackBits &&
      dir.compression != kCompressionHuffman)
    return true;
  if (dir.imageLength == 0 || dir.rowsPerStrip == 0) return false;
  const uint32_t rowsPerStrip = std::min(dir.rowsPerStrip, dir.imageLength);
  const uint64_t strips = (uint64_t(dir.imageLength) + rowsPerStrip - 1) / rowsPerStrip;
  if (strips > dir.hStripOffsets.size() || strips > dir.hStripByteCnt.size()) return false;
  const uint64_t leastRow = LeastRowBytes(dir.compression, dir.rowBytes);
  for (uint32_t i = 0; i < strips; ++i) {
    const uint64_t offset = dir.hStripOffsets[i];
    if (offset > dir.fileSize) return false;
    // As the band readers do: a strip ends where the file does.
    const uint64_t there = std::min<uint64_t>(dir.hStripByteCnt[i], dir.fileSize - offset);
    const uint64_t rows = std::min<uint64_t>(rowsPerStrip, dir.imageLength - uint64_t(i) * rowsPerStrip);
    if (there < rows * leastRow) return false;
  }
  return true;
}

bool TiffDataPresent(ImageFileSession& session, const ImageInfo& /*info*/) {
  const TIFDVar* dir = session.tiffDirectory.get();
  if (dir == nullptr) {
    session.Message(kMsgTiffNotOpen);
    return false;
  }
  if (!CompressionReadable(session, *dir) || dir->hStripOffsets.empty() || !dir->stripsHoldImage) {
    session.Message(kMsgTiffNoData);
    return false;
  }
  return true;
}

bool TiffReadRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow, uint32_t rowCount,
                  uint8_t* dest, bool /*geo*/) {
  TIFDVar* dir = session.tiffDirectory.get();
  if (file == nullptr || dir == nullptr) {
    session.Message(kMsgTiffNotOpen);
    return false;
  }
  const uint32_t height = dir->imageLength;
  const uint64_t end = uint64_t(firstRow) + rowCount;
  bool ok = false;
  if (dest != nullptr && rowCount > 0 && end <= height && info.rowStride >= dir->rowBytes && dir->stripsHoldImage) {
    // A bottom-up file is delivered top row first: band rows come from the mirrored file rows.
    const uint32_t fileFirst = dir->bottomUp ? uint32_t(height - end) : firstRow;
    try {
      BandReader reader(session, file, *dir, info.rowStride);
      ok = reader.Walk(fileFirst, rowCount, dest, dir->bottomUp);
    } catch (const std::bad_alloc&) {
      session.Message(kMsgTiffAllocImage);
    }
  }
  if (!ok) session.Message(kMsgTiffNoData);
  if (end >= height) session.tiffDirectory.reset();
  return ok;
}

}  // namespace korvanta
