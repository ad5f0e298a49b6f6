// Builds small TIFF and GeoTIFF files for the tests and for tools/tiffgen: either byte order, strips,
// PackBits, modified Huffman, palettes, 16-bit samples, Orientation and the geographic tags.
#ifndef KORVANTA_TESTS_TIFF_TIFF_BUILDER_H
#define KORVANTA_TESTS_TIFF_TIFF_BUILDER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "imagefile/tiff_huffman.h"

namespace kvtiff {

// An extra directory entry; values are little-endian elements of the type's size.
struct RawEntry {
  uint16_t tag;
  uint16_t type;
  // Written to the file as given and not checked against values, so an entry in extra can claim
  // more or fewer elements than it carries.
  uint32_t count;
  std::vector<uint8_t> values;
};

// A TIFF file for the tests to build: the picture, its tags and how they are stored.
struct TestTiff {
  uint32_t width = 16;
  uint32_t height = 16;
  uint16_t bitsPerSample = 8;
  uint16_t samplesPerPixel = 1;
  uint16_t photometric = 1;
  uint16_t compression = 1;   // 1, 2 and 32773 are encoded; any other value stores the rows as they are
  // A value above height still gives a single strip, but the tag keeps the value as given.
  uint32_t rowsPerStrip = 0;  // 0: one strip and no RowsPerStrip tag
  bool bigEndian = false;
  uint16_t orientation = 0;   // 0: no Orientation tag
  bool shortStripTags = false;  // StripOffsets and StripByteCounts as SHORT
  std::vector<uint16_t> colorMap;  // 3 x 2^bits values; empty: no ColorMap
  std::vector<double> tiepoints;
  std::vector<double> pixelScale;
  std::vector<double> transformation;
  std::vector<double> geoDoubles;
  std::vector<uint16_t> geoKeys;
  std::string geoAscii;  // written with its terminating NUL when not empty
  std::vector<RawEntry> extra;
  std::set<uint16_t> omit;  // standard tags to leave out
  // height rows of packed row bytes; 16-bit samples little-endian, colour samples R, G, B.
  std::vector<uint8_t> pixels;

