// TIFF open: header, first image file directory, GeoTIFF tags and the BMP-style header block.
#include <cstring>
#include <new>

#include "imagefile/tiff_common.h"
#include "imagefile/tiff_file.h"

namespace korvanta {
namespace {

// The header block starts like a BMP file: a 14-byte file header, then a 40-byte information
// header, so the palette begins at 14 + 40 = 54.
constexpr uint32_t kInfoHeaderOffset = 14;
constexpr uint32_t kPaletteOffset = 54;

struct PaletteColour {
  uint8_t red, green, blue;
};

// Reads one directory; every value is checked against the file before it is used.
class DirectoryReader {
 public:
  // Keeps a reference to the session and the bare file pointer without owning either, so both must
  // outlive the reader.
  DirectoryReader(ImageFileSession& session, FILE* file, uint64_t fileSize, bool bigEndian)
      : session_(session), file_(file), fileSize_(fileSize), bigEndian_(bigEndian) {}

  uint16_t Swap16(const uint8_t* p) const { return bigEndian_ ? uint16_t((p[0] << 8) | p[1]) : GetLE16(p); }
  uint32_t Swap32(const uint8_t* p) const {
    return bigEndian_ ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3] : GetLE32(p);
  }

  // Up to maxCount values of the entry, little-endian, element by element. False when they lie
  // outside the file.
  bool Values(const TiffEntry& e, uint32_t maxCount, std::vector<uint8_t>& out) const {
    // Whether the values sit in the entry itself or at an offset depends on the whole count, not
    // on the part asked for. Three SHORTs take 6 bytes, so the field holds an offset even when
    // only the first value is wanted.
    const uint32_t size = TiffTypeSize(e.type);
    const uint64_t total = uint64_t(size) * e.count;
    const uint32_t n = e.count < maxCount ? e.count : maxCount;
    // The buffer is allocated before the file range is checked, so callers that pass the entry's
    // full count bound it first, with ValuesFit or the test in StripArray.
    out.assign(size_t(n) * size, 0);
    if (out.empty()) return true;
    if (total <= 4) {
      std::memcpy(out.data(), e.field, out.size());
    } else if (!TiffReadAt(file_, fileSize_, Swap32(e.field), out.data(), out.size())) {
      return false;
    }
    // Inline values fill the field from its first byte, so swapping by element works for them too:
    // a big-endian SHORT 8 is stored as 00 08 and becomes 08 00.
    if (bigEndian_) TiffSwapElements(out.data(), n, size);
    return true;
  }

  // The first value of an integer entry; false for other types or an unreadable value.
  bool First(const TiffEntry& e, uint32_t& value) const {
    // Values succeeds with an empty result for a count of zero, so without this test v[0] below
    // would read past the end.
    if (e.count == 0) return false;
    if (e.type != kTiffByte && e.type != kTiffShort && e.type != kTiffLong && e.type != kTiffSLong) return false;
    std::vector<uint8_t> v;
    if (!Values(e, 1, v)) return false;
    value = e.type == kTiffByte ? v[0] : e.type == kTiffShort ? GetLE16(v.data()) : GetLE32(v.data());
    return true;
  }

  // StripOffsets or StripByteCounts, widened to 32 bits.
  bool StripArray(const TiffEntry& e, std::vector<uint32_t>& out, const char* allocMessage) const {
    // The caller lets only SHORT, LONG and SLONG through, so the size is 2 or 4 and the loop needs
    // no third case.
    const uint32_t size = TiffTypeSize(e.type);
    // Limits the allocation by the file's size. The product is taken in 64 bits because a count
    // near 2^32 times 4 would wrap in 32.
    if (uint64_t(size) * e.count > 4 && uint64_t(size) * e.count > fileSize_) return false;
    try {
      std::vector<uint8_t> raw;
      if (!Values(e, e.count, raw)) return false;
      out.resize(e.count);
      for (uint32_t i = 0; i < e.count; ++i) {
        out[i] = size == 2 ? GetLE16(raw.data() + 2 * i) : GetLE32(raw.data() + 4 * i);
      }
    } catch (const std::bad_alloc&) {
      // Running out of memory is reported but does not fail the entry: the array stays empty and
      // the open goes on.
      session_.Message(allocMessage);
      out.clear();
    }
    return true;
  }

  // Up to 4 bytes lie in the entry itself, so they fit whatever the file's size. For more, this
  // only compares the length with the file; Values checks the actual position.
  bool ValuesFit(const TiffEntry& e) const {
    const uint64_t total = uint64_t(TiffTypeSize(e.type)) * e.count;
    return total <= 4 || total <= fileSize_;
  }

