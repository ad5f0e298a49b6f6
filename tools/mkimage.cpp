// mkimage: writes a synthetic test picture as an 8-bit grey or 24-bit colour BMP, or as raw samples.
//   mkimage WIDTH HEIGHT grey|colour OUTPUT [--raw] [--seed N]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the whole picture in one memory buffer and writes it with a single call. After checking
// the arguments, main derives the layout, fills in the BMP header unless raw output is wanted, and
// calls Sample for each band of each pixel. One generator state passes by reference through those
// calls, so changing the loop order changes the noise. Put16 and Put32 store little-endian values
// whatever the host's byte order.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A picture with smooth shading, edges, texture and a little noise, like a photograph.
uint8_t Sample(uint32_t x, uint32_t y, int channel, uint32_t w, uint32_t h, uint32_t& rng) {
  const double fx = double(x) / w, fy = double(y) / h;
  double v = 90 + 70 * std::sin(6.0 * fx + channel) * std::cos(4.0 * fy - channel);
  const double cx = fx - 0.6, cy = fy - 0.4;
  if (cx * cx + cy * cy < 0.04) v = 220 - 40 * channel;
  if (fx > 0.15 && fx < 0.35 && fy > 0.55 && fy < 0.85) v = 30 + 60 * channel;
  v += 12 * std::sin(x * 0.9 + y * 0.35);
  rng = rng * 1664525u + 1013904223u;
  // The top four bits give 0 to 15, so the noise runs from -8 to 7.
  v += double(int(rng >> 28) - 8);
  // Clamping comes first because converting an out-of-range double to uint8_t is undefined.
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: mkimage WIDTH HEIGHT grey|colour OUTPUT [--raw] [--seed N]\n");
    return 2;
  }
  const long w = std::atol(argv[1]), h = std::atol(argv[2]);
  const bool colour = std::strcmp(argv[3], "colour") == 0;
  if (w <= 0 || h <= 0 || w > 65536 || h > 65536 || (!colour && std::strcmp(argv[3], "grey") != 0)) {
    std::fprintf(stderr, "mkimage: bad size or kind\n");
    return 2;
  }
  bool raw = false;
  uint32_t rng = 12345;
  // Unknown options are ignored, as is --seed without a value.
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0) raw = true;
    else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) rng = uint32_t(std::atol(argv[++i]));
  }
  const uint32_t bands = colour ? 3 : 1;
  const uint32_t rowBytes = uint32_t(w) * bands;
  // BMP rows are padded to a multiple of 4 bytes: 5 colour pixels take 15 bytes, stored as 16. Raw
  // rows stay unpadded.
  const uint32_t stride = raw ? rowBytes : (rowBytes + 3) & ~3u;
  const uint32_t palette = (!raw && !colour) ? 256 : 0;
  // A grey BMP has its samples at 54 + 1024 = 1078.
  const uint32_t offset = raw ? 0 : 54 + 4 * palette;
  // The zero fill also supplies the row padding, the fourth byte of palette entries and the header
  // fields not set below.
  std::vector<uint8_t> out(offset + size_t(stride) * h, 0);
  if (!raw) {
    out[0] = 'B';
    out[1] = 'M';
    Put32(out, 2, uint32_t(out.size()));
    Put32(out, 10, offset);
    Put32(out, 14, 40);
    Put32(out, 18, uint32_t(w));
    // A positive height means bottom-up rows, so y = 0 is the bottom row of the BMP.
    Put32(out, 22, uint32_t(h));
    Put16(out, 26, 1);
    Put16(out, 28, uint16_t(bands * 8));
    Put32(out, 34, stride * uint32_t(h));
    Put32(out, 38, 2835);
    Put32(out, 42, 2835);
    for (uint32_t i = 0; i < palette; ++i) out[54 + 4 * i] = out[55 + 4 * i] = out[56 + 4 * i] = uint8_t(i);
  }
  for (uint32_t y = 0; y < uint32_t(h); ++y)
    for (uint32_t x = 0; x < uint32_t(w); ++x)
      for (uint32_t c = 0; c < bands; ++c)
        out[offset + size_t(y) * stride + x * bands + c] = Sample(x, y, int(c), uint32_t(w), uint32_t(h), rng);
  FILE* f = std::fopen(argv[4], "wb");
  // The fclose result matters because buffered data may fail to reach the disk only then.
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "mkimage: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