  uint32_t BitsPerPixel() const { return uint32_t(bitsPerSample) * samplesPerPixel; }
  // Bits rounded up to whole bytes here, and to whole 4-byte words in Stride. Five pixels of 24
  // bits are 120 bits: 15 row bytes, stride 16. The product is taken in 64 bits so that a large
  // width does not wrap before the division.
  uint32_t RowBytes() const { return uint32_t((uint64_t(width) * BitsPerPixel() + 7) / 8); }
  uint32_t Stride() const { return uint32_t((uint64_t(width) * BitsPerPixel() + 31) / 32 * 4); }
};

// Deterministic pixels for the spec's geometry.
inline void FillPattern(TestTiff& spec, uint32_t seed = 1) {
  // The buffer is sized from the current geometry, so width, height, bits and samples must be set
  // before the call and left alone after it; EncodeStrip and ExpectedRows copy from pixels without
  // checking its size.
  spec.pixels.assign(size_t(spec.RowBytes()) * spec.height, 0);
  // Unsigned arithmetic wraps the same way on every platform, so a seed gives the same picture
  // everywhere.
  uint32_t state = seed * 2654435761u + 12345u;
  for (uint32_t y = 0; y < spec.height; ++y) {
    for (uint32_t i = 0; i < spec.RowBytes(); ++i) {
      // Runs of equal bytes mixed with noise, so that PackBits and run codes see both.
      state = state * 1103515245u + 12345u;
      // The row is cut into 7-byte stretches and every third one is a run, shifted by one stretch
      // per row. In row 0, bytes 0 to 6 are 0, bytes 7 to 20 are noise and bytes 21 to 27 are 3.
      const bool run = ((i / 7 + y) % 3) == 0;
      spec.pixels[size_t(y) * spec.RowBytes() + i] = run ? uint8_t(y * 5 + i / 7) : uint8_t(state >> 16);
    }
    // Clears the padding bits after the last pixel. Ten bilevel pixels leave a tail of 2, and
    // 0xFF00 >> 2 cut to a byte is 0xC0, which keeps the top two bits.
    const uint32_t tail = uint32_t(uint64_t(spec.width) * spec.BitsPerPixel() % 8);
    if (tail != 0) spec.pixels[size_t(y + 1) * spec.RowBytes() - 1] &= uint8_t(0xFF00u >> tail);
  }
}

// Smooth pixels that the codec keeps exactly at its lossless setting: gradients and blocks.
inline void FillSmooth(TestTiff& spec) {
  const uint32_t bits = spec.bitsPerSample;
  const uint32_t rowBytes = spec.RowBytes();
  spec.pixels.assign(size_t(rowBytes) * spec.height, 0);
  for (uint32_t y = 0; y < spec.height; ++y) {
    uint8_t* row = spec.pixels.data() + size_t(y) * rowBytes;
    for (uint32_t x = 0; x < spec.width; ++x) {
      for (uint32_t c = 0; c < spec.samplesPerPixel; ++c) {
        const uint32_t i = x * spec.samplesPerPixel + c;
        if (bits == 16) {
          // Stored low byte first whatever the file's byte order, since EncodeStrip does the swap
          // for big-endian files. The two casts keep the low 16 bits.
          const uint32_t v = x * 3 + y * 5 + c * 1000;
          row[2 * i] = uint8_t(v);
          row[2 * i + 1] = uint8_t(v >> 8);
        } else if (bits == 8) {
          // A slope of half a level per column plus a checkerboard of 32-pixel squares raised by
          // 40: x = 32, y = 0, c = 0 gives 16 + 40 = 56. Sums above 255 wrap in the cast.
          row[i] = uint8_t((x + 2 * y + 60 * c) / 2 + ((x / 32 + y / 32) % 2) * 40);
        } else {
          const uint32_t levels = 1u << bits;
          const uint32_t v = ((x / 8 + y / 6) % levels);
          // Packs from the high bits down, so with 4 bits sample 0 is shifted by 4 and sample 1 by
          // 0. The OR relies on the buffer having been zeroed, and a sample must not straddle
          // bytes, which holds for 1, 2 and 4 bits.
          row[i * bits / 8] |= uint8_t(v << (8 - bits - i * bits % 8));
        }
      }
    }
  }
}

// A growing buffer that hides the byte order from BuildTiff. The U methods and Elements append;
// Put16 and Put32 overwrite bytes that must already be there, for values known only later.
class ByteWriter {
 public:
  explicit ByteWriter(bool bigEndian) : big_(bigEndian) {}
  std::vector<uint8_t> bytes;

  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint32_t v) {
    if (big_) {
      U8(uint8_t(v >> 8));
      U8(uint8_t(v));
    } else {
      U8(uint8_t(v));
      U8(uint8_t(v >> 8));
    }
  }
  void U32(uint32_t v) {
    if (big_) {
      // The order of the halves and the order inside U16 together give the full order: 0x01020304
      // becomes 01 02 03 04 in a big-endian file and 04 03 02 01 in a little-endian one.
      U16(v >> 16);
      U16(v & 0xFFFF);
    } else {
      U16(v & 0xFFFF);
      U16(v >> 16);
    }
  }
  void Put16(size_t at, uint32_t v) {
    if (big_) {
      bytes[at] = uint8_t(v >> 8);
      bytes[at + 1] = uint8_t(v);
    } else {
      bytes[at] = uint8_t(v);
      bytes[at + 1] = uint8_t(v >> 8);
    }
  }
  void Put32(size_t at, uint32_t v) {
    // The high half comes first in a big-endian file and two bytes later in a little-endian one;
    // Put16 orders the bytes within each half.
    Put16(big_ ? at : at + 2, v >> 16);
    Put16(big_ ? at + 2 : at, v & 0xFFFF);
  }
  // Little-endian elements of elementSize bytes, in the file's order.
  void Elements(const std::vector<uint8_t>& le, uint32_t elementSize) {
    // The buffer must hold whole elements, as the inner loop reads elementSize bytes without a
    // bound, and elementSize must not be 0, as it is the step. With size 2, the bytes 34 12 go out
    // as 12 34 in a big-endian file.
    for (size_t i = 0; i < le.size(); i += elementSize) {
      for (uint32_t k = 0; k < elementSize; ++k) U8(le[i + (big_ ? elementSize - 1 - k : k)]);
    }
  }
  bool big() const { return big_; }

