// Random access against whole decompression on a 16,384 x 16,384 grey file: one 256 x 256 window at
// full resolution, and the whole image at level 3. The file is made once in KV_BENCH_DIR (default
// /tmp/kvbench-reader) and kept for later runs.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvanta/korvanta.h"
#include "korvanta/reader.h"

namespace {

constexpr uint32_t kSide = 16384;

std::string BenchDir() {
  const char* d = std::getenv("KV_BENCH_DIR");
  std::string dir = d && *d ? d : "/tmp/kvbench-reader";
  mkdir(dir.c_str(), 0755);
  return dir;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A photograph-like grey BMP: shading, edges and mild texture.
bool WriteSourceBmp(const std::string& path) {
  std::vector<uint8_t> header(1078, 0);
  header[0] = 'B';
  header[1] = 'M';
  Put32(header, 2, uint32_t(1078 + uint64_t(kSide) * kSide));
  Put32(header, 10, 1078);
  Put32(header, 14, 40);
  Put32(header, 18, kSide);
  Put32(header, 22, kSide);
  header[26] = 1;
  header[28] = 8;
  Put32(header, 34, kSide * kSide);
  for (uint32_t i = 0; i < 256; ++i) header[54 + 4 * i] = header[55 + 4 * i] = header[56 + 4 * i] = uint8_t(i);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  std::vector<uint8_t> row(kSide);
  uint32_t state = 17;
  for (uint32_t y = 0; y < kSide && ok; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      state = state * 1103515245u + 12345u;
      double v = 110 + 50 * std::sin(x / 19.0) * std::cos(y / 27.0) + 40.0 * (x % 2048 + y % 2048) / 4096.0;
      if ((x / 37 + y / 29) % 3 == 0) v += 45;
      v += int((state >> 16) % 9) - 4;
      row[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  return std::fclose(f) == 0 && ok;
}

// The compressed file at ratio 10, made on first use.
const std::string& CompressedFile() {
  static const std::string path = [] {
    const std::string dir = BenchDir();
    const std::string cmp = dir + "/grey16k-r10.cmp";
    struct stat st;
    if (stat(cmp.c_str(), &st) == 0) return cmp;
    const std::string bmp = dir + "/grey16k.bmp";
    if (!WriteSourceBmp(bmp) || !CompressImageFile(bmp.c_str(), cmp.c_str(), 10.0f, 0, KORVANTA_KIND_BMP)) {
      std::fprintf(stderr, "cannot make %s\n", cmp.c_str());
      std::exit(1);
    }
    std::remove(bmp.c_str());
    return cmp;
  }();
  return path;
}

KorvantaReader* Open() {
  KorvantaReaderOptions o{sizeof o, 0};  // no cache: every read decodes its tiles
  KorvantaReader* r = nullptr;
  if (KorvantaReaderOpenFile(CompressedFile().c_str(), &o, &r) != KORVANTA_STATUS_OK) std::exit(1);
  return r;
}

// Open and one 256 x 256 window: range(0) 0 is aligned with a tile, 1 straddles four tiles.
void BM_Window256(benchmark::State& state) {
  const uint32_t at = state.range(0) ? 8000 + 128 : 8192;
  std::vector<uint8_t> out(256 * 256);
  CompressedFile();  // made before the timing starts
  for (auto _ : state) {
    KorvantaReader* r = Open();
    if (KorvantaReaderReadRegion(r, at, at, 256, 256, 0, out.data(), 256, nullptr) != KORVANTA_STATUS_OK)
      state.SkipWithError("read failed");
    KorvantaReaderClose(r);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Window256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole image at a level, in one read.
void BM_WholeLevel(benchmark::State& state) {
  const uint32_t level = uint32_t(state.range(0));
  KorvantaReader* r = Open();
  uint32_t w = 0, h = 0;
  KorvantaReaderLevelSize(r, level, &w, &h);
  std::vector<uint8_t> out(size_t(w) * h);
  for (auto _ : state) {
    if (KorvantaReaderReadRegion(r, 0, 0, w, h, level, out.data(), w, nullptr) != KORVANTA_STATUS_OK)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  KorvantaReaderClose(r);
}
BENCHMARK(BM_WholeLevel)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3);

// Whole decompression to a BMP file, with range(0) threads.
void BM_DecompressWhole(benchmark::State& state) {
  const std::string out = BenchDir() + "/grey16k-out.bmp";
  KorvantaOptions o{};
  o.threads = uint32_t(state.range(0));
  for (auto _ : state) {
    if (!KorvantaDecompressImageFileEx(CompressedFile().c_str(), out.c_str(), &o))
      state.SkipWithError("decompression failed");
  }
  std::remove(out.c_str());
}
BENCHMARK(BM_DecompressWhole)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
