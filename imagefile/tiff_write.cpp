// TIFF writers: little-endian, uncompressed strips of about 8 KB, the directory after the last band.
#include <algorithm>
#include <cstring>
#include <new>

#include "imagefile/tiff_common.h"
#include "imagefile/tiff_file.h"

namespace korvanta {
namespace {

// Writes an image to disk in three stages that share one TiffWriterState held by the session.
// TiffWriteHeader checks the header block, writes the file header and any colour map, and stores
// the state. TiffWriteRows then takes bands in row order, and WriteBand appends their rows as
// strips while recording where each strip lies. After the last row FinishFile appends the tables
// and the directory and rewrites the header to point at it. Any failure inside a band, or the end
// of the image, discards the state, so the next image starts with a new header call.
constexpr uint32_t kStripTarget = 8192;
constexpr uint32_t kPaletteOffset = 54;

// Storing a short as a 32-bit little-endian number puts its two bytes first in the field, where a
// reader looks for them: 24 becomes 18 00 00 00 in hex. One helper can therefore fill short and
// long entries as well as offsets.
TiffEntry MakeEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  TiffEntry e{tag, type, count, {}};
  PutLE32(e.field, value);
  return e;
}

bool SupportedBits(uint32_t bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24;
}

// Takes size and depth from the header block, cross-checks them with info and hands the state to
// the session only when all writes have succeeded, so a failure leaves no writer behind.
bool WriteHeader(ImageFileSession& session, FILE* file, const ImageInfo& info, const uint8_t* block, bool geo) {
  const uint32_t blockSize = info.headerSize;
  if (blockSize < kPaletteOffset) return false;
  const uint32_t width = GetLE32(block + 18);
  const uint32_t height = GetLE32(block + 22);
  const uint32_t bits = GetLE16(block + 28);
  if (width == 0 || height == 0 || !SupportedBits(bits)) return false;
  const uint64_t rowBytes = (uint64_t(width) * bits + 7) / 8;
  // The rows handed over later are laid out by info, so it must describe the same image.
  if (info.width != width || info.height != height || info.bitsPerPixel != bits || info.rowStride < rowBytes) {
    return false;
  }
  const uint32_t colours = bits <= 8 ? 1u << bits : 0;
  const uint32_t geoOffset = kPaletteOffset + 4 * colours;
  // The block must hold the whole palette before the loop below reads it; with 8 bits that is 54 +
  // 4 * 256 = 1078 bytes.
  if (blockSize < geoOffset) return false;

  std::unique_ptr<TiffWriterState> state(new TiffWriterState);
  state->geo = geo;
  state->width = width;
  state->height = height;
  state->bitsPerPixel = uint16_t(bits);
  state->rowBytes = uint32_t(rowBytes);
  // Rows of 300 bytes give 8192 / 300 = 27 rows per strip, and 100 such rows need (100 + 26) / 27
  // = 4 strips. A row longer than 8192 bytes would give 0, hence the minimum of one.
  state->rowsPerStrip = std::max<uint32_t>(1, uint32_t(kStripTarget / rowBytes));
  state->stripCount = uint32_t((uint64_t(height) + state->rowsPerStrip - 1) / state->rowsPerStrip);
  // Geo tags follow the palette in the block. A block too short for them is accepted only when geo
  // is not asked for.
  if (blockSize >= geoOffset + kGeoTagVarSize) {
    std::memcpy(state->geoTags.bytes.data(), block + geoOffset, kGeoTagVarSize);
    for (const GeoTagPlace& place : kGeoTagPlaces) {
      // FinishFile copies as many values as the count says, so a count above the place's capacity
      // would make it read past the stored values.
      if (state->geoTags.Count(place) > place.capacity) return false;
    }
  } else if (geo) {
    return false;
  }

  // The directory offset in the last four bytes stays 0 until FinishFile knows it.
  uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  if (!TiffWriteAt(file, 0, header, sizeof header)) return false;
  state->position = sizeof header;
  if (colours != 0) {
    std::vector<uint8_t> map(size_t(colours) * 6);
    // 8-bit components scaled to the full 16-bit range (255 becomes 65535).
    for (uint32_t i = 0; i < colours; ++i) {
      // The map holds all reds, then all greens, then all blues, so colour i lands at entries i,
      // colours + i and 2 * colours + i.
      const uint8_t* entry = block + kPaletteOffset + 4 * i;  // blue, green, red, 0
      PutLE16(map.data() + 2 * i, entry[2] * 257u);
      PutLE16(map.data() + 2 * (colours + i), entry[1] * 257u);
      PutLE16(map.data() + 2 * (2 * colours + i), entry[0] * 257u);
    }
    if (!TiffWriteAt(file, state->position, map.data(), map.size())) return false;
    state->position += map.size();
  }
  session.tiffWriter = std::move(state);
  return true;
}

// Appends bytes at the writer's position; offsets must stay within 32 bits.
bool Append(FILE* file, TiffWriterState& s, const void* data, size_t n, uint32_t* offset = nullptr) {
  // The position advances only after a successful write, so offsets handed out follow one another
  // without gaps.
  if (s.position + n > 0xFFFFFFFFu) return false;
  if (offset != nullptr) *offset = uint32_t(s.position);
  if (!TiffWriteAt(file, s.position, data, n)) return false;
  s.position += n;
  return true;
}

// Everything a directory entry points at is appended before the directory itself, because each
// entry needs the final offset of its data.
bool FinishFile(FILE* file, TiffWriterState& s) {
  const uint32_t bits = s.bitsPerPixel;
  uint32_t bitsOffset = 0;
  // Three 16-bit sample depths take 6 bytes and don't fit an entry's 4-byte field, so they are
  // stored apart and the entry holds their offset.
  if (bits == 24) {
    uint8_t v[6];
    for (int i = 0; i < 3; ++i) PutLE16(v + 2 * i, 8);
    if (!Append(file, s, v, sizeof v, &bitsOffset)) return false;
  }
  uint8_t resolution[8];
  // The fraction 96/1 together with resolution unit 2 means 96 pixels per inch.
  PutLE32(resolution, 96);
  PutLE32(resolution + 4, 1);
  uint32_t xOffset = 0;
  uint32_t yOffset = 0;
  if (!Append(file, s, resolution, 8, &xOffset) || !Append(file, s, resolution, 8, &yOffset)) return false;
  // With one strip the entry holds the offset or byte count itself; with more it holds the offset
  // of a table of them.
  uint32_t offsetsValue = s.stripOffsets[0];
  uint32_t countsValue = s.stripByteCounts[0];
  if (s.stripCount > 1) {
    std::vector<uint8_t> table(size_t(s.stripCount) * 4);
    for (uint32_t i = 0; i < s.stripCount; ++i) PutLE32(table.data() + 4 * i, s.stripOffsets[i]);
    if (!Append(file, s, table.data(), table.size(), &offsetsValue)) return false;
    for (uint32_t i = 0; i < s.stripCount; ++i) PutLE32(table.data() + 4 * i, s.stripByteCounts[i]);
    if (!Append(file, s, table.data(), table.size(), &countsValue)) return false;
  }

  const uint32_t colours = bits <= 8 ? 1u << bits : 0;
  // One-bit images are written as photometric 1 without a ColorMap entry; depths 2, 4 and 8 get
  // photometric 3 and the map.
  const bool palette = bits != 1 && colours != 0;
  const uint32_t photometric = bits == 24 ? 2 : palette ? 3 : 1;
  std::vector<TiffEntry> entries = {
      MakeEntry(kTagImageWidth, kTiffLong, 1, s.width),
      MakeEntry(kTagImageLength, kTiffLong, 1, s.height),
      MakeEntry(kTagBitsPerSample, kTiffShort, bits == 24 ? 3 : 1, bits == 24 ? bitsOffset : bits),
      MakeEntry(kTagCompression, kTiffShort, 1, kCompressionNone),
      MakeEntry(kTagPhotometric, kTiffShort, 1, photometric),
      MakeEntry(kTagStripOffsets, kTiffLong, s.stripCount, offsetsValue),
      MakeEntry(kTagSamplesPerPixel, kTiffShort, 1, bits == 24 ? 3 : 1),
      MakeEntry(kTagRowsPerStrip, kTiffLong, 1, s.rowsPerStrip),
      MakeEntry(kTagStripByteCounts, kTiffLong, s.stripCount, countsValue),
      MakeEntry(kTagXResolution, kTiffRational, 1, xOffset),
      MakeEntry(kTagYResolution, kTiffRational, 1, yOffset),
      MakeEntry(kTagResolutionUnit, kTiffShort, 1, 2),
  };
  // Offset 8 is where WriteHeader put the map, right after the 8-byte header. Anything written
  // between the two would make this value wrong.
  if (palette) entries.push_back(MakeEntry(kTagColorMap, kTiffShort, 3 * colours, 8));
  if (!s.geo) entries.push_back(MakeEntry(kTagOrientation, kTiffShort, 1, 1));
  for (const GeoTagPlace& place : kGeoTagPlaces) {
    const uint32_t count = s.geoTags.Count(place);
    if (count == 0) continue;
    const size_t size = size_t(count) * TiffTypeSize(place.type);
    TiffEntry e = MakeEntry(place.tag, place.type, count, 0);
    // Values of up to 4 bytes sit in the entry itself, so two shorts stay inline while three are
    // appended and referred to by offset.
    if (size <= 4) {
      std::memcpy(e.field, s.geoTags.Values(place), size);
    } else {
      uint32_t at = 0;
      if (!Append(file, s, s.geoTags.Values(place), size, &at)) return false;
      PutLE32(e.field, at);
    }
    entries.push_back(e);
  }
  // Readers expect the entries in ascending tag order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });

  // The layout is a 2-byte entry count, 12 bytes per entry and a 4-byte offset of the next
  // directory, left 0 because there is none. Thirteen entries take 2 + 156 + 4 = 162 bytes.
  std::vector<uint8_t> dir(2 + 12 * entries.size() + 4, 0);
  PutLE16(dir.data(), uint32_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* p = dir.data() + 2 + 12 * i;
    PutLE16(p, entries[i].tag);
    PutLE16(p + 2, entries[i].type);
    PutLE32(p + 4, entries[i].count);
    std::memcpy(p + 8, entries[i].field, 4);
  }
  uint32_t dirOffset = 0;
  if (!Append(file, s, dir.data(), dir.size(), &dirOffset)) return false;
  // The header is rewritten last, so the file points at a directory only once that directory has
  // been written.
  uint8_t header[8] = {'I', 'I', 42, 0};
  PutLE32(header + 4, dirOffset);
  return TiffWriteAt(file, 0, header, sizeof header) && std::fflush(file) == 0;
}

bool WriteBand(ImageFileSession& session, FILE* file, const ImageInfo& info, TiffWriterState& s, uint32_t firstRow,
               uint32_t rowCount, const uint8_t* src) {
  const uint64_t end = uint64_t(firstRow) + rowCount;
  // Bands must follow one another without gaps or repeats, starting at row 0, because strip data
  // is only ever appended.
  if (src == nullptr || rowCount == 0 || firstRow != s.nextRow || end > s.height || info.rowStride < s.rowBytes) {
    return false;
  }
  if (firstRow == 0) {
    try {
      s.stripOffsets.assign(s.stripCount, 0);
      s.stripByteCounts.assign(s.stripCount, 0);
    } catch (const std::bad_alloc&) {
      session.Message(kMsgTiffWriteAllocTables);
      return false;
    }
  }
  // The clamp limits the buffer to the image's own rows and moves no strip border: when it
  // applies, there is just one strip.
  const uint32_t rowsPerStrip = std::min(s.rowsPerStrip, s.height);
  std::vector<uint8_t> out;
  try {
    out.resize(size_t(rowsPerStrip) * s.rowBytes);
  } catch (const std::bad_alloc&) {
    session.Message(kMsgTiffWriteAllocBuffer);
    return false;
  }
  // With 27 rows per strip, a band of rows 20 to 59 touches strips 0 to 2: rows 20 to 26 of strip
  // 0, all of strip 1 and rows 0 to 5 of strip 2.
  const uint32_t s0 = firstRow / rowsPerStrip;
  const uint32_t s1 = uint32_t((end - 1) / rowsPerStrip);
  for (uint32_t i = s0; i <= s1; ++i) {
    const uint64_t stripStart = uint64_t(i) * rowsPerStrip;
    const uint32_t skip = uint32_t(std::max<uint64_t>(firstRow, stripStart) - stripStart);
    const uint32_t stop = uint32_t(std::min<uint64_t>(end, stripStart + rowsPerStrip) - stripStart);
    size_t collected = 0;
    for (uint32_t row = skip; row < stop; ++row) {
      uint8_t* dest = out.data() + collected;
      // Only rowBytes are copied, which drops the padding that rowStride may add to each source
      // row.
      std::memcpy(dest, src + (stripStart + row - firstRow) * info.rowStride, s.rowBytes);
      if (s.bitsPerPixel == 24) {
        // Source pixels are blue, green, red; photometric 2 needs red first.
        for (uint32_t k = 0; k + 2 < s.rowBytes; k += 3) std::swap(dest[k], dest[k + 2]);
      }
      collected += s.rowBytes;
    }
    uint32_t at = 0;
    if (!Append(file, s, out.data(), collected, &at)) return false;
    if (skip != 0) {  // the strip was begun by the previous band
      // Nothing else is appended between bands, so these bytes directly follow the strip's earlier
      // ones. The offset stays and the count grows: 20 rows of 300 bytes plus 7 more make 6000 +
      // 2100 = 8100.
      s.stripOffsets[i] = s.savedOffset;
      s.stripByteCounts[i] = s.savedByteCount + uint32_t(collected);
    } else {
      s.stripOffsets[i] = at;
      s.stripByteCounts[i] = uint32_t(collected);
    }
    s.savedOffset = s.stripOffsets[i];
    s.savedByteCount = s.stripByteCounts[i];
  }
  s.nextRow = uint32_t(end);
  if (end < s.height) return true;
  return FinishFile(file, s);
}

}  // namespace

