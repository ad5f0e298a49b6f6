// Inputs whose image sizes overflow 32-bit products (width x height x bands, row strides, tile buffers,
// directory sizes), one group per entry form, and a runner that hands each to its entry operation.
// The files are tiny: only their headers claim the size.
#ifndef KORVANTA_TESTS_REGRESSIONS_OVERSIZE_INPUTS_H
#define KORVANTA_TESTS_REGRESSIONS_OVERSIZE_INPUTS_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codec/compressed_format.h"
#include "korvanta/korvanta.h"
#include "tests/unit/test_support.h"

namespace kvregress {

enum class Form { kBmpFile, kTiffFile, kCompressedFile, kMemoryStream, kMemoryRaster };

struct OversizeCase {
  const char* name;
  Form form;
  std::vector<uint8_t> bytes;  // the file or the memory stream
  uint32_t width = 0, height = 0, bands = 0;  // the raster handed to memory compression
  uint32_t destCapacity = 0;                  // the destination handed to memory decompression
};

// Test names and failure messages show the case's name.
inline void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<uint8_t> BmpHeaderOnly(int32_t width, int32_t height, uint16_t bits) {
  const uint32_t palette = bits == 8 ? 1024 : 0;
  std::vector<uint8_t> b(54 + palette + 64, 0);
  b[0] = 'B';
  b[1] = 'M';
  kvtest::PutLE32(b, 2, uint32_t(b.size()));
  kvtest::PutLE32(b, 10, 54 + palette);
  kvtest::PutLE32(b, 14, 40);
  kvtest::PutLE32(b, 18, uint32_t(width));
  kvtest::PutLE32(b, 22, uint32_t(height));
  kvtest::PutLE16(b, 26, 1);
  kvtest::PutLE16(b, 28, bits);
  return b;
}

// A little-endian TIFF with one strip of one byte: enough for the open, which reads no rows.
inline std::vector<uint8_t> TiffHeaderOnly(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples) {
  struct E {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const E entries[] = {{256, 4, 1, width},   {257, 4, 1, height}, {258, 3, 1, bits}, {259, 3, 1, 1},
                       {262, 3, 1, samples == 3 ? 2u : 1u}, {273, 4, 1, 8},        {277, 3, 1, samples},
                       {279, 4, 1, 1}};
  const uint32_t n = sizeof entries / sizeof entries[0];
  std::vector<uint8_t> b(10 + 2 + 12 * n + 4, 0);
  b[0] = 'I';
  b[1] = 'I';
  kvtest::PutLE16(b, 2, 42);
  kvtest::PutLE32(b, 4, 10);
  kvtest::PutLE16(b, 10, n);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = 12 + 12 * i;
    kvtest::PutLE16(b, at, entries[i].tag);
    kvtest::PutLE16(b, at + 2, entries[i].type);
    kvtest::PutLE32(b, at + 4, entries[i].count);
    if (entries[i].type == 3) {
      kvtest::PutLE16(b, at + 8, entries[i].value);
    } else {
      kvtest::PutLE32(b, at + 8, entries[i].value);
    }
  }
  return b;
}

// A compressed file header whose grid is the one the compressor makes for the size, then 4 KB.
inline std::vector<uint8_t> CompressedHeaderOnly(uint32_t width, uint32_t height, bool colour, uint32_t tileWidth,
                                                 uint32_t tileHeight, uint32_t extraColumns, uint32_t extraRows,
                                                 uint32_t tileCount) {
  korvanta::CompressedFileHeader h;
  h.sourceFormat = 0x4D42;
  h.width = width;
  h.height = height;
  h.bands = colour ? 3 : 1;
  h.bitsPerPixel = colour ? 24 : 8;
  h.value = 1.0f;
  h.tileWidth = tileWidth;
  h.tileHeight = tileHeight;
  h.extraColumns = extraColumns;
  h.extraRows = extraRows;
  h.blockOffset = korvanta::kFileHeaderSize;
  h.blockSize = 54;
  h.tileCount = tileCount;
  std::vector<uint8_t> b(korvanta::kFileHeaderSize + 4096, 0);
  korvanta::WriteCompressedFileHeader(h, b.data());
  return b;
}

// A memory stream whose header and records describe the grid for the size; the blocks are absent.
inline std::vector<uint8_t> StreamHeaderOnly(uint32_t width, uint32_t height, bool colour) {
  uint32_t tw = 256, th = 256;
  if (width < 256 || height < 256) {
    tw = width;
    th = height;
  }
  const uint32_t bands = colour ? 3 : 1;
  const uint32_t down = height / th, across = width / tw;
  korvanta::MemoryStreamHeader h;
  h.height = height;
  h.width = width;
  h.bands = bands;
  h.colour = colour ? 1 : 0;
  h.tilesDown = down;
  h.tilesAcross = across * bands;
  h.pixelCount = uint32_t(width * height);
  h.tileCount = down * across * bands;
  std::vector<uint8_t> b(korvanta::kMemoryHeaderSize + size_t(korvanta::kTileInfoSize) * h.tileCount, 0);
  korvanta::WriteMemoryStreamHeader(h, b.data());
  uint32_t i = 0;
  for (uint32_t r = 0; r < down; ++r)
    for (uint32_t c = 0; c < across; ++c)
      for (uint32_t k = 0; k < bands; ++k, ++i) {
        korvanta::TileInfo t;
        t.tileCount = h.tileCount;
        t.index = i;
        t.imageHeight = height;
        t.imageWidth = width;
        t.cols = tw + (c + 1 == across ? width % tw : 0);
        t.rows = th + (r + 1 == down ? height % th : 0);
        t.bitsPerPixel = colour ? 24 : 8;
        korvanta::WriteTileInfo(t, b.data() + korvanta::kMemoryHeaderSize + size_t(korvanta::kTileInfoSize) * i);
      }
  return b;
}

inline std::vector<OversizeCase> OversizeCases() {
  using kvregress::Form;
  std::vector<OversizeCase> c;
  // BMP: more than 2^31 bytes of rows, some of them with strides or row totals beyond 32 bits.
  c.push_back({"bmp_colour_65536_square", Form::kBmpFile, BmpHeaderOnly(65536, 65536, 24)});
  c.push_back({"bmp_row_bits_over_32_bits", Form::kBmpFile, BmpHeaderOnly(0x7FFFFFFF, 1, 24)});
  c.push_back({"bmp_rows_over_32_bits", Form::kBmpFile, BmpHeaderOnly(4, 0x7FFFFFFF, 8)});
  c.push_back({"bmp_one_row_over_2_gib", Form::kBmpFile, BmpHeaderOnly(32768, 65537, 8)});
  // TIFF: header block (54 + palette + rows) beyond 32 bits.
  c.push_back({"tiff_grey_70000_square", Form::kTiffFile, TiffHeaderOnly(70000, 70000, 8, 1)});
  c.push_back({"tiff_row_bits_over_32_bits", Form::kTiffFile, TiffHeaderOnly(0xFFFFFFFF, 1, 8, 3)});
  c.push_back({"tiff_grey_65536_square", Form::kTiffFile, TiffHeaderOnly(65536, 65536, 8, 1)});
  c.push_back({"tiff_bilevel_rows_over_4_gib", Form::kTiffFile, TiffHeaderOnly(0xFFFFFFF0, 9, 1, 1)});
  // Compressed files: a colour stride whose 32-bit product wraps, rows beyond any tile row buffer,
  // and a directory of more than 2^32 bytes.
  c.push_back({"cmp_colour_stride_wraps", Form::kCompressedFile,
               CompressedHeaderOnly(0xAAAAAAAB, 1, true, 256, 1, 0xAB, 0, 0x2AAAAAA * 3)});
  c.push_back({"cmp_grey_rows_too_long", Form::kCompressedFile,
               CompressedHeaderOnly(0x80000000, 0x80000000, false, 256, 256, 0, 0, 0)});
  c.push_back({"cmp_directory_over_32_bits", Form::kCompressedFile,
               CompressedHeaderOnly(65536, 0xFFFFFF00, false, 256, 256, 0, 0, 0xFFFFFF00)});
  // Memory streams: a colour row of more than 2^32 / 3 bytes, a grey image of 2^32 samples, and a
  // single tile larger than the tile coder takes (with a destination that would hold it).
  OversizeCase s1{"stream_colour_row_wraps", Form::kMemoryStream, StreamHeaderOnly(0x55555556, 1, true)};
  s1.destCapacity = 64;
  c.push_back(s1);
  OversizeCase s2{"stream_grey_65536_square", Form::kMemoryStream, StreamHeaderOnly(65536, 65536, false)};
  s2.destCapacity = 1 << 20;
  c.push_back(s2);
  OversizeCase s3{"stream_single_tile_too_large", Form::kMemoryStream, StreamHeaderOnly(1u << 27, 2, false)};
  s3.destCapacity = 1u << 28;
  c.push_back(s3);
  // Memory rasters: products that wrap in 32 bits, more than 2^31 - 1 bytes, one tile too large.
  auto raster = [&](const char* name, uint32_t w, uint32_t h, uint32_t bands) {
    OversizeCase r{name, Form::kMemoryRaster, {}};
    r.width = w;
    r.height = h;
    r.bands = bands;
    c.push_back(r);
  };
  raster("raster_grey_65536_square", 65536, 65536, 1);
  raster("raster_colour_30000_square", 30000, 30000, 3);
  raster("raster_colour_row_wraps", 0x55555556, 1, 3);
  raster("raster_single_tile_too_large", 1u << 27, 2, 1);
  return c;
}

struct OversizeRun {
  int32_t result = -1;
  bool outputLeft = false;   // an output or temporary file is in the directory
  bool callerChanged = false;  // the length variable or the destination was written
};

// Runs the case's entry operation; around(true) and around(false) are called right before and
// right after it.
inline OversizeRun RunOversize(const OversizeCase& c, const kvtest::TempDir& dir,
                               const std::function<void(bool)>& around = [](bool) {}) {
  OversizeRun run;
  const std::string in = dir / "in", out = dir / "out";
  switch (c.form) {
    case Form::kBmpFile:
    case Form::kTiffFile:
    case Form::kCompressedFile: {
      kvtest::WriteFile(in, c.bytes);
      const int32_t kind = c.form == Form::kBmpFile ? KORVANTA_KIND_BMP : KORVANTA_KIND_TIFF;
      around(true);
      run.result = c.form == Form::kCompressedFile ? DecompressImageFile(in.c_str(), out.c_str())
                                                   : CompressImageFile(in.c_str(), out.c_str(), 1.0f, 0, kind);
      around(false);
      run.outputLeft = dir.List() != std::vector<std::string>{"in"};
      break;
    }
    case Form::kMemoryStream: {
      // Large destinations are never written by a refused run; only small ones are checked.
      const size_t checked = std::min<size_t>(c.destCapacity, 1 << 20);
      std::unique_ptr<uint8_t[]> dest(new uint8_t[c.destCapacity]);
      std::fill(dest.get(), dest.get() + checked, uint8_t(0xA5));
      around(true);
      run.result = DecompressImageMemory(c.bytes.data(), uint32_t(c.bytes.size()), dest.get(), c.destCapacity, 0, 0);
      around(false);
      run.callerChanged = std::any_of(dest.get(), dest.get() + checked, [](uint8_t v) { return v != 0xA5; });
      break;
    }
    case Form::kMemoryRaster: {
      // The source and destination are small: a refused run reads and writes neither.
      std::vector<uint8_t> src(64, 7), dest(64, 0xA5);
      uint32_t length = 0xFEEDF00D;
      around(true);
      run.result = CompressImageMemory(src.data(), int32_t(c.height), int32_t(c.width), c.bands == 3 ? 24 : 8,
                                       int32_t(c.bands), dest.data(), uint32_t(dest.size()), &length, 1.0f, 0);
      around(false);
      run.callerChanged = length != 0xFEEDF00D || dest != std::vector<uint8_t>(64, 0xA5);
      break;
    }
  }
  return run;
}

}  // namespace kvregress

#endif