 private:
  ImageFileSession& session_;
  FILE* file_;
  uint64_t fileSize_;
  bool bigEndian_;
};

// Grey level of palette entry i of an n-entry palette; WhiteIsZero files count from white.
uint8_t GreyLevel(uint32_t i, uint32_t n, uint16_t photometric) {
  // n must be at least 2, or the division is by zero. Four entries give 0, 85, 170 and 255, or the
  // reverse when photometric is 0.
  uint32_t level = i * 255 / (n - 1);
  return uint8_t(photometric == 0 ? 255 - level : level);
}

// Used for a 16-entry palette when the file has no ColorMap and its photometric value is neither 0
// nor 1.
constexpr PaletteColour kSixteenColours[16] = {{0, 0, 0},       {0, 0, 128},   {0, 128, 0},   {0, 128, 128},
                                               {128, 0, 0},     {128, 0, 128}, {128, 128, 0}, {128, 128, 128},
                                               {192, 192, 192}, {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
                                               {255, 0, 0},     {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};

// Keeps bitsPerPixel to 1, 2, 4, 8, 16 or 24. Later steps rely on this: the value fits the 8-bit
// field of ImageInfo, and a palette has at most 256 entries, the size of DirectoryExtras::palette.
bool SupportedDepth(uint16_t samplesPerPixel, uint16_t bitsPerSample) {
  if (samplesPerPixel == 3) return bitsPerSample == 8;
  if (samplesPerPixel != 1) return false;
  return bitsPerSample == 1 || bitsPerSample == 2 || bitsPerSample == 4 || bitsPerSample == 8 || bitsPerSample == 16;
}

// What the entries give beyond the directory itself.
struct DirectoryExtras {
  GeoTagVar geo;
  // The tiepoint count as the file states it, before it is cut to the record's capacity; the
  // choice between TIFF and GeoTIFF rests on it.
  uint32_t tiepointCountRead = 0;
  PaletteColour palette[256] = {};
};

// The header and the raw entries of the first directory; false (with the format's message) when
// they cannot be read.
bool ReadFirstDirectory(ImageFileSession& session, FILE* file, uint64_t& fileSize, bool& big,
                        std::vector<uint8_t>& entries) {
  uint8_t header[8];
  if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(header, 1, 8, file) != 8) {
    session.Message(kMsgTiffReadHeader);
    return false;
  }
  // The byte order must be settled first, since the version and the directory offset can't be
  // decoded without it.
  const bool little = header[0] == 'I' && header[1] == 'I';
  big = header[0] == 'M' && header[1] == 'M';
  if (!little && !big) {
    session.Message(kMsgTiffNotTiff);
    return false;
  }
  if (!StreamSize(file, &fileSize)) {
    session.Message(kMsgTiffReadHeader);
    return false;
  }
  const DirectoryReader reader(session, file, fileSize, big);
  const uint16_t version = reader.Swap16(header + 2);
  const uint32_t ifdOffset = reader.Swap32(header + 4);
  if (version != 42) {
    session.Message(kMsgTiffNotTiff);
    return false;
  }
  uint8_t countBytes[2];
  // An offset below 8 would place the directory inside the 8-byte file header.
  if (ifdOffset < 8 || !TiffReadAt(file, fileSize, ifdOffset, countBytes, 2)) {
    session.Message(kMsgTiffNoFirstIfd);
    return false;
  }
  // A 16-bit count keeps the entry buffer at 65535 * 12 = 786420 bytes or less.
  const uint32_t entryCount = reader.Swap16(countBytes);
  try {
    entries.resize(size_t(entryCount) * 12);
  } catch (const std::bad_alloc&) {
    session.Message(kMsgTiffAllocTagBuff);
    return false;
  }
  // The next-directory offset after the entries is not followed, so it need not be there.
  if (!TiffReadAt(file, fileSize, uint64_t(ifdOffset) + 2, entries.data(), entries.size())) {
    session.Message(kMsgTiffNoData);
    return false;
  }
  return true;
}

// StripOffsets or StripByteCounts; false when the values lie outside the file.
bool ReadStripEntry(const DirectoryReader& reader, const TiffEntry& e, TIFDVar& dir) {
  if (e.type != kTiffShort && e.type != kTiffLong && e.type != kTiffSLong) return true;
  const bool offsets = e.tag == kTagStripOffsets;
  std::vector<uint32_t>& array = offsets ? dir.hStripOffsets : dir.hStripByteCnt;
  if (!reader.StripArray(e, array, offsets ? kMsgTiffAllocStripOffsets : kMsgTiffAllocStripByteCnt)) return false;
  // The type is recorded only when values were stored, so it stays 0 for an array that is missing
  // or empty.
  if (!array.empty()) (offsets ? dir.stripOffsetType : dir.stripByteCntType) = e.type;
  return true;
}

// The ColorMap: the high bytes of its red, green and blue thirds.
bool ReadColourMap(ImageFileSession& session, const DirectoryReader& reader, const TiffEntry& e, TIFDVar& dir,
                   PaletteColour* palette) {
  if (e.type != kTiffShort) return true;
  if (!reader.ValuesFit(e)) return false;
  std::vector<uint8_t> v;
  try {
    if (!reader.Values(e, e.count, v)) return false;
  } catch (const std::bad_alloc&) {
    // The open goes on without the map: colourMap stays false, and WriteHeaderBlock picks a
    // substitute palette.
    session.Message(kMsgTiffAllocTemp);
    return true;
  }
  // The map holds all reds, then all greens, then all blues. With 768 values a third is 256, so
  // the green of entry 0 is value 256 and its blue is value 512. Values left each number
  // little-endian, which puts its high byte at the odd index.
  const uint32_t third = e.count / 3;
  dir.colourMap = true;
  for (uint32_t j = 0; j < third && j < 256; ++j) {
    palette[j].red = v[2 * j + 1];
    palette[j].green = v[2 * (third + j) + 1];
    palette[j].blue = v[2 * (2 * third + j) + 1];
  }
  return true;
}

// A GeoTIFF tag, kept in the geo record; other tags are ignored.
bool ReadGeoEntry(const DirectoryReader& reader, const TiffEntry& e, DirectoryExtras& extras) {
  for (const GeoTagPlace& place : kGeoTagPlaces) {
    if (place.tag != e.tag) continue;
    // A known tag with an unexpected type is skipped without failing the open, because its values
    // would not match the element size of the place.
    if (e.type != place.type) return true;
    // Values beyond the record's place are cut; the count kept is the count stored.
    const uint32_t kept = e.count < place.capacity ? e.count : place.capacity;
    std::vector<uint8_t> v;
    if (!reader.Values(e, kept, v)) return false;
    if (!v.empty()) std::memcpy(extras.geo.Values(place), v.data(), v.size());
    extras.geo.SetCount(place, kept);
    if (e.tag == kTagModelTiepoint) extras.tiepointCountRead = e.count;
    return true;
  }
  return true;
}

// One entry into the directory; false when its values lie outside the file.
bool ReadEntry(ImageFileSession& session, const DirectoryReader& reader, const TiffEntry& e, TIFDVar& dir,
               DirectoryExtras& extras) {
  uint32_t value = 0;
  switch (e.tag) {
    case kTagImageWidth:
      if (reader.First(e, value) && value != 0) dir.imageWidth = value;
      return true;
    case kTagImageLength:
      if (reader.First(e, value)) dir.imageLength = value;
      return true;
    case kTagBitsPerSample:
      // An RGB file lists one depth per sample, but only the first is taken, as the depth of all
      // three.
      if (!reader.ValuesFit(e)) return false;
      if (reader.First(e, value)) dir.bitsPerSample = uint16_t(value);
      return true;
    case kTagCompression:
      if (reader.First(e, value)) dir.compression = uint16_t(value);
      return true;
    case kTagPhotometric:
      if (reader.First(e, value)) dir.photometric = uint16_t(value);
      return true;
    case kTagOrientation:
      if (!reader.First(e, value)) return true;
      // Orientation 2 sets only the mirror flag, 4 only the bottom-up flag, and 3 sets both. Any
      // other value clears both.
      dir.mirror = value == 2 || value == 3;
      dir.bottomUp = value == 3 || value == 4;
      return true;
    case kTagSamplesPerPixel:
      if (reader.First(e, value)) dir.samplesPerPixel = uint16_t(value);
      return true;
    case kTagRowsPerStrip:
      if (reader.First(e, value)) dir.rowsPerStrip = value;
      return true;
    case kTagStripOffsets:
    case kTagStripByteCounts:
      return ReadStripEntry(reader, e, dir);
    case kTagColorMap:
      return ReadColourMap(session, reader, e, dir, extras.palette);
    case kTagCopyright:
      PutLE32(extras.geo.bytes.data() + kGeoCopyrightCountOffset, e.count);
      return true;
    default:
      return ReadGeoEntry(reader, e, extras);
  }
}

// Made-up byte counts for strips without them: the distance to the next strip, the rest of the image
// for the last one.
bool MakeUpByteCounts(ImageFileSession& session, TIFDVar& dir) {
  // Nothing to do without offsets, or when the file supplied its own counts. Past this line n is
  // at least 1, so the n - 1 below is valid.
  if (dir.hStripOffsets.empty() || !dir.hStripByteCnt.empty()) return true;
  try {
    const size_t n = dir.hStripOffsets.size();
    dir.hStripByteCnt.resize(n);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      dir.hStripByteCnt[i] = dir.hStripOffsets[i + 1] - dir.hStripOffsets[i];
      sum += dir.hStripByteCnt[i];
    }
    // The last strip has no successor to measure against. With offsets 8, 1008 and 2008, rowBytes
    // 100 and 25 rows, the counts are 1000, 1000 and 2500 - 2000 = 500.
    dir.hStripByteCnt[n - 1] = uint32_t(uint64_t(dir.rowBytes) * dir.imageLength) - sum;
    dir.stripByteCntType = dir.stripOffsetType;
  } catch (const std::bad_alloc&) {
    session.Message(kMsgTiffAllocCounts);
    return false;
  }
  return true;
}

// The BMP-style file header, information header and palette, then the geo record; returns its size.
uint16_t WriteHeaderBlock(const TIFDVar& dir, const DirectoryExtras& extras, uint32_t paletteSize, uint64_t imageBytes,
                          uint8_t* b) {
  // Clears only the two headers, so the fields not set below read as zero. The palette and the geo
  // record overwrite all their own bytes.
  std::memset(b, 0, kPaletteOffset);
  PutLE16(b, kFormatBmp);
  PutLE32(b + 2, uint32_t(54 + 4 * paletteSize + imageBytes));
  // The BMP fields leave the geo record out. For 8 bits per pixel this offset is 54 + 1024 = 1078,
  // while the returned block size is 1078 + 1888 = 2966.
  PutLE32(b + 10, 54 + 4 * paletteSize);
  PutLE32(b + kInfoHeaderOffset, 40);
  PutLE32(b + 18, dir.imageWidth);
  PutLE32(b + 22, dir.imageLength);
  PutLE16(b + 26, 1);
  PutLE16(b + 28, dir.bitsPerPixel);
  PutLE32(b + 34, uint32_t(imageBytes));
  PutLE32(b + 46, paletteSize);

  uint8_t* entry = b + kPaletteOffset;
  // A ColorMap wins over everything else. Two-entry palettes are always grey, with each
  // photometric value but 0 counted from black; larger ones are grey only for photometric 0 and 1.
  // What remains gets the sixteen fixed colours, or stays black for 4 or 256 entries.
  for (uint32_t i = 0; i < paletteSize; ++i, entry += 4) {
    PaletteColour c = {0, 0, 0};
    if (dir.colourMap) {
      c = extras.palette[i];
    } else if (paletteSize == 2) {
      const uint8_t level = GreyLevel(i, 2, dir.photometric == 0 ? 0 : 1);
      c = {level, level, level};
    } else if (dir.photometric < 2) {
      const uint8_t level = GreyLevel(i, paletteSize, dir.photometric);
      c = {level, level, level};
    } else if (paletteSize == 16) {
      c = kSixteenColours[i];
    }
    // BMP palette entries are stored as blue, green, red and a zero byte.
    entry[0] = c.blue;
    entry[1] = c.green;
    entry[2] = c.red;
    entry[3] = 0;
  }
  // The loop leaves entry just past the palette. Without a palette, the record directly follows
  // the headers at offset 54.
  std::memcpy(entry, extras.geo.bytes.data(), kGeoTagVarSize);
  return uint16_t(54 + 4 * paletteSize + kGeoTagVarSize);
}

// Gives up on the directory with the format's message.
bool Refuse(ImageFileSession& session, const char* message) {
  // A null message means the failing step has already reported its own. Dropping the directory
  // keeps later calls from finding one that is only partly filled.
  if (message != nullptr) session.Message(message);
  session.tiffDirectory.reset();
  return false;
}

// Reads the raw entries, decodes them into the session's directory, derives the row sizes, then
// fills info and the header block. The order matters: made-up byte counts need rowBytes, and the
// strip check needs the byte counts.
bool OpenDirectory(ImageFileSession& session, FILE* file, ImageInfo& info, uint8_t* headerBlock) {
  uint64_t fileSize = 0;
  bool big = false;
  std::vector<uint8_t> entries;
  if (!ReadFirstDirectory(session, file, fileSize, big, entries)) return false;
  const DirectoryReader reader(session, file, fileSize, big);

  if (!session.tiffDirectory) session.tiffDirectory.reset(new TIFDVar);
  TIFDVar& dir = *session.tiffDirectory;
  // A directory left by an earlier open is reset, so tags absent from this file get their
  // defaults, such as one sample of 1 bit without compression, and not the previous file's values.
  dir = TIFDVar();
  dir.bigEndian = big;
  dir.fileSize = fileSize;
  DirectoryExtras extras;
  bool readable = true;
  for (size_t at = 0; at < entries.size() && readable; at += 12) {
    const uint8_t* p = entries.data() + at;
    TiffEntry e;
    e.tag = reader.Swap16(p);
    e.type = reader.Swap16(p + 2);
    e.count = reader.Swap32(p + 4);
    // The field stays in file order, because whether it is a value or an offset is known only from
    // the type and count.
    std::memcpy(e.field, p + 8, 4);
    if (TiffTypeSize(e.type) == 0) continue;  // a type TIFF 6.0 does not define
    readable = ReadEntry(session, reader, e, dir, extras);
  }
  entries.clear();
  if (!readable || dir.imageWidth == 0 || dir.imageLength == 0 ||
      !SupportedDepth(dir.samplesPerPixel, dir.bitsPerSample))
    return Refuse(session, kMsgTiffNoData);
  // Without RowsPerStrip the whole image counts as one strip.
  if (dir.rowsPerStrip == 0) dir.rowsPerStrip = dir.imageLength;

  dir.bitsPerPixel = uint16_t(dir.samplesPerPixel * dir.bitsPerSample);
  const uint64_t rowBits = uint64_t(dir.bitsPerPixel) * dir.imageWidth;
  // The stride pads rows to 4 bytes as BMP does, while rowBytes below is the packed TIFF row. Ten
  // 24-bit pixels are 240 bits: a stride of 32 and 30 packed bytes.
  const uint64_t rowStride = (rowBits + 31) / 32 * 4;
  // 1 bit gives 2 entries and 8 bits give 256; 16-bit and 24-bit images have no palette.
  const uint32_t paletteSize = dir.bitsPerPixel <= 8 ? 1u << dir.bitsPerPixel : 0;
  const uint64_t imageBytes = rowStride * dir.imageLength;
  if (54 + 4 * uint64_t(paletteSize) + imageBytes > 0xFFFFFFFFu) return Refuse(session, kMsgTiffNoData);
  dir.rowBytes = uint32_t((rowBits + 7) / 8);

  // Six values are a single tiepoint. A file with another number is reported as plain TIFF, though
  // its geographic tags still go into the header block.
  info.formatCode = extras.tiepointCountRead == 6 ? kFormatGeoTiff : kFormatTiff;
  info.width = dir.imageWidth;
  info.height = dir.imageLength;
  info.bytesPerPixel = dir.samplesPerPixel;
  info.bitsPerPixel = uint8_t(dir.bitsPerPixel);
  info.rowStride = uint32_t(rowStride);
  if (!MakeUpByteCounts(session, dir)) return Refuse(session, nullptr);
  dir.stripsHoldImage = TiffStripsHoldImage(dir);
  // Set last, so a failed open leaves headerSize as the caller passed it, and ReadImageRows takes
  // zero as not open.
  info.headerSize = WriteHeaderBlock(dir, extras, paletteSize, imageBytes, headerBlock);
  return true;
}

}  // namespace

bool TiffOpen(ImageFileSession& session, FILE* file, ImageInfo& info, uint8_t* headerBlock) {
  if (file == nullptr || headerBlock == nullptr) {
    session.Message(kMsgTiffReadHeader);
    return false;
  }
  // Catches allocation failures that the steps below do not handle themselves, such as that of the
  // directory object, so bad_alloc does not reach the caller.
  try {
    return OpenDirectory(session, file, info, headerBlock);
  } catch (const std::bad_alloc&) {
    session.Message(kMsgTiffAllocTagBuff);
    session.tiffDirectory.reset();
    return false;
  }
}

}  // namespace korvanta
