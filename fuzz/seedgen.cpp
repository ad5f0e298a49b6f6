// seedgen: seed inputs that the other tools do not make.
//   seedgen tiles DIR       coded tile blocks, each prefixed as fuzz_decode_tile reads them
//   seedgen roundtrip DIR   raster descriptions for fuzz_roundtrip_memory
//   seedgen rate DIR        raster descriptions and targets for fuzz_rate_memory
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coding/tile_coder.h"

namespace {

bool Write(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// Smooth shading with an edge and a little texture.
uint8_t Picture(uint32_t x, uint32_t y, uint32_t seed) {
  const double v = 128 + 60 * std::sin(0.11 * x + seed) * std::cos(0.07 * y) + ((x + y) % 9) + (x > y ? 30 : 0);
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

int Tiles(const std::string& dir) {
  struct Case {
    uint32_t rows, cols;
    float value;
    uint8_t mode;
  };
  // Sizes the drivers make (up to 511) and odd ones; ratio and quality mode; stopped and complete.
  const Case cases[] = {{16, 16, 1.0f, 0},  {1, 1, 1.0f, 0},     {3, 70, 1.0f, 0},  {64, 64, 10.0f, 1},
                        {64, 64, 3.0f, 1},  {40, 33, 8.0f, 0},   {100, 7, 1.0f, 0}, {256, 256, 1.0f, 0},
                        {17, 300, 2.5f, 0}, {32, 32, 1.0f, 1},   {257, 9, 10.0f, 1}};
  korvanta::CTileEncoder encoder;
  int n = 0;
  for (const Case& c : cases) {
    std::vector<int16_t> plane(size_t(c.rows) * c.cols);
    for (uint32_t y = 0; y < c.rows; ++y)
      for (uint32_t x = 0; x < c.cols; ++x) plane[size_t(y) * c.cols + x] = Picture(x, y, c.rows);
    std::vector<uint8_t> block(korvanta::CTileEncoder::MaxBlockLength(c.rows, c.cols));
    uint32_t length = 0, llw = 0, llh = 0;
    if (!encoder.EncodeTile(plane.data(), c.rows, c.cols, block.data(), block.size(), &length, c.value, c.mode, &llw,
                            &llh)) {
      std::fprintf(stderr, "seedgen: cannot code a %ux%u tile\n", c.rows, c.cols);
      return 1;
    }
    const uint8_t large = (c.rows > 64 || c.cols > 64) ? 2 : 0;
    for (uint8_t inPlace = 0; inPlace < 2; ++inPlace) {
      std::vector<uint8_t> seed = {uint8_t(c.rows - 1), uint8_t((c.rows - 1) >> 8), uint8_t(c.cols - 1),
                                   uint8_t((c.cols - 1) >> 8), uint8_t(large | inPlace)};
      seed.insert(seed.end(), block.begin(), block.begin() + length);
      if (!Write(dir + "/tile-" + std::to_string(n++), seed)) return 1;
    }
  }
  return 0;
}

int Roundtrip(const std::string& dir) {
  struct Case {
    uint16_t width, height;
    uint8_t flags;
    uint8_t value;
  };
  // flags as fuzz_roundtrip_memory reads them.
  const Case cases[] = {{16, 16, 0, 0},      {16, 16, 1, 0},      {300, 40, 0xF0, 0}, {300, 40, 0xF3, 0},
                        {64, 64, 2, 0},      {64, 64, 3, 0},      {20, 20, 4, 40},    {20, 20, 6, 5},
                        {256, 256, 0xE0, 0}, {257, 255, 0xE1, 0}, {5, 1, 0, 0},       {1, 9, 1, 0},
                        {60, 50, 8, 0},      {512, 256, 0xE2, 0}, {33, 17, 0x10, 0}};
  int n = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> seed = {uint8_t(c.width - 1), uint8_t((c.width - 1) >> 8), uint8_t(c.height - 1),
                                 uint8_t((c.height - 1) >> 8), c.flags, c.value, 0, 0, 0};
    if (c.flags & 8) {  // a float given by its bits: 0.75
      const float v = 0.75f;
      std::memcpy(seed.data() + 5, &v, 4);
    }
    const uint32_t samples = uint32_t(c.width) * c.height * ((c.flags & 1) ? 3 : 1);
    const uint32_t stored = samples < 4096 ? samples : 4096;
    for (uint32_t i = 0; i < stored; ++i) seed.push_back(Picture(i % c.width, i / c.width, n));
    if (!Write(dir + "/roundtrip-" + std::to_string(n++), seed)) return 1;
  }
  return 0;
}

int Rate(const std::string& dir) {
  struct Case {
    uint16_t width, height;
    uint8_t flags;
    uint64_t target;  // as fuzz_rate_memory reads it for the kind of target in flags
  };
  // flags as fuzz_rate_memory reads them: sizes, bits per pixel and PSNRs, grey and colour, one tile,
  // several and several tile rows, with the thread and short destination checks; then a few doubles
  // given by their bits.
  const Case cases[] = {{32, 32, 0, 400},         {32, 32, 1, 1500},        {48, 40, 2, 4096},
                        {48, 40, 3, 2048},        {40, 40, 4, 250},         {40, 40, 5, 400},
                        {300, 280, 0xE8, 9000},   {300, 280, 0xED, 300},    {280, 300, 0xEA, 8192},
                        {260, 257, 0xF0, 20000},  {16, 16, 0, 3},           {1, 1, 4, 100},
                        {5, 3, 0x13, 0},          {20, 20, 0x0C, 200},      {40, 1100, 0x68, 9000},
                        {24, 900, 0x79, 4000},    {48, 1024, 0x62, 1536}};
  int n = 0;
  auto write = [&](const Case& c, uint64_t bits) {
    std::vector<uint8_t> seed = {uint8_t(c.width - 1), uint8_t((c.width - 1) >> 8), uint8_t(c.height - 1),
                                 uint8_t((c.height - 1) >> 8), c.flags};
    for (int i = 0; i < 8; ++i) seed.push_back(uint8_t(bits >> (8 * i)));
    const uint32_t samples = uint32_t(c.width) * c.height * ((c.flags & 1) ? 3 : 1);
    const uint32_t stored = samples < 4096 ? samples : 4096;
    for (uint32_t i = 0; i < stored; ++i) seed.push_back(Picture(i % c.width, i / c.width, n));
    return Write(dir + "/rate-" + std::to_string(n++), seed);
  };
  for (const Case& c : cases)
    if (!write(c, c.target)) return 1;
  // Inputs of past findings, byte for byte: a PSNR target reported out of reach on stripes whose
  // complete coding is exact.
  const std::vector<std::vector<uint8_t>> findings = {
      {0x9f, 0x00, 0x00, 0x5b, 0x04, 0x64, 0x20, 0x30, 0x00, 0x00, 0x00, 0x04, 0x00, 0xf7, 0x44}};
  for (const std::vector<uint8_t>& f : findings)
    if (!Write(dir + "/rate-" + std::to_string(n++), f)) return 1;
  const double doubles[] = {1.5, 35.0, 0.0, -2.0, 1e-300, 1e300, INFINITY, NAN};
  for (const double d : doubles) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    if (!write(Case{24, 24, 0x06, 0}, bits) || !write(Case{24, 24, 0x0E, 0}, bits)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "tiles") == 0) return Tiles(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "roundtrip") == 0) return Roundtrip(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "rate") == 0) return Rate(argv[2]);
  std::fprintf(stderr, "usage: seedgen tiles|roundtrip|rate DIR\n");
  return 2;
}
