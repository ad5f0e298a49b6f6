// Micro-benchmarks of the coding layer: MQ decisions, wavelet samples, tile coding samples per second,
// and the tiles of a photograph when KV_BENCH_PGM names one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "coding/coding_kernels.h"
#include "coding/coefficient_choice.h"
#include "coding/lifting53.h"
#include "coding/mq_coder.h"
#include "coding/tile_coder.h"

namespace korvanta {
namespace {

// Times the coding layer on generated data and on the tiles of a photograph. PhotoPlane and
// MakeDecisions draw from fixed seeds, so repeated runs see the same input, while PhotoTiles cuts
// a user's file into tiles. Input is prepared ahead of the timing loops, and the decode benchmarks
// first encode what they will decode. An encoder is handed a scratch copy that is renewed before
// the next encode. Throughput is counted in decisions, samples or words rather than bytes, so runs
// at different compression settings can be compared.
constexpr uint32_t kSide = 256;

// Smooth shading, edges and mild texture, 8-bit range.
std::vector<int16_t> PhotoPlane(uint32_t rows, uint32_t cols) {
  // The generator's sequence is fixed by the C++ standard but the distribution's mapping is not,
  // so planes, and block sizes with them, may differ between standard libraries.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> noise(-4, 4);
  std::vector<int16_t> p(size_t(rows) * cols);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x) {
      // The terms stay inside 8 bits: 110 plus or minus 50, plus less than 40, plus 45 for bright
      // cells, plus or minus 4 of noise gives 56 to under 249. The clamp below matters once these
      // constants are raised.
      double v = 110 + 50 * std::sin(x / 19.0) * std::cos(y / 27.0) + 40.0 * (x + y) / (rows + cols);
      // Integer division cuts the plane into cells 37 wide and 29 high, and every third diagonal
      // of cells is brightened. At x=80, y=30 the sum is 2+1=3, so 45 is added; at x=40, y=30 it
      // is 2 and nothing is.
      if ((x / 37 + y / 29) % 3 == 0) v += 45;
      v += noise(rng);
      p[size_t(y) * cols + x] = int16_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  return p;
}

// Parallel arrays of equal length: d[i] is a binary decision and cx[i] the context it is coded in.
// Encoder and decoder must walk cx in the same order.
struct Decisions {
  std::vector<uint8_t> d, cx;
};

Decisions MakeDecisions(size_t n) {
  std::mt19937 rng(5);
  // About 15 percent ones, drawn independently of the context, so all sixteen contexts share the
  // same skew.
  std::bernoulli_distribution one(0.15);
  Decisions s;
  s.d.resize(n);
  s.cx.resize(n);
  for (size_t i = 0; i < n; ++i) {
    s.cx[i] = uint8_t(rng() % 16);
    s.d[i] = one(rng) ? 1 : 0;
  }
  return s;
}

void BM_MQEncode(benchmark::State& state) {
  const Decisions s = MakeDecisions(1 << 20);
  CMQEncoder enc(512);
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    // Attaching, resetting and terminating are inside the timed loop, so their cost is part of the
    // rate, spread over 1,048,576 decisions.
    enc.AttachBuffer(&buffer);
    enc.Reset();
    for (size_t i = 0; i < s.d.size(); ++i) enc.Encode(s.d[i], s.cx[i]);
    enc.Terminate();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.d.size()));
}
BENCHMARK(BM_MQEncode);

void BM_MQDecode(benchmark::State& state) {
  const Decisions s = MakeDecisions(1 << 20);
  CMQEncoder enc(512);
  std::vector<uint8_t> buffer;
  enc.AttachBuffer(&buffer);
  enc.Reset();
  for (size_t i = 0; i < s.d.size(); ++i) enc.Encode(s.d[i], s.cx[i]);
  enc.Terminate();
  CMQDecoder dec(512);
  for (auto _ : state) {
    dec.ResetContexts();
    // The decoder starts at the second byte of the encoder's buffer, so the pointer moves up by
    // one and the length drops by one; the two must change together.
    dec.AttachData(buffer.data() + 1, size_t(enc.StoredLength() - 1));
    dec.Start();
    // Summing the decoded values and handing the sum to DoNotOptimize keeps the compiler from
    // dropping the decode calls.
    int32_t sum = 0;
    for (size_t i = 0; i < s.d.size(); ++i) sum += dec.Decode(s.cx[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.d.size()));
}
BENCHMARK(BM_MQDecode);

// The last argument picks the kernel set: 0 the portable one, 1 the best this machine runs.
void BM_WaveletForwardInverse(benchmark::State& state) {
  const uint32_t side = uint32_t(state.range(0));
  const std::vector<int16_t> plane = PhotoPlane(side, side);
  std::vector<int16_t> work = plane;
  const CodingKernels& set = state.range(1) == 0 ? PortableKernels() : BestKernels();
  // The label records which kernels ran, since argument 1 can mean a different set on another
  // machine.
  state.SetLabel(set.name);
  CLifting53 lifting(set);
  for (auto _ : state) {
    // Integer 5/3 lifting is reversible, so the inverse leaves the plane in work again and the
    // next iteration needs no fresh copy.
    lifting.Forward(work.data(), int32_t(side), int32_t(side), 5);
    lifting.Inverse(work.data(), int32_t(side), int32_t(side), 5);
    benchmark::DoNotOptimize(work.data());
  }
  // Samples through one forward and one inverse transform.
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * int64_t(plane.size()));
}
// The product gives four runs: both sides with both kernel sets. The odd side 511 cannot be split
// into equal halves, which exercises the uneven case.
BENCHMARK(BM_WaveletForwardInverse)->ArgsProduct({{256, 511}, {0, 1}});