 private:
  bool big_;
};

// Encodes one row by itself, so no run crosses a row boundary. AA AA AA 01 02 02 becomes FE AA, 00
// 01, FF 02: a run of three, one literal, a run of two.
inline std::vector<uint8_t> PackBitsRow(const uint8_t* row, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      // A run of n is stored as 1 - n: 2 gives -1 and 128 gives -127. The limit of 128 keeps the
      // header from reaching -128, which PackBits reserves as a no-op.
      out.push_back(uint8_t(int8_t(1 - int(run))));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    // A literal grows until the next byte would start a pair, leaving that pair to the run branch.
    // It also stops at 128, whose header is 127, the largest literal header there is.
    size_t lit = 1;
    while (i + lit < n && lit < 128 && !(i + lit + 1 < n && row[i + lit] == row[i + lit + 1])) ++lit;
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), row + i, row + i + lit);
    i += lit;
  }
  return out;
}

// Collects codes, given as text of '0' and '1', into bytes from the high bit down. used_ counts
// the bits taken in the last byte; at 0 the next bit opens a new zeroed byte, so Align needs no
// fill bits of its own.
class BitWriter {
 public:
  std::vector<uint8_t> bytes;
  void Bits(const char* code) {
    for (const char* p = code; *p; ++p) {
      if (used_ == 0) bytes.push_back(0);
      if (*p == '1') bytes.back() |= uint8_t(0x80u >> used_);
      used_ = (used_ + 1) % 8;
    }
  }
  void Align() { used_ = 0; }

 private:
  int used_ = 0;
};

// Looks in the colour's own table, then in the make-up codes both colours share. BitWriter::Bits
// reads the result without a null check, so the tables must cover what HuffmanRun asks for: 0 to
// 63 and the multiples of 64 up to 2560.
inline const char* FindCode(const korvanta::HuffmanCode* codes, size_t n, uint32_t run) {
  for (size_t i = 0; i < n; ++i) {
    if (codes[i].run == run) return codes[i].bits;
  }
  for (const korvanta::HuffmanCode& c : korvanta::kExtendedMakeUpCodes) {
    if (c.run == run) return c.bits;
  }
  return nullptr;
}

inline void HuffmanRun(BitWriter& w, bool white, uint32_t run) {
  const korvanta::HuffmanCode* codes = white ? korvanta::kWhiteCodes : korvanta::kBlackCodes;
  const size_t n = white ? sizeof korvanta::kWhiteCodes / sizeof korvanta::kWhiteCodes[0]
                         : sizeof korvanta::kBlackCodes / sizeof korvanta::kBlackCodes[0];
  // A run is sent as make-up codes and then one terminating code below 64, even when that is 0. A
  // run of 2700 becomes 2560, 128 and 12; a run of exactly 2560 skips this loop and becomes 2560
  // and 0.
  while (run > 2560) {
    w.Bits(FindCode(codes, n, 2560));
    run -= 2560;
  }
  if (run >= 64) {
    w.Bits(FindCode(codes, n, run / 64 * 64));
    run %= 64;
  }
  w.Bits(FindCode(codes, n, run));
}

// One bilevel row; a pixel is white when its bit is 0 under WhiteIsZero, 1 otherwise.
inline void HuffmanRow(BitWriter& w, const uint8_t* row, uint32_t width, uint16_t photometric) {
  const uint32_t whiteBit = photometric == 0 ? 0 : 1;
  // A coded row starts with a white run, so one that starts black gets a white run of 0 first.
  // That pass does not advance x, but the colour flips and the next run has at least one pixel.
  // With photometric 1, the byte 0x0F gives white 0, black 4, white 4.
  bool white = true;
  uint32_t x = 0;
  while (x < width) {
    uint32_t run = 0;
    while (x + run < width && ((((row[(x + run) / 8] >> (7 - (x + run) % 8)) & 1u) == whiteBit) == white)) ++run;
    HuffmanRun(w, white, run);
    x += run;
    white = !white;
  }
  // Compression 2 starts each row on a byte boundary.
  w.Align();
}

