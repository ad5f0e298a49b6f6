// tiffgen: writes a small TIFF or GeoTIFF test input with a deterministic pattern.
//
//   tiffgen OUT.tif [options]
//     --width N --height N          image size (16 x 16)
//     --bits N --samples N          BitsPerSample and SamplesPerPixel (8, 1)
//     --photometric N               PhotometricInterpretation (1; 2 with --samples 3)
//     --compression none|packbits|huffman|N
//     --rows-per-strip N            strips of N rows (default: one strip, no RowsPerStrip tag)
//     --big-endian                  "MM" byte order
//     --orientation N               Orientation tag
//     --palette                     ColorMap (PhotometricInterpretation 3)
//     --no-byte-counts              leave StripByteCounts out
//     --geo                         one tie point, pixel scale, GeoKey directory and GeoAscii params
//     --tiepoints N                 N tie points instead of one (with --geo)
//     --seed N                      pattern seed
//     --smooth                      gradients and blocks instead of noise (exact at the lossless setting)
//     --expected FILE               also write the rows as the band readers deliver them
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tiff/tiff_builder.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: tiffgen OUT.tif [--width N] [--height N] [--bits N] [--samples N] [--photometric N]\n"
                       "  [--compression none|packbits|huffman|N] [--rows-per-strip N] [--big-endian]\n"
                       "  [--orientation N] [--palette] [--no-byte-counts] [--geo] [--tiepoints N] [--seed N]\n"
                       "  [--smooth] [--expected FILE]\n");
  return 2;
}

bool WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return Usage();
  const std::string out = argv[1];
  kvtiff::TestTiff spec;
  bool photometricSet = false;
  bool palette = false;
  bool geo = false;
  uint32_t tiepoints = 1;
  uint32_t seed = 1;
  bool smooth = false;
  std::string expected;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    auto number = [&]() { return uint32_t(std::strtoul(argv[++i], nullptr, 0)); };
    if (a == "--width" && hasValue) {
      spec.width = number();
    } else if (a == "--height" && hasValue) {
      spec.height = number();
    } else if (a == "--bits" && hasValue) {
      spec.bitsPerSample = uint16_t(number());
    } else if (a == "--samples" && hasValue) {
      spec.samplesPerPixel = uint16_t(number());
    } else if (a == "--photometric" && hasValue) {
      spec.photometric = uint16_t(number());
      photometricSet = true;
    } else if (a == "--compression" && hasValue) {
      const std::string c = argv[++i];
      spec.compression = c == "none" ? 1 : c == "packbits" ? 32773 : c == "huffman" ? 2
                                                                      : uint16_t(std::strtoul(c.c_str(), nullptr, 0));
    } else if (a == "--rows-per-strip" && hasValue) {
      spec.rowsPerStrip = number();
    } else if (a == "--big-endian") {
      spec.bigEndian = true;
    } else if (a == "--orientation" && hasValue) {
      spec.orientation = uint16_t(number());
    } else if (a == "--palette") {
      palette = true;
    } else if (a == "--no-byte-counts") {
      spec.omit.insert(279);
    } else if (a == "--geo") {
      geo = true;
    } else if (a == "--tiepoints" && hasValue) {
      tiepoints = number();
    } else if (a == "--seed" && hasValue) {
      seed = number();
    } else if (a == "--smooth") {
      smooth = true;
    } else if (a == "--expected" && hasValue) {
      expected = argv[++i];
    } else {
      return Usage();
    }
  }
  if (!photometricSet) spec.photometric = palette ? 3 : spec.samplesPerPixel == 3 ? 2 : 1;
  if (palette) {
    const uint32_t n = 1u << spec.bitsPerSample;
    spec.colorMap.resize(3 * n);
    for (uint32_t k = 0; k < n; ++k) {
      spec.colorMap[k] = uint16_t((k * 37 % 256) * 257);
      spec.colorMap[n + k] = uint16_t((k * 91 % 256) * 257);
      spec.colorMap[2 * n + k] = uint16_t((255 - k % 256) * 257);
    }
  }
  if (geo) {
    // A UTM zone 33N grid of 30 m cells.
    for (uint32_t t = 0; t < tiepoints; ++t) {
      const double x = t * 10.0;
      const double y = t * 5.0;
      spec.tiepoints.insert(spec.tiepoints.end(), {x, y, 0.0, 500000.0 + 30 * x, 4500000.0 - 30 * y, 0.0});
    }
    if (tiepoints == 1) spec.pixelScale = {30.0, 30.0, 0.0};
    spec.geoKeys = {1, 1, 0, 4,  1024, 0, 1, 1,  1025, 0, 1, 1,
                    1026, 34737, 20, 0,  3072, 0, 1, 32633};
    spec.geoAscii = "WGS 84 / UTM zone 33N|";
    spec.geoKeys[14] = uint16_t(spec.geoAscii.size());
  }
  if (smooth) {
    kvtiff::FillSmooth(spec);
  } else {
    kvtiff::FillPattern(spec, seed);
  }
  if (!WriteAll(out, kvtiff::BuildTiff(spec))) {
    std::fprintf(stderr, "tiffgen: cannot write %s\n", out.c_str());
    return 1;
  }
  if (!expected.empty() && !WriteAll(expected, kvtiff::ExpectedRows(spec))) {
    std::fprintf(stderr, "tiffgen: cannot write %s\n", expected.c_str());
    return 1;
  }
  return 0;
}