// value, valueMode: ratio 1, ratio 10, quality 5.
const float kValues[3] = {1.0f, 10.0f, 5.0f};
// Both tables are indexed by the benchmark argument, so a new setting needs an entry in each, an
// Arg in both registrations and a new ArgName.
const uint8_t kModes[3] = {0, 0, 1};

void BM_EncodeTile(benchmark::State& state) {
  const int setting = int(state.range(0));
  const std::vector<int16_t> plane = PhotoPlane(kSide, kSide);
  std::vector<int16_t> work(plane.size());
  std::vector<uint8_t> out(CTileEncoder::MaxBlockLength(kSide, kSide));
  CTileEncoder enc;
  uint32_t length = 0, w = 0, h = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The encoder gets a writable buffer, so the samples are restored before each encode, with the
    // clock stopped to keep the copy out of the result.
    work = plane;
    state.ResumeTiming();
    if (!enc.EncodeTile(work.data(), kSide, kSide, out.data(), out.size(), &length, kValues[setting],
                        kModes[setting], &w, &h))
      state.SkipWithError("EncodeTile failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(plane.size()));
  // The input is the same in each iteration, so the length left by the last one stands for the run
  // and shows the size bought at this speed.
  state.counters["block_bytes"] = double(length);
}
BENCHMARK(BM_EncodeTile)->Arg(0)->Arg(1)->Arg(2)->ArgName("ratio1_ratio10_quality5");

void BM_DecodeTile(benchmark::State& state) {
  const int setting = int(state.range(0));
  std::vector<int16_t> work = PhotoPlane(kSide, kSide);
  std::vector<uint8_t> block(CTileEncoder::MaxBlockLength(kSide, kSide));
  CTileEncoder enc;
  uint32_t length = 0, w = 0, h = 0;
  if (!enc.EncodeTile(work.data(), kSide, kSide, block.data(), block.size(), &length, kValues[setting],
                      kModes[setting], &w, &h)) {
    state.SkipWithError("EncodeTile failed");
    return;
  }
  CTileDecoder dec;
  for (auto _ : state) {
    if (!dec.DecodeTile(block.data(), length, work.data(), kSide, kSide)) state.SkipWithError("DecodeTile failed");
    benchmark::DoNotOptimize(work.data());
  }
  // Counts the 65,536 decoded samples, not the block's bytes, so a strongly compressed block is
  // not made to look slow.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(work.size()));
}
BENCHMARK(BM_DecodeTile)->Arg(0)->Arg(1)->Arg(2)->ArgName("ratio1_ratio10_quality5");

// Rate control's choice of coefficients at the last plane of a detail band: words mostly small, a few
// large, as a photograph's bands have them; words looked at per second.
void BM_ChooseSignificances(benchmark::State& state) {
  constexpr uint32_t kBandSide = 128;
  std::mt19937 rng(3);
  std::geometric_distribution<int> magnitude(0.12);
  std::vector<uint16_t> band(size_t(kBandSide) * kBandSide);
  // Magnitudes average about 7 and are capped at 255; the top bit is set at random for about half
  // of the words. Magnitude 7 with that bit becomes 0x8007.
  for (uint16_t& word : band) word = uint16_t(std::min(magnitude(rng), 255) | (rng() & 1 ? 0x8000 : 0));
  std::vector<uint16_t> words;
  std::vector<uint8_t> codes(band.size());
  for (auto _ : state) {
    // Restores the band so that each iteration chooses from the same words. The copy is timed, but
    // into storage that is already allocated after the first pass.
    words = band;
    const BandAtPlane at{words.data(), kBandSide, words.size(), 8, uint32_t(state.range(0)), 0.7};
    benchmark::DoNotOptimize(ChooseSignificances(at, 30.0, 45.0, codes.data()));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(band.size()));
}
BENCHMARK(BM_ChooseSignificances)->Arg(2)->Arg(4)->ArgName("plane");

// The 256 x 256 tiles of a photograph: an 8-bit PGM (P5) named by KV_BENCH_PGM, such as the grey mosaic
// of bench/make_images.sh.
std::vector<std::vector<int16_t>> PhotoTiles() {
  std::vector<std::vector<int16_t>> tiles;
  const char* path = std::getenv("KV_BENCH_PGM");
  // An empty result stands for every failure here: variable unset, file not opened, header refused
  // or pixels cut short. The callers turn it into one skip message.
  if (path == nullptr) return tiles;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return tiles;
  char magic[3] = {};
  int w = 0, h = 0, maxval = 0;
  // The fgetc takes the single whitespace byte that separates the header from the pixels; without
  // it the image would shift by one sample. A header holding a comment line fails the scan and
  // gives no tiles.
  if (std::fscanf(f, "%2s %d %d %d", magic, &w, &h, &maxval) == 4 && magic[1] == '5' && maxval == 255 && w > 0 &&
      h > 0 && std::fgetc(f) != EOF) {
    std::vector<uint8_t> pixels(size_t(w) * size_t(h));
    if (std::fread(pixels.data(), 1, pixels.size(), f) == pixels.size()) {
      // Only whole tiles are taken. A 600 x 300 image gives two, and the last 88 columns and 44
      // rows are left out.
      for (int ty = 0; ty + int(kSide) <= h; ty += int(kSide))
        for (int tx = 0; tx + int(kSide) <= w; tx += int(kSide)) {
          std::vector<int16_t> t(size_t(kSide) * kSide);
          for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = 0; x < kSide; ++x) t[y * kSide + x] = pixels[size_t(ty + int(y)) * size_t(w) + size_t(tx) + x];
          tiles.push_back(std::move(t));
        }
    }
  }
  std::fclose(f);
  return tiles;
}

