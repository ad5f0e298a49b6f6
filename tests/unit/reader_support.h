// Compressed fixtures and independent references for the reader tests.
#ifndef KORVANTA_TESTS_UNIT_READER_SUPPORT_H
#define KORVANTA_TESTS_UNIT_READER_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "imagefile/image_file.h"
#include "korvanta/korvanta.h"
#include "test_support.h"
#include "tests/tiff/tiff_builder.h"

namespace kvreader {

// An image top row first, bands samples per pixel, colour R, G, B.
struct Image {
  uint32_t width = 0, height = 0, bands = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* At(uint32_t x, uint32_t y) const { return pixels.data() + (size_t(y) * width + x) * bands; }
  Image Crop(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
    Image c{w, h, bands, std::vector<uint8_t>(size_t(w) * h * bands)};
    for (uint32_t r = 0; r < h; ++r)
      std::copy(At(x, y + r), At(x, y + r) + size_t(w) * bands, c.pixels.begin() + size_t(r) * w * bands);
    return c;
  }
};

// A TIFF of the test picture (colour samples R, G, B), optionally with georeferencing.
inline std::vector<uint8_t> MakeTiff(uint32_t width, uint32_t height, uint32_t bands, bool geo) {
  kvtiff::TestTiff s;
  s.width = width;
  s.height = height;
  s.samplesPerPixel = uint16_t(bands);
  s.photometric = bands == 3 ? 2 : 1;
  s.rowsPerStrip = 16;
  s.pixels = kvtest::MakeRaster(width, height, bands, 7);
  if (geo) {
    s.tiepoints = {0, 0, 0, 500000.0, 4100000.0, 0};
    s.pixelScale = {30.0, 30.0, 0};
    s.geoKeys = {1, 1, 0, 1, 3072, 0, 1, 32633};
  }
  return kvtiff::BuildTiff(s);
}

// Reads an image file the decompressor wrote (BMP, TIFF or GeoTIFF) through the image-file readers.
inline Image ReadImageFile(const std::string& path, int32_t kind) {
  Image img;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return img;
  korvanta::ImageFileSession session;
  session.SetEcho(false);
  korvanta::ImageInfo info;
  std::vector<uint8_t> block(korvanta::kHeaderBlockCapacity);
  const int32_t openKind = kind == korvanta::kKindBmp ? korvanta::kKindBmp : korvanta::kKindTiff;
  if (korvanta::OpenImageFile(session, f, openKind, info, block.data())) {
    const int32_t readKind = info.formatCode == korvanta::kFormatGeoTiff ? korvanta::kKindGeoTiff : openKind;
    std::vector<uint8_t> rows(size_t(info.rowStride) * info.height);
    if (korvanta::ReadImageRows(session, f, readKind, info, 0, info.height, rows.data())) {
      img.width = info.width;
      img.height = info.height;
      img.bands = uint32_t(info.bytesPerPixel);
      img.pixels.resize(size_t(img.width) * img.height * img.bands);
      for (uint32_t y = 0; y < img.height; ++y) {
        const uint32_t stored = kind == korvanta::kKindBmp ? img.height - 1 - y : y;
        const uint8_t* src = rows.data() + size_t(stored) * info.rowStride;
        for (uint32_t x = 0; x < img.width; ++x)
          for (uint32_t c = 0; c < img.bands; ++c)  // stored B, G, R
            img.pixels[(size_t(y) * img.width + x) * img.bands + c] =
                src[x * img.bands + (img.bands == 3 ? 2 - c : 0)];
      }
    }
  }
  std::fclose(f);
  return img;
}

// Compresses an image file and decompresses it whole: the reference every window is compared with.
struct Fixture {
  std::string cmp;
  Image full;
  bool ok = false;
};

inline Fixture MakeFixture(const kvtest::TempDir& dir, const std::string& name, const std::vector<uint8_t>& source,
                           int32_t kind, float ratio) {
  Fixture fx;
  const std::string src = dir / (name + ".src");
  fx.cmp = dir / (name + ".cmp");
  const std::string out = dir / (name + ".out");
  if (!kvtest::WriteFile(src, source)) return fx;
  if (!CompressImageFile(src.c_str(), fx.cmp.c_str(), ratio, 0, kind)) return fx;
  if (!DecompressImageFile(fx.cmp.c_str(), out.c_str())) return fx;
  fx.full = ReadImageFile(out, kind);
  fx.ok = !fx.full.pixels.empty();
  return fx;
}

inline uint32_t Halve(uint32_t n, uint32_t levels) {
  for (uint32_t i = 0; i < levels; ++i) n = (n + 1) / 2;
  return n;
}

}  // namespace kvreader

#endif