bool TiffWriteHeader(ImageFileSession& session, FILE* file, const ImageInfo& info, const uint8_t* headerBlock,
                     bool geo) {
  // An earlier unfinished writer is dropped first, even if the arguments are then refused.
  session.tiffWriter.reset();
  if (file == nullptr || headerBlock == nullptr) return false;
  try {
    return WriteHeader(session, file, info, headerBlock, geo);
  } catch (const std::bad_alloc&) {
    session.Message(kMsgTiffWriteAllocBuffer);
    return false;
  }
}

bool TiffWriteRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow, uint32_t rowCount,
                   const uint8_t* src, bool geo) {
  TiffWriterState* state = session.tiffWriter.get();
  // A refusal here keeps the writer, unlike a failure in WriteBand, which ends it.
  if (file == nullptr || state == nullptr || state->geo != geo) return false;
  bool ok = false;
  try {
    ok = WriteBand(session, file, info, *state, firstRow, rowCount, src);
  } catch (const std::bad_alloc&) {
    // Reached when the tables or directory built in FinishFile can't be allocated; WriteBand
    // handles its own two allocations.
    session.Message(kMsgTiffWriteAllocBuffer);
  }
  if (!ok || state->nextRow >= state->height) session.tiffWriter.reset();
  return ok;
}

}  // namespace korvanta