inline std::vector<uint8_t> EncodeStrip(const TestTiff& spec, uint32_t firstRow, uint32_t rows) {
  const uint32_t rowBytes = spec.RowBytes();
  std::vector<uint8_t> rowData(rowBytes);
  std::vector<uint8_t> out;
  BitWriter bits;
  for (uint32_t y = firstRow; y < firstRow + rows; ++y) {
    std::memcpy(rowData.data(), spec.pixels.data() + size_t(y) * rowBytes, rowBytes);
    // Works on the row's copy, so spec stays unchanged, and comes before the compression so that
    // PackBits sees the bytes in file order.
    if (spec.bitsPerSample == 16 && spec.bigEndian) {
      for (uint32_t i = 0; i + 1 < rowBytes; i += 2) std::swap(rowData[i], rowData[i + 1]);
    }
    if (spec.compression == 32773) {
      std::vector<uint8_t> p = PackBitsRow(rowData.data(), rowBytes);
      out.insert(out.end(), p.begin(), p.end());
    } else if (spec.compression == 2) {
      HuffmanRow(bits, rowData.data(), spec.width, spec.photometric);
    } else {
      out.insert(out.end(), rowData.begin(), rowData.end());
    }
  }
  return spec.compression == 2 ? bits.bytes : out;
}

inline std::vector<uint8_t> DoublesLE(const std::vector<double>& v) {
  std::vector<uint8_t> out(v.size() * 8);
  for (size_t i = 0; i < v.size(); ++i) {
    // Shifting the integer image of the double gives little-endian bytes on a host of either
    // order. Entry values are held in this form until Elements puts them into the file's order.
    uint64_t bits;
    std::memcpy(&bits, &v[i], 8);
    for (int k = 0; k < 8; ++k) out[8 * i + k] = uint8_t(bits >> (8 * k));
  }
  return out;
}

inline std::vector<uint8_t> ShortsLE(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> out(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    out[2 * i] = uint8_t(v[i]);
    out[2 * i + 1] = uint8_t(v[i] >> 8);
  }
  return out;
}

inline std::vector<uint8_t> LongsLE(const std::vector<uint32_t>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(v[i] >> (8 * k));
  }
  return out;
}

inline uint32_t TypeSize(uint16_t type) {
  static const uint8_t sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  // Types from 13 up count as one byte, so Elements copies their values unswapped in either byte
  // order.
  return type < 13 ? sizes[type] : 1;
}