// Lossless coding of every tile of the photograph, samples per second.
void BM_EncodePhoto(benchmark::State& state) {
  const std::vector<std::vector<int16_t>> tiles = PhotoTiles();
  if (tiles.empty()) {
    state.SkipWithError("set KV_BENCH_PGM to an 8-bit PGM of at least 256 x 256");
    return;
  }
  CTileEncoder enc;
  std::vector<int16_t> work;
  std::vector<uint8_t> block;
  uint32_t length = 0, w = 0, h = 0;
  for (auto _ : state) {
    for (const auto& t : tiles) {
      // Here the copy is timed along with the encoding, unlike in BM_EncodeTile; work and block
      // are reused so that their storage carries over from tile to tile.
      work = t;
      block.clear();
      if (!enc.EncodeTile(work.data(), kSide, kSide, &block, &length, 1.0f, 0, &w, &h))
        state.SkipWithError("EncodeTile failed");
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(tiles.size()) * kSide * kSide);
}
BENCHMARK(BM_EncodePhoto)->Unit(benchmark::kMillisecond);

void BM_DecodePhoto(benchmark::State& state) {
  const std::vector<std::vector<int16_t>> tiles = PhotoTiles();
  if (tiles.empty()) {
    state.SkipWithError("set KV_BENCH_PGM to an 8-bit PGM of at least 256 x 256");
    return;
  }
  CTileEncoder enc;
  std::vector<std::vector<uint8_t>> blocks(tiles.size());
  uint32_t length = 0, w = 0, h = 0;
  for (size_t i = 0; i < tiles.size(); ++i) {
    std::vector<int16_t> work = tiles[i];
    // Ratio 1 in mode 0 is the lossless setting, the same one BM_EncodePhoto uses, so the two
    // photograph rates belong to the same blocks.
    if (!enc.EncodeTile(work.data(), kSide, kSide, &blocks[i], &length, 1.0f, 0, &w, &h)) {
      state.SkipWithError("EncodeTile failed");
      return;
    }
  }
  CTileDecoder dec;
  std::vector<int16_t> out(size_t(kSide) * kSide);
  for (auto _ : state) {
    for (const auto& b : blocks)
      if (!dec.DecodeTile(b.data(), b.size(), out.data(), kSide, kSide)) state.SkipWithError("DecodeTile failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(tiles.size()) * kSide * kSide);
}
BENCHMARK(BM_DecodePhoto)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanta
