/*
 * Turns the rows of a RowSource into a complete BMP or strip TIFF file. Both writers take the
 * layout, work out every size and offset from it, write the header block and then pull one ReadRow
 * per image row, from the first row on, so the source must not have been read before. Only one row
 * is held in memory at a time. Limits are checked before the first byte is written, but a row that
 * fails later leaves a partial file for the caller to discard.
 */
#include "imageimport/image_writers.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/stream_io.h"

namespace korvanta {
namespace import {

namespace {

constexpr uint64_t kMaxBmpImageBytes = uint64_t(1) << 31;
constexpr uint64_t kTiffStripTarget = 65536;

Outcome WriteFailed() { return Outcome::Fail(KORVANTA_STATUS_IO_ERROR, "the output could not be written"); }

// Palette of a one-channel layout as 256 R, G, B triples: the layout's own or a grey ramp.
std::vector<uint8_t> FullPalette(const RasterLayout& l) {
  // A palette shorter than 768 bytes leaves its last entries black; a longer one is cut off.
  std::vector<uint8_t> p(768, 0);
  if (l.photometric == Photometric::kPalette) {
    std::copy(l.palette.begin(), l.palette.begin() + std::min<size_t>(l.palette.size(), 768), p.begin());
    return p;
  }
  for (int i = 0; i < 256; ++i) {
    // With white as zero the ramp runs backwards, index 0 giving 255, so the pixel bytes can be
    // stored as they are.
    const uint8_t level = uint8_t(l.photometric == Photometric::kMinIsWhite ? 255 - i : i);
    p[3 * i] = p[3 * i + 1] = p[3 * i + 2] = level;
  }
  return p;
}

}  // namespace

// An empty palette counts as a ramp. One of more than 256 entries does not, since no byte equals
// index 256.
bool IsGreyRamp(const std::vector<uint8_t>& palette) {
  for (size_t i = 0; i < palette.size() / 3; ++i) {
    if (palette[3 * i] != i || palette[3 * i + 1] != i || palette[3 * i + 2] != i) return false;
  }
  return true;
}

Outcome WriteBmp(FILE* file, RowSource& source, uint32_t tailBytes) {
  const RasterLayout& l = source.layout();
  if (l.bitsPerSample != 8) {
    return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED, "a 16-bit image cannot be written as BMP");
  }
  const uint32_t bits = l.channels == 3 ? 24 : 8;
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) /
  // 32 = 3 + 1 words, so 16 bytes for 15 of data.
  const uint64_t stride = (uint64_t(l.width) * bits + 31) / 32 * 4;
  const uint64_t imageBytes = stride * l.height;
  // BMP holds width and height as signed 32-bit numbers, and a negative height would mean top-down
  // rows. When both fit, the 64-bit product above cannot have wrapped.
  if (l.width > INT32_MAX || l.height > INT32_MAX || imageBytes > kMaxBmpImageBytes) {
    return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED, "the image is too large for a BMP file");
  }
  const uint32_t colours = bits == 8 ? 256 : 0;
  // 14 bytes of file header, 40 of info header and 4 per palette entry: 54 for 24-bit, 1078 for
  // 8-bit.
  const uint32_t headerSize = 54 + 4 * colours;
  std::vector<uint8_t> header(headerSize, 0);
  uint8_t* h = header.data();
  PutLE16(h, 0x4D42);
  PutLE32(h + 2, uint32_t(headerSize + imageBytes + tailBytes));
  PutLE32(h + 10, headerSize);
  PutLE32(h + 14, 40);
  PutLE32(h + 18, l.width);
  PutLE32(h + 22, l.height);
  PutLE16(h + 26, 1);
  PutLE16(h + 28, uint16_t(bits));
  PutLE32(h + 34, uint32_t(imageBytes));
  PutLE32(h + 38, 2835);  // 72 dpi
  PutLE32(h + 42, 2835);
  if (colours != 0) {
    const std::vector<uint8_t> p = FullPalette(l);
    for (uint32_t i = 0; i < colours; ++i) {
      // Palette entries are stored blue, green, red and a zero byte, the reverse of the triples in
      // p.
      h[54 + 4 * i] = p[3 * i + 2];
      h[55 + 4 * i] = p[3 * i + 1];
      h[56 + 4 * i] = p[3 * i];
    }
  }
  if (!WriteAt(file, 0, header.data(), header.size())) return WriteFailed();
  // The buffer is a whole stride long and starts zeroed, so padding bytes that ReadRow does not
  // touch go out as zero.
  std::vector<uint8_t> row(size_t(stride), 0);
  for (uint32_t y = 0; y < l.height; ++y) {
    Outcome o = source.ReadRow(row.data());
    if (!o.ok()) return o;
    if (bits == 24) {
      for (uint32_t x = 0; x < l.width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
    }
    // The source delivers the top row first and the file wants it last: of 3 rows, row 0 goes to
    // headerSize + 2 * stride.
    if (!WriteAt(file, headerSize + uint64_t(l.height - 1 - y) * stride, row.data(), row.size())) {
      return WriteFailed();
    }
  }
  // Buffered bytes may fail to reach the disk only now, so the flush result decides success.
  return std::fflush(file) == 0 ? Outcome::Ok() : WriteFailed();
}

namespace {

// One directory entry. Values of up to 4 bytes are stored in the entry itself and leave offset at
// 0.
struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> values;  // little-endian
  uint32_t offset = 0;          // where values of more than 4 bytes go
};

// Size in bytes of one value of a TIFF field type; 0 marks an unknown type, whose tag TiffEntries
// drops.
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

TiffEntry Shorts(uint16_t tag, std::vector<uint16_t> v) {
  TiffEntry e{tag, 3, uint32_t(v.size()), std::vector<uint8_t>(2 * v.size())};
  for (size_t i = 0; i < v.size(); ++i) PutLE16(e.values.data() + 2 * i, v[i]);
  return e;
}

TiffEntry Longs(uint16_t tag, std::vector<uint32_t> v) {
  TiffEntry e{tag, 4, uint32_t(v.size()), std::vector<uint8_t>(4 * v.size())};
  for (size_t i = 0; i < v.size(); ++i) PutLE32(e.values.data() + 4 * i, v[i]);
  return e;
}

// Builds the directory in the order TIFF wants. Strip offsets (273) and strip sizes (279) are only
// zeros of the right count here: the directory's size has to be known before the strips can be
// placed, and WriteTiff fills them in afterwards.
std::vector<TiffEntry> TiffEntries(const RasterLayout& l, uint32_t rowsPerStrip, uint32_t strips) {
  const uint16_t bits = l.bitsPerSample;
  std::vector<TiffEntry> e;
  e.push_back(Longs(256, {l.width}));
  e.push_back(Longs(257, {l.height}));
  e.push_back(Shorts(258, std::vector<uint16_t>(l.channels, bits)));
  e.push_back(Shorts(259, {1}));
  e.push_back(Shorts(262, {uint16_t(l.photometric)}));
  e.push_back(Longs(273, std::vector<uint32_t>(strips, 0)));
  e.push_back(Shorts(277, {l.channels}));
  e.push_back(Longs(278, {rowsPerStrip}));
  e.push_back(Longs(279, std::vector<uint32_t>(strips, 0)));
  e.push_back(Shorts(284, {1}));
  if (l.photometric == Photometric::kPalette) {
    const std::vector<uint8_t> p = FullPalette(l);
    std::vector<uint16_t> map(768);
    for (int i = 0; i < 256; ++i) {
      // A TIFF colour map holds all reds, then all greens, then all blues, as 16-bit values.
      // Multiplying by 257 spreads a byte over the full range: 255 becomes 65535.
      for (int c = 0; c < 3; ++c) map[256 * c + i] = uint16_t(p[3 * i + c] * 257);
    }
    e.push_back(Shorts(320, map));
  }
  for (const RawTag& t : l.geoTags) {
    // A tag whose bytes do not match its type and count is left out, as its entry would announce
    // more or less data than is there.
    if (TypeSize(t.type) == 0 || t.values.size() != uint64_t(t.count) * TypeSize(t.type)) continue;
    e.push_back(TiffEntry{t.tag, t.type, t.count, t.values});
  }
  // Readers expect ascending tags, and the GeoTIFF tags were appended in whatever order the layout
  // has them.
  std::stable_sort(e.begin(), e.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  return e;
}

}  // namespace

Outcome WriteTiff(FILE* file, RowSource& source) {
  const RasterLayout& l = source.layout();
  const uint64_t rowBytes = l.RowBytes();
  // Also keeps the division and the clamp below valid, which need a non-zero row size and height.
  if (rowBytes == 0 || l.height == 0) return Outcome::Fail(KORVANTA_STATUS_INVALID_ARGUMENT, "empty image");
  // Strips aim at 64 KiB of whole rows: 3000-byte rows give 21 per strip, and 100 rows then give 5
  // strips, the last of 16 rows. A row longer than the target gets a strip of its own.
  const uint32_t rowsPerStrip = uint32_t(std::clamp<uint64_t>(kTiffStripTarget / rowBytes, 1, l.height));
  const uint32_t strips = uint32_t((uint64_t(l.height) + rowsPerStrip - 1) / rowsPerStrip);
  std::vector<TiffEntry> entries = TiffEntries(l, rowsPerStrip, strips);

  // Directory first, then the values that do not fit an entry, then the strips.
  uint64_t at = 8 + 2 + 12 * uint64_t(entries.size()) + 4;
  for (TiffEntry& e : entries) {
    if (e.values.size() <= 4) continue;
    // Value blocks start at even offsets, as TIFF requires.
    at += at & 1;
    e.offset = uint32_t(at);
    at += e.values.size();
  }
  at += at & 1;
  const uint64_t dataStart = at;
  if (dataStart + rowBytes * l.height > 0xFFFFFFFFu) {
    return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED, "the image is too large for a TIFF file");
  }
  for (TiffEntry& e : entries) {
    if (e.tag != 273 && e.tag != 279) continue;
    for (uint32_t i = 0; i < strips; ++i) {
      const uint32_t rows = std::min<uint32_t>(rowsPerStrip, l.height - i * rowsPerStrip);
      // For the 100 RGB rows above, with ten entries and no GeoTIFF tags, the strips start at 180;
      // the second is at 180 + 3000 * 21 = 63180 and the last holds 48000 bytes.
      PutLE32(e.values.data() + 4 * i, uint32_t(e.tag == 273 ? dataStart + rowBytes * rowsPerStrip * i
                                                                : rowBytes * rows));
    }
  }

  // Bytes not set below stay zero: the padding, and the 4 bytes after the last entry, which say
  // that no further directory follows.
  std::vector<uint8_t> head(size_t(dataStart), 0);
  uint8_t* h = head.data();
  h[0] = h[1] = 'I';
  PutLE16(h + 2, 42);
  PutLE32(h + 4, 8);
  PutLE16(h + 8, uint16_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const TiffEntry& e = entries[i];
    uint8_t* p = h + 10 + 12 * i;
    PutLE16(p, e.tag);
    PutLE16(p + 2, e.type);
    PutLE32(p + 4, e.count);
    if (e.values.size() <= 4) {
      std::memcpy(p + 8, e.values.data(), e.values.size());
    } else {
      PutLE32(p + 8, e.offset);
      std::memcpy(h + e.offset, e.values.data(), e.values.size());
    }
  }
  // The rows are written without seeking, so this write must leave the file position at dataStart.
  if (!WriteAt(file, 0, head.data(), head.size())) return WriteFailed();
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (uint32_t y = 0; y < l.height; ++y) {
    Outcome o = source.ReadRow(row.data());
    if (!o.ok()) return o;
    if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) return WriteFailed();
  }
  return std::fflush(file) == 0 ? Outcome::Ok() : WriteFailed();
}

}  // namespace import
}  // namespace korvanta