// The whole file: header, strips, out-of-line values, then the directory.
inline std::vector<uint8_t> BuildTiff(const TestTiff& spec) {
  ByteWriter w(spec.bigEndian);
  w.U8(spec.bigEndian ? 'M' : 'I');
  w.U8(spec.bigEndian ? 'M' : 'I');
  w.U16(42);
  // Placeholder for the directory offset, filled in by Put32 once the strips and values before the
  // directory are written.
  w.U32(0);

  const uint32_t rps = spec.rowsPerStrip == 0 ? spec.height : std::min(spec.rowsPerStrip, spec.height);
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> counts;
  // The last strip takes what is left: 16 rows at 5 per strip give strips of 5, 5, 5 and 1. With a
  // height of 0 the step is 0 too, but the loop does not run.
  for (uint32_t y = 0; y < spec.height; y += rps) {
    std::vector<uint8_t> strip = EncodeStrip(spec, y, std::min(rps, spec.height - y));
    offsets.push_back(uint32_t(w.bytes.size()));
    counts.push_back(uint32_t(strip.size()));
    w.bytes.insert(w.bytes.end(), strip.begin(), strip.end());
    // Keeps the next offset even, as TIFF asks. The byte count is already recorded, so it leaves
    // the pad byte out.
    if (w.bytes.size() % 2) w.U8(0);
  }

  std::vector<RawEntry> entries;
  auto add = [&](uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> values) {
    // omit applies to the entries added here and not to spec.extra, so a test can replace a
    // standard tag by omitting it and supplying its own entry.
    if (!spec.omit.count(tag)) entries.push_back({tag, type, count, std::move(values)});
  };
  auto stripTable = [&](const std::vector<uint32_t>& v) {
    if (!spec.shortStripTags) return LongsLE(v);
    // Keeps the low 16 bits, so the offsets are right only while the strips start below 65536.
    std::vector<uint16_t> s(v.begin(), v.end());
    return ShortsLE(s);
  };
  const uint16_t stripType = spec.shortStripTags ? 3 : 4;
  add(256, 4, 1, LongsLE({spec.width}));
  add(257, 4, 1, LongsLE({spec.height}));
  // One value per sample: a single SHORT fits inside the entry, while three take 6 bytes and go
  // out of line.
  add(258, 3, spec.samplesPerPixel, ShortsLE(std::vector<uint16_t>(spec.samplesPerPixel, spec.bitsPerSample)));
  add(259, 3, 1, ShortsLE({spec.compression}));
  add(262, 3, 1, ShortsLE({spec.photometric}));
  add(273, stripType, uint32_t(offsets.size()), stripTable(offsets));
  if (spec.orientation != 0) add(274, 3, 1, ShortsLE({spec.orientation}));
  add(277, 3, 1, ShortsLE({spec.samplesPerPixel}));
  if (spec.rowsPerStrip != 0) add(278, 4, 1, LongsLE({spec.rowsPerStrip}));
  add(279, stripType, uint32_t(counts.size()), stripTable(counts));
  if (!spec.colorMap.empty()) add(320, 3, uint32_t(spec.colorMap.size()), ShortsLE(spec.colorMap));
  if (!spec.pixelScale.empty()) add(33550, 12, uint32_t(spec.pixelScale.size()), DoublesLE(spec.pixelScale));
  if (!spec.tiepoints.empty()) add(33922, 12, uint32_t(spec.tiepoints.size()), DoublesLE(spec.tiepoints));
  if (!spec.transformation.empty()) {
    add(34264, 12, uint32_t(spec.transformation.size()), DoublesLE(spec.transformation));
  }
  if (!spec.geoKeys.empty()) add(34735, 3, uint32_t(spec.geoKeys.size()), ShortsLE(spec.geoKeys));
  if (!spec.geoDoubles.empty()) add(34736, 12, uint32_t(spec.geoDoubles.size()), DoublesLE(spec.geoDoubles));
  if (!spec.geoAscii.empty()) {
    std::vector<uint8_t> a(spec.geoAscii.begin(), spec.geoAscii.end());
    a.push_back(0);
    add(34737, 2, uint32_t(a.size()), a);
  }
  for (const RawEntry& e : spec.extra) entries.push_back(e);
  // TIFF wants the tags in ascending order. The stable sort keeps entries with equal tags in the
  // order added, a standard one before one from extra.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });

  // Out-of-line values first, then the directory that points at them.
  std::vector<uint32_t> valueOffsets(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Values of up to 4 bytes go into the entry itself, and their offset here stays 0 and unused.
    // The second loop must make the same choice.
    if (entries[i].values.size() <= 4) continue;
    valueOffsets[i] = uint32_t(w.bytes.size());
    w.Elements(entries[i].values, TypeSize(entries[i].type));
    if (w.bytes.size() % 2) w.U8(0);
  }
  const uint32_t ifd = uint32_t(w.bytes.size());
  w.Put32(4, ifd);
  w.U16(uint32_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    w.U16(e.tag);
    w.U16(e.type);
    w.U32(e.count);
    if (e.values.size() <= 4) {
      std::vector<uint8_t> field = e.values;
      // Short values sit at the start of the 4-byte field in both byte orders, so the padding
      // follows the swapped elements: the SHORT 8 is 00 08 00 00 in a big-endian file and 08 00 00
      // 00 in a little-endian one. Writing it as a U32 would misplace it in the big-endian case.
      const size_t pad = 4 - field.size();
      ByteWriter inl(w.big());
      inl.Elements(field, TypeSize(e.type));
      inl.bytes.insert(inl.bytes.end(), pad, 0);
      w.bytes.insert(w.bytes.end(), inl.bytes.begin(), inl.bytes.end());
    } else {
      w.U32(valueOffsets[i]);
    }
  }
  // A next-directory offset of 0 ends the chain.
  w.U32(0);
  return w.bytes;
}

// Offset of the directory entry of a tag in a built file, or 0.
inline size_t FindEntry(const std::vector<uint8_t>& file, uint16_t tag) {
  const bool big = file[0] == 'M';
  auto g16 = [&](size_t at) { return big ? uint32_t(file[at] << 8 | file[at + 1]) : uint32_t(file[at] | file[at + 1] << 8); };
  auto g32 = [&](size_t at) { return big ? (g16(at) << 16 | g16(at + 2)) : (g16(at) | g16(at + 2) << 16); };
  // Offsets are followed without bounds checks, so the file must be whole, as BuildTiff returns
  // it.
  const size_t ifd = g32(4);
  const uint32_t n = g16(ifd);
  for (uint32_t i = 0; i < n; ++i) {
    // Entries are 12 bytes each after the 2-byte count. From the offset returned, the type is at
    // +2, the count at +4 and the value or its offset at +8. Of duplicate tags the first is found.
    const size_t e = ifd + 2 + 12 * i;
    if (g16(e) == tag) return e;
  }
  return 0;
}

// Rows as the band readers deliver them for the spec: stride-long rows, top row of the picture first,
// B, G, R pixels, little-endian 16-bit samples, bilevel rows with white as 1, rows mirrored for
// Orientation 2 and 3.
inline std::vector<uint8_t> ExpectedRows(const TestTiff& spec) {
  const uint32_t rowBytes = spec.RowBytes();
  const uint32_t stride = spec.Stride();
  const uint32_t bpp = spec.BitsPerPixel();
  // Orientation 2 mirrors, 4 flips top to bottom and 3 does both. Other values leave the rows as
  // stored.
  const bool mirror = spec.orientation == 2 || spec.orientation == 3;
  const bool bottomUp = spec.orientation == 3 || spec.orientation == 4;
  std::vector<uint8_t> out(size_t(stride) * spec.height, 0);
  std::vector<uint8_t> row(rowBytes);
  for (uint32_t y = 0; y < spec.height; ++y) {
    std::memcpy(row.data(), spec.pixels.data() + size_t(y) * rowBytes, rowBytes);
    if (bpp == 1 && spec.photometric == 0) {
      // Inverting also sets the padding bits, so the masking below has to come after it.
      for (uint8_t& b : row) b = uint8_t(~b);
    }
    if (bpp < 8 && (uint64_t(spec.width) * bpp) % 8) row[rowBytes - 1] &= uint8_t(0xFF00u >> (spec.width * bpp % 8));
    if (bpp == 24) {
      for (uint32_t i = 0; i + 2 < rowBytes; i += 3) std::swap(row[i], row[i + 2]);
    }
    if (mirror) {
      std::vector<uint8_t> m(rowBytes, 0);
      for (uint32_t x = 0; x < spec.width; ++x) {
        // Pixels trade places while the bits inside each keep their order, so one loop serves all
        // depths. With 10 bilevel pixels, pixel 0 takes bit 9, and the padding stays zero at the
        // end of the row.
        const uint32_t from = (spec.width - 1 - x) * bpp;
        const uint32_t to = x * bpp;
        for (uint32_t b = 0; b < bpp; ++b) {
          const uint32_t bit = (row[(from + b) / 8] >> (7 - (from + b) % 8)) & 1u;
          m[(to + b) / 8] |= uint8_t(bit << (7 - (to + b) % 8));
        }
      }
      row = m;
    }
    const uint32_t dest = bottomUp ? spec.height - 1 - y : y;
    // Copies the row bytes alone; the rest of the stride keeps the zeros out was created with.
    std::memcpy(out.data() + size_t(dest) * stride, row.data(), rowBytes);
  }
  return out;
}

}  // namespace kvtiff

#endif
