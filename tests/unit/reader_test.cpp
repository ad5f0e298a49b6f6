// The random-access reader: windows and reduced levels against full decompression and against
// independent references, damaged tiles, threads, byte sources and lying headers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "codec/colour_transform.h"
#include "coding/lifting53.h"
#include "korvanta/reader.h"
#include "reader_support.h"

namespace {

using kvreader::Fixture;
using kvreader::Image;

// Compresses synthetic images, opens the result through a file path, a memory buffer or a read
// callback, and compares what the reader returns with pixels obtained another way. References come
// from full decompression, from a forward lifting transform of the decoded tiles, or from the
// stored thumbnail. Handles live in a ReaderPtr, which closes them at scope end, and Read checks
// the status of a region call before handing back its pixels. Other tests patch header or record
// bytes at fixed offsets and expect a particular status. Buffers and callback sources are declared
// before the reader that uses them, so they outlive it.
struct ReaderCloser {
  void operator()(KorvantaReader* r) const { KorvantaReaderClose(r); }
};
using ReaderPtr = std::unique_ptr<KorvantaReader, ReaderCloser>;

// A failed open is recorded but does not stop the test, so the returned pointer can be null.
// Callers that go on to use it should assert it first. The options start with their own size,
// which the open call checks.
ReaderPtr OpenFile(const std::string& path, uint32_t cacheTiles = 8) {
  KorvantaReaderOptions o{sizeof(KorvantaReaderOptions), cacheTiles};
  KorvantaReader* r = nullptr;
  EXPECT_EQ(KorvantaReaderOpenFile(path.c_str(), &o, &r), KORVANTA_STATUS_OK) << path;
  return ReaderPtr(r);
}

// The struct size has to be filled in before the call, while the remaining fields start at zero.
KorvantaInfo InfoOf(const KorvantaReader* r) {
  KorvantaInfo info{};
  info.structSize = sizeof info;
  EXPECT_EQ(KorvantaReaderGetInfo(r, &info), KORVANTA_STATUS_OK);
  return info;
}

// Reads one window into a tightly packed buffer, whose stride is w * bands with no padding. The
// buffer is returned whatever the status, so a test that expects damage can still examine the
// pixels that were delivered.
Image Read(KorvantaReader* r, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t level,
           KorvantaStatus expected = KORVANTA_STATUS_OK, uint32_t* damaged = nullptr) {
  const uint32_t bands = InfoOf(r).bands;
  // The 0xAB fill makes a pixel the reader skipped show up as 171 instead of passing for a
  // legitimate zero.
  Image img{w, h, bands, std::vector<uint8_t>(size_t(w) * h * bands, 0xAB)};
  EXPECT_EQ(KorvantaReaderReadRegion(r, x, y, w, h, level, img.pixels.data(), size_t(w) * bands, damaged), expected)
      << x << "," << y << " " << w << "x" << h << " level " << level;
  return img;
}

// One image to compress: its size, the container that SourceFile builds for it, and the
// compression ratio. A ratio of exactly 1.0 is what the tests take as lossless.
struct SourceCase {
  const char* name;
  uint32_t width, height, bands;
  int32_t kind;
  float ratio;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// The BMP maker takes bits per pixel, hence bands * 8, while the TIFF maker takes the band count
// itself.
std::vector<uint8_t> SourceFile(const SourceCase& c) {
  if (c.kind == korvanta::kKindBmp) return kvtest::MakeBmp(c.width, c.height, c.bands * 8, 3);
  return kvreader::MakeTiff(c.width, c.height, c.bands, false);
}

// Grey BMP rows of 1001 pixels span a stride of 1004 bytes; every image has merged last tiles.
const SourceCase kSources[] = {
    {"bmp_grey_lossless", 1001, 700, 1, korvanta::kKindBmp, 1.0f},
    {"bmp_colour_lossy", 700, 600, 3, korvanta::kKindBmp, 12.0f},
    {"tiff_grey_lossy", 600, 520, 1, korvanta::kKindTiff, 6.0f},
    {"tiff_colour_lossless", 530, 300, 3, korvanta::kKindTiff, 1.0f},
};

class ReaderWindows : public testing::TestWithParam<SourceCase> {};

// Checks the reported geometry first, then compares windows with crops of the full decompression.
// Lossy sources work here too, because both sides decode the same coded file.
TEST_P(ReaderWindows, EqualTheCropOfTheFullDecompression) {
  const SourceCase& c = GetParam();
  kvtest::TempDir dir;
  const Fixture fx = kvreader::MakeFixture(dir, c.name, SourceFile(c), c.kind, c.ratio);
  ASSERT_TRUE(fx.ok);
  ReaderPtr r = OpenFile(fx.cmp);
  ASSERT_TRUE(r);
  const KorvantaInfo info = InfoOf(r.get());
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  EXPECT_EQ(info.bands, c.bands);
  EXPECT_EQ(info.lossless, c.ratio == 1.0f ? 1 : 0);
  EXPECT_EQ(info.sourceKind, c.kind == korvanta::kKindBmp ? KORVANTA_SOURCE_BMP : KORVANTA_SOURCE_TIFF);
  // The last tile absorbs the remainder instead of a narrow extra tile being added. With 256-pixel
  // tiles a width of 1001 gives 3 columns, and 2 * 256 + 489 = 1001.
  EXPECT_EQ(info.tileWidth * (info.tilesAcross - 1) + info.lastTileWidth, c.width);
  EXPECT_EQ(info.tileHeight * (info.tilesDown - 1) + info.lastTileHeight, c.height);
  const uint32_t W = c.width, H = c.height;
  // The 600 x 520 TIFF has 2 x 2 tiles, so the second window, x 230 to 289 and y 240 to 279,
  // passes 256 in both directions and draws on all four of them.
  const uint32_t windows[][4] = {
      {10, 20, 50, 40},            // inside one tile
      {230, 240, 60, 40},          // across a tile corner
      {W - 37, H - 29, 37, 29},    // in the merged last tiles
      {0, 250, W, 12},             // a band across every tile column
      {0, 0, W, H},                // everything
  };
  for (const auto& w : windows) {
    const Image got = Read(r.get(), w[0], w[1], w[2], w[3], 0);
    EXPECT_EQ(got.pixels, fx.full.Crop(w[0], w[1], w[2], w[3]).pixels) << w[0] << "," << w[1];
  }
}

// GoogleTest needs unique parameter names made of letters, digits and underscores, so the name
// field of a new source must keep to that.
INSTANTIATE_TEST_SUITE_P(Sources, ReaderWindows, testing::ValuesIn(kSources),
                         [](const testing::TestParamInfo<SourceCase>& i) { return std::string(i.param.name); });

// Runs the same window comparison on streams made by CompressImageMemory, with
// DecompressImageMemory as the reference. No file is involved, and the reader must report a memory
// source without a thumbnail.
TEST(Reader, MemoryStreamWindowsEqualTheFullDecompression) {
  struct Case {
    uint32_t width, height, bands;
    float ratio;
  } cases[] = {{600, 333, 3, 1.0f}, {515, 700, 1, 10.0f}, {200, 90, 3, 4.0f}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> raw = kvtest::MakeRaster(c.width, c.height, c.bands, 5);
    // Height comes before width in the memory calls, the reverse of the Case and Image order.
    std::vector<uint8_t> stream(KorvantaMemoryStreamBound(int32_t(c.height), int32_t(c.width), int32_t(c.bands)));
    uint32_t length = 0;
    ASSERT_TRUE(CompressImageMemory(raw.data(), int32_t(c.height), int32_t(c.width), c.bands * 8, int32_t(c.bands),
                                    stream.data(), uint32_t(stream.size()), &length, c.ratio, 0));
    // The buffer was allocated at the worst-case bound. Cutting it to the written length makes
    // stream.size() the true stream size when the reader is opened below.
    stream.resize(length);
    Image full{c.width, c.height, c.bands, std::vector<uint8_t>(raw.size())};
    ASSERT_TRUE(DecompressImageMemory(stream.data(), length, full.pixels.data(), uint32_t(full.pixels.size()), 0, 0));
    KorvantaReader* opened = nullptr;
    ASSERT_EQ(KorvantaReaderOpenMemory(stream.data(), stream.size(), nullptr, &opened), KORVANTA_STATUS_OK);
    ReaderPtr r(opened);
    const KorvantaInfo info = InfoOf(r.get());
    EXPECT_EQ(info.sourceKind, KORVANTA_SOURCE_MEMORY);
    EXPECT_EQ(info.hasThumbnail, 0);
    // The subtractions are unsigned, so a new case must be at least 60 wide and 50 high. The
    // smallest here, 200 x 90, gives a corner window at 140, 40.
    const uint32_t windows[][4] = {{3, 5, 40, 30}, {c.width - 60, c.height - 50, 60, 50}, {0, 0, c.width, c.height}};
    for (const auto& w : windows)
      EXPECT_EQ(Read(r.get(), w[0], w[1], w[2], w[3], 0).pixels, full.Crop(w[0], w[1], w[2], w[3]).pixels)
          << c.width << "x" << c.height << " at " << w[0] << "," << w[1];
  }
}

// The lowest band after L forward levels of each tile of the decoded image, as pixels: what stopping the
// inverse L levels early must give for an image that was coded exactly.
Image LevelReference(const Image& full, uint32_t tiledWidth, uint32_t level) {
  const uint32_t tile = 256;
  // Rounding down leaves the remainder to the last tile, and the maximum keeps one tile for images
  // narrower or lower than 256. A 530 x 300 image gets 2 columns and 1 row.
  const uint32_t across = std::max(1u, tiledWidth / tile), down = std::max(1u, full.height / tile);
  auto span = [](uint32_t i, uint32_t n, uint32_t total) { return i + 1 == n ? total - i * 256 : 256u; };
  // Tiles are halved separately and their sizes added, since rounding up happens per tile. At
  // level 4 a width of 530 gives 16 for the first tile and 18 for the last (274, 137, 69, 35, 18),
  // so 34 in all.
  const uint32_t lw = (across - 1) * kvreader::Halve(tile, level) + kvreader::Halve(span(across - 1, across, full.width), level);
  const uint32_t lh = (down - 1) * kvreader::Halve(tile, level) + kvreader::Halve(span(down - 1, down, full.height), level);
  Image out{lw, lh, full.bands, std::vector<uint8_t>(size_t(lw) * lh * full.bands)};
  korvanta::CLifting53 lifting;
  for (uint32_t r = 0; r < down; ++r)
    for (uint32_t c = 0; c < across; ++c) {
      const uint32_t w = span(c, across, full.width), h = span(r, down, full.height);
      const Image t = full.Crop(c * tile, r * tile, w, h);
      // Three planes are allocated even for grey, which fills and transforms just the first one.
      std::vector<int16_t> planes(size_t(w) * h * 3);
      if (full.bands == 3) {
        korvanta::ColourForward(planes.data(), h, w, t.pixels.data());
      } else {
        for (size_t i = 0; i < t.pixels.size(); ++i) planes[i] = t.pixels[i];
      }
      const uint32_t bw = kvreader::Halve(w, level), bh = kvreader::Halve(h, level);
      std::vector<int16_t> low(size_t(bw) * bh * 3);
      // The planes lie one after another, w * h samples apart. Forward works in place and leaves
      // the lowest band packed at the front of the plane, so bw * bh consecutive samples are all
      // that is kept.
      for (uint32_t k = 0; k < full.bands; ++k) {
        int16_t* p = planes.data() + size_t(k) * w * h;
        EXPECT_TRUE(lifting.Forward(p, int32_t(w), int32_t(h), int32_t(level)));
        std::copy(p, p + size_t(bw) * bh, low.begin() + size_t(k) * bw * bh);
      }
      std::vector<uint8_t> px(size_t(bw) * bh * 3);
      if (full.bands == 3) {
        korvanta::ColourInverseTo(low.data(), bh, bw, px.data());
      } else {
        // The low-pass filter can overshoot the pixel range, so values are clamped before
        // narrowing. Without that, -3 would wrap to 253.
        for (size_t i = 0; i < size_t(bw) * bh; ++i) px[i] = uint8_t(std::min(255, std::max(0, int(low[i]))));
      }
      // Copies the reduced tile to its place in the level image. Tiles before it are full ones, so
      // column c starts at c * Halve(256, level); at level 2 the second column starts at x = 64.
      for (uint32_t y = 0; y < bh; ++y)
        std::copy(px.begin() + size_t(y) * bw * full.bands, px.begin() + size_t(y + 1) * bw * full.bands,
                  out.pixels.begin() + ((size_t(r) * kvreader::Halve(tile, level) + y) * lw +
                                        size_t(c) * kvreader::Halve(tile, level)) * full.bands);
    }
  return out;
}

// Lossless sources are required: the reference transforms the decoded pixels again, and that
// yields the coded low band only when nothing was lost in coding.
TEST(Reader, ReducedLevelsEqualTheLowBandOfEachTile) {
  // TIFF sources keep their rows top row first, so the tiles lie as the image does.
  struct Case {
    uint32_t width, height, bands;
  } cases[] = {{600, 520, 1}, {530, 300, 3}};
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    const Fixture fx = kvreader::MakeFixture(dir, "lv", kvreader::MakeTiff(c.width, c.height, c.bands, false),
                                             korvanta::kKindTiff, 1.0f);
    ASSERT_TRUE(fx.ok);
    ReaderPtr r = OpenFile(fx.cmp);
    for (uint32_t level = 1; level <= 4; ++level) {
      uint32_t lw = 0, lh = 0;
      ASSERT_EQ(KorvantaReaderLevelSize(r.get(), level, &lw, &lh), KORVANTA_STATUS_OK);
      // Grey tile columns are counted over the row length rounded up to a multiple of 4, colour
      // ones over the width in pixels. For 600 both give 2 columns.
      const Image ref = LevelReference(fx.full, c.bands == 1 ? (c.width + 3) / 4 * 4 : c.width, level);
      ASSERT_EQ(lh, ref.height) << level;
      // The level may be narrower than the reference, so the comparisons below crop the reference
      // to lw columns.
      ASSERT_LE(lw, ref.width) << level;
      EXPECT_EQ(Read(r.get(), 0, 0, lw, lh, level).pixels, ref.Crop(0, 0, lw, lh).pixels) << "level " << level;
      // A window of the level equals the same crop of the whole level.
      EXPECT_EQ(Read(r.get(), lw / 3, lh / 4, lw / 2, lh / 2, level).pixels,
                ref.Crop(lw / 3, lh / 4, lw / 2, lh / 2).pixels);
    }
  }
}

// Level 5 is checked against the thumbnail kept in the file rather than a recomputed transform, so
// a lossy source can take part. A side of 1000 splits into tiles of 256, 256 and 488, which reduce
// to 8 + 8 + 16 = 32.
TEST(Reader, LevelFiveEqualsTheStoredThumbnail) {
  const SourceCase cases[] = {
      {"grey", 1000, 1000, 1, korvanta::kKindBmp, 1.0f},
      {"colour_bmp", 600, 560, 3, korvanta::kKindBmp, 8.0f},
      {"colour_tiff", 620, 600, 3, korvanta::kKindTiff, 1.0f},
  };
  for (const SourceCase& c : cases) {
    kvtest::TempDir dir;
    const Fixture fx = kvreader::MakeFixture(dir, c.name, SourceFile(c), c.kind, c.ratio);
    ASSERT_TRUE(fx.ok);
    ReaderPtr r = OpenFile(fx.cmp);
    const KorvantaInfo info = InfoOf(r.get());
    ASSERT_EQ(info.hasThumbnail, 1) << c.name;
    uint32_t lw = 0, lh = 0;
    ASSERT_EQ(KorvantaReaderLevelSize(r.get(), 5, &lw, &lh), KORVANTA_STATUS_OK);
    EXPECT_EQ(lw, info.thumbWidth);
    EXPECT_EQ(lh, info.thumbHeight);
    Image thumb{info.thumbWidth, info.thumbHeight, c.bands,
                std::vector<uint8_t>(size_t(info.thumbWidth) * info.thumbHeight * c.bands)};
    ASSERT_EQ(KorvantaReaderThumbnail(r.get(), thumb.pixels.data(), size_t(thumb.width) * c.bands),
              KORVANTA_STATUS_OK);
    EXPECT_EQ(Read(r.get(), 0, 0, lw, lh, 5).pixels, thumb.pixels) << c.name;
  }
}

// Finds where record i's coded block starts in a compressed file.
size_t BlockStart(const std::vector<uint8_t>& cmp, uint32_t record) {
  // The file holds a 112-byte header, then the 52-byte records, then the coded blocks in record
  // order. A block's position is not looked up but summed from the lengths at offset 48 of the
  // records before it. With 6 records, block 1 starts at 112 + 312 + the length of block 0.
  const uint32_t count = kvtest::GetLE32(cmp, 88);
  size_t at = 112 + size_t(52) * count;
  for (uint32_t i = 0; i < record; ++i) at += kvtest::GetLE32(cmp, 112 + 52 * i + 48);
  return at;
}

// Corrupts one block and checks that the open still succeeds, that the full read reports one
// damaged tile, and that the other five tiles keep their pixels.
TEST(Reader, ADamagedBlockFailsOnlyItsOwnTile) {
  kvtest::TempDir dir;
  // 3 x 2 tiles; BMP rows are stored bottom row first, so record 1 is the bottom middle tile.
  const Fixture fx = kvreader::MakeFixture(dir, "dmg", kvtest::MakeBmp(768, 512, 8, 4), korvanta::kKindBmp, 1.0f);
  ASSERT_TRUE(fx.ok);
  // The raw low band of a 256 x 256 tile is 8 x 8 samples of 2 bytes, 128 bytes in all, which is
  // the offset added to the block start below.
  std::vector<uint8_t> cmp = kvtest::ReadFile(fx.cmp);
  // The block header follows the 8 x 8 raw low band: a stop field out of range.
  kvtest::PutLE32(cmp, BlockStart(cmp, 1) + 128, 0xFFFFFFFFu);
  KorvantaReader* opened = nullptr;
  ASSERT_EQ(KorvantaReaderOpenMemory(cmp.data(), cmp.size(), nullptr, &opened), KORVANTA_STATUS_OK);
  ReaderPtr r(opened);
  // Starts at a value the reader cannot legitimately report for 6 tiles, so the check proves that
  // the count was written.
  uint32_t damaged = 99;
  const Image got = Read(r.get(), 0, 0, 768, 512, 0, KORVANTA_STATUS_DAMAGED, &damaged);
  EXPECT_EQ(damaged, 1u);
  Image expected = fx.full;
  // A tile that fails to decode comes back as zeros. Record 1 covers stored rows 0 to 255, which
  // are image rows 256 to 511, at columns 256 to 511.
  for (uint32_t y = 256; y < 512; ++y) std::fill_n(expected.pixels.begin() + y * 768 + 256, 256, 0);
  EXPECT_EQ(got.pixels, expected.pixels);
  // Windows away from it read as usual, at every level.
  EXPECT_EQ(Read(r.get(), 0, 0, 768, 256, 0).pixels, fx.full.Crop(0, 0, 768, 256).pixels);
  // At level 5 a tile shrinks to 8 x 8, so the window at 0, 0 stays inside the intact top-left
  // tile and the one at 8, 8 is exactly the damaged tile.
  Read(r.get(), 0, 0, 8, 8, 5);
  Read(r.get(), 8, 8, 8, 8, 5, KORVANTA_STATUS_DAMAGED);
}

// Expected pixels are gathered on one thread from a reader opened with a cache size of 0. Four
// threads then repeat the same windows on one shared reader and count the differences.
TEST(Reader, ConcurrentReadsGiveTheSameBytes) {
  kvtest::TempDir dir;
  const Fixture fx = kvreader::MakeFixture(dir, "mt", kvtest::MakeBmp(900, 800, 24, 2), korvanta::kKindBmp, 10.0f);
  ASSERT_TRUE(fx.ok);
  struct Job {
    uint32_t x, y, w, h, level;
    Image expected;
  };
  std::vector<Job> jobs;
  // A fixed seed repeats the same 40 windows on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  ReaderPtr single = OpenFile(fx.cmp, 0);
  for (int i = 0; i < 40; ++i) {
    Job j;
    j.level = rng() % 4;
    uint32_t lw = 0, lh = 0;
    KorvantaReaderLevelSize(single.get(), j.level, &lw, &lh);
    // Sizes run from 1 to half the level, and the offsets below are drawn from what remains, so
    // the window always lies inside the level. New image sizes must keep lw and lh at 2 or more,
    // or the modulus becomes zero.
    j.w = 1 + rng() % (lw / 2);
    j.h = 1 + rng() % (lh / 2);
    j.x = rng() % (lw - j.w + 1);
    j.y = rng() % (lh - j.h + 1);
    j.expected = Read(single.get(), j.x, j.y, j.w, j.h, j.level);
    jobs.push_back(std::move(j));
  }
  ReaderPtr shared = OpenFile(fx.cmp, 3);  // a small cache: tiles come and go while threads read
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Starting at t and stepping by 2 makes threads 0 and 2 share the even jobs and threads 1
      // and 3 the odd ones. The same tiles are thus wanted by two threads at about the same time.
      for (int round = 0; round < 3; ++round)
        for (size_t i = t; i < jobs.size(); i += 2) {
          const Job& j = jobs[i];
          std::vector<uint8_t> out(size_t(j.w) * j.h * 3);
          if (KorvantaReaderReadRegion(shared.get(), j.x, j.y, j.w, j.h, j.level, out.data(), size_t(j.w) * 3,
                                       nullptr) != KORVANTA_STATUS_OK ||
              out != j.expected.pixels)
            ++mismatches;
        }
    });
  // All threads must finish before the count is read and before the jobs and the shared reader
  // they refer to are destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Backing store for the callback reader. The test resets served between reads to measure one of
// them, and sets failing to make later calls report an error.
struct CountingSource {
  std::vector<uint8_t> bytes;
  uint64_t served = 0;
  bool failing = false;
};

// Returns the number of bytes copied, 0 at or past the end, and -1 for a failure. The end test
// must come before the subtraction below, which would otherwise wrap.
int64_t ReadCounted(void* user, uint64_t offset, void* buffer, uint64_t length) {
  CountingSource* s = static_cast<CountingSource*>(user);
  if (s->failing) return -1;
  if (offset >= s->bytes.size()) return 0;
  // At most 1000 bytes a call: the reader must ask again for the rest.
  const uint64_t n = std::min<uint64_t>({length, s->bytes.size() - offset, 1000});
  std::memcpy(buffer, s->bytes.data() + offset, size_t(n));
  s->served += n;
  return int64_t(n);
}

// Measures how many bytes the reader fetches. The 1024 x 1024 image has 4 x 4 tiles, so the
// directory takes 52 * 16 = 832 bytes after the header.
TEST(Reader, CallbackSourceReadsOnlyTheDirectoryAndTheTilesAWindowTouches) {
  kvtest::TempDir dir;
  const Fixture fx = kvreader::MakeFixture(dir, "cb", kvtest::MakeBmp(1024, 1024, 8, 6), korvanta::kKindBmp, 1.0f);
  ASSERT_TRUE(fx.ok);
  CountingSource src{kvtest::ReadFile(fx.cmp)};
  const uint32_t blockSize = kvtest::GetLE16(src.bytes, 76);
  KorvantaReader* opened = nullptr;
  ASSERT_EQ(KorvantaReaderOpenCallback(ReadCounted, &src, src.bytes.size(), nullptr, &opened), KORVANTA_STATUS_OK);
  ReaderPtr r(opened);
  EXPECT_LE(src.served, 36u + 112u + 52u * 16 + blockSize);  // the first bytes tell the two forms apart
  src.served = 0;
  // Stored row order is bottom-up: the top-left window is in record 12.
  const Image got = Read(r.get(), 10, 10, 100, 100, 0);
  EXPECT_EQ(got.pixels, fx.full.Crop(10, 10, 100, 100).pixels);
  // The fetch must equal the length of that one block exactly. Image row 10 is stored row 1013, in
  // tile row 3, and 3 * 4 + 0 = 12.
  EXPECT_EQ(src.served, kvtest::GetLE32(src.bytes, 112 + 52 * 12 + 48));
  // Served from the cache the second time.
  src.served = 0;
  Read(r.get(), 20, 20, 50, 50, 0);
  EXPECT_EQ(src.served, 0u);
  // A source that fails to read.
  src.failing = true;
  // This window must touch a tile not read before, or the cache would answer and the failing
  // source would not be noticed. Row 600 is stored row 423, which puts it in record 6.
  Read(r.get(), 600, 600, 10, 10, 0, KORVANTA_STATUS_IO_ERROR);
}

TEST(Reader, BadArgumentsAreRefused) {
  kvtest::TempDir dir;
  const Fixture fx = kvreader::MakeFixture(dir, "args", kvtest::MakeBmp(300, 280, 24, 1), korvanta::kKindBmp, 1.0f);
  ASSERT_TRUE(fx.ok);
  ReaderPtr r = OpenFile(fx.cmp);
  uint32_t l2w = 0, l2h = 0;
  ASSERT_EQ(KorvantaReaderLevelSize(r.get(), 2, &l2w, &l2h), KORVANTA_STATUS_OK);
  // Halving twice takes 300 to 75 and 280 to 70; the bottom-edge case below relies on this size.
  EXPECT_EQ(l2w, 75u);
  EXPECT_EQ(l2h, 70u);
  std::vector<uint8_t> out(300 * 280 * 3);
  // Each row breaks one rule and keeps the other arguments valid. In the wrapping case UINT32_MAX
  // + 2 becomes 1 in 32 bits, so a bounds check on the plain sum would accept it.
  struct Case {
    uint32_t x, y, w, h, level;
    size_t stride;
    uint8_t* out;
  } cases[] = {
      {0, 0, 10, 10, 6, 30, out.data()},        // no level 6
      {0, 0, 0, 10, 0, 30, out.data()},         // empty
      {295, 0, 6, 1, 0, 18, out.data()},        // past the right edge
      {0, 0, 10, l2h + 1, 2, 30, out.data()},   // past the bottom of level 2
      {UINT32_MAX, 0, 2, 1, 0, 6, out.data()},  // wraps
      {0, 0, 10, 10, 0, 29, out.data()},        // stride too short
      {0, 0, 10, 10, 0, 30, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KorvantaReaderReadRegion(r.get(), c.x, c.y, c.w, c.h, c.level, c.out, c.stride, nullptr),
              KORVANTA_STATUS_INVALID_ARGUMENT)
        << c.x << "," << c.y << " " << c.w << "x" << c.h << " level " << c.level;
  uint32_t w = 0, h = 0;
  EXPECT_EQ(KorvantaReaderLevelSize(r.get(), 6, &w, &h), KORVANTA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(KorvantaReaderThumbnail(r.get(), out.data(), 900), KORVANTA_STATUS_INVALID_ARGUMENT);  // none
  // A struct size of 4 is smaller than the options struct, and the open must refuse it.
  KorvantaReaderOptions small{4, 0};
  // Starts as a non-null dummy so that the null check below proves the failed open cleared it. It
  // is never dereferenced.
  KorvantaReader* opened = reinterpret_cast<KorvantaReader*>(&small);
  EXPECT_EQ(KorvantaReaderOpenFile(fx.cmp.c_str(), &small, &opened), KORVANTA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(KorvantaReaderOpenFile((dir / "missing.cmp").c_str(), nullptr, &opened), KORVANTA_STATUS_IO_ERROR);
}

TEST(Reader, LyingHeadersAreRefused) {
  kvtest::TempDir dir;
  const Fixture fx = kvreader::MakeFixture(dir, "lie", kvtest::MakeBmp(600, 300, 8, 1), korvanta::kKindBmp, 1.0f);
  ASSERT_TRUE(fx.ok);
  const std::vector<uint8_t> good = kvtest::ReadFile(fx.cmp);
  // One 32-bit little-endian value is written at the given offset, so it also covers the bytes of
  // any shorter field there. Offsets from 112 on lie in the 52-byte records: 112 + 52 + 48 is the
  // block length of the second.
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    KorvantaStatus status;
  } cases[] = {
      {"magic", 0, 0x11114D42, KORVANTA_STATUS_NOT_COMPRESSED},
      {"source format", 2, 0x4D43, KORVANTA_STATUS_DAMAGED},
      {"huge height", 8, 0xFFFFFFF0u, KORVANTA_STATUS_DAMAGED},
      {"huge width", 12, 0x7FFFFFFFu, KORVANTA_STATUS_DAMAGED},
      {"bands", 16, 3, KORVANTA_STATUS_DAMAGED},
      {"tile width", 48, 128, KORVANTA_STATUS_DAMAGED},
      {"tile count", 88, 0xFFFFFFFFu, KORVANTA_STATUS_DAMAGED},
      {"header block past the end", 72, 0xFFFFFF00u, KORVANTA_STATUS_DAMAGED},
      {"record rows", 112 + 20, 255, KORVANTA_STATUS_DAMAGED},
      {"record length", 112 + 52 + 48, 0x7FFFFFFFu, KORVANTA_STATUS_DAMAGED},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    kvtest::PutLE32(bad, c.at, c.value);
    KorvantaReader* r = nullptr;
    EXPECT_EQ(KorvantaReaderOpenMemory(bad.data(), bad.size(), nullptr, &r), c.status) << c.name;
    EXPECT_EQ(r, nullptr) << c.name;
    // The handle is null after a refusal, so this also checks that closing null is harmless.
    KorvantaReaderClose(r);
  }
  // The cuts fall after one byte, one byte short of the 112-byte header, inside the second record
  // (which ends at 216), and 1200 bytes before the end. Any status but success will do.
  for (size_t cut : {size_t(1), size_t(111), size_t(200), good.size() - 1200}) {
    KorvantaReader* r = nullptr;
    EXPECT_NE(KorvantaReaderOpenMemory(good.data(), cut, nullptr, &r), KORVANTA_STATUS_OK) << cut;
    KorvantaReaderClose(r);
  }
}

TEST(Reader, AbsurdThumbnailSizeIsDamagedWhileTheImageStillReads) {
  kvtest::TempDir dir;
  const Fixture fx = kvreader::MakeFixture(dir, "th", kvtest::MakeBmp(1000, 700, 24, 1), korvanta::kKindBmp, 1.0f);
  ASSERT_TRUE(fx.ok);
  std::vector<uint8_t> cmp = kvtest::ReadFile(fx.cmp);
  // With 3 bytes per pixel these two sizes multiply to 2^64 + 327674. A 64-bit product wraps to
  // 327674, which would fit in the 400000 bytes appended below, so a check on the wrapped size
  // alone would accept them.
  kvtest::PutLE32(cmp, 100, 4294901763u);
  kvtest::PutLE32(cmp, 96, 1431677610u);
  cmp.resize(cmp.size() + 400000, 0);
  KorvantaReader* opened = nullptr;
  ASSERT_EQ(KorvantaReaderOpenMemory(cmp.data(), cmp.size(), nullptr, &opened), KORVANTA_STATUS_OK);
  ReaderPtr r(opened);
  const KorvantaInfo info = InfoOf(r.get());
  EXPECT_EQ(info.hasThumbnail, 0);
  EXPECT_EQ(info.thumbWidth, 0u);
  std::vector<uint8_t> out(1000 * 3);
  // The result differs from that of a file with no thumbnail, where the same call gives an invalid
  // argument.
  EXPECT_EQ(KorvantaReaderThumbnail(r.get(), out.data(), out.size()), KORVANTA_STATUS_DAMAGED);
  EXPECT_EQ(Read(r.get(), 0, 0, 1000, 700, 0).pixels, fx.full.pixels);
}

// A 1-bit image can be opened and described, but a region read must end in the unsupported status.
TEST(Reader, DepthsBelowEightBitsOpenButDoNotRead) {
  kvtest::TempDir dir;
  kvtiff::TestTiff s;
  s.width = 300;
  s.height = 40;
  s.bitsPerSample = 1;
  kvtiff::FillSmooth(s);
  kvtest::WriteFile(dir / "b.tif", kvtiff::BuildTiff(s));
  ASSERT_EQ(CompressImageFile((dir / "b.tif").c_str(), (dir / "b.cmp").c_str(), 1.0f, 0, KORVANTA_KIND_TIFF), 1);
  ReaderPtr r = OpenFile(dir / "b.cmp");
  ASSERT_TRUE(r);
  EXPECT_EQ(InfoOf(r.get()).bitsPerPixel, 1u);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(KorvantaReaderReadRegion(r.get(), 0, 0, 4, 4, 0, out.data(), 4, nullptr), KORVANTA_STATUS_UNSUPPORTED);
}

// Compresses a TIFF with three GeoTIFF tags and looks for them by number in the reader's list,
// without relying on their order.
TEST(Reader, GeoTiffTagsAreCarried) {
  kvtest::TempDir dir;
  const Fixture fx =
      kvreader::MakeFixture(dir, "geo", kvreader::MakeTiff(300, 260, 1, true), korvanta::kKindTiff, 1.0f);
  ASSERT_TRUE(fx.ok);
  ReaderPtr r = OpenFile(fx.cmp);
  EXPECT_EQ(InfoOf(r.get()).sourceKind, KORVANTA_SOURCE_GEOTIFF);
  bool tie = false, scale = false, keys = false;
  for (uint32_t i = 0; i < KorvantaReaderTagCount(r.get()); ++i) {
    KorvantaTag t{};
    ASSERT_EQ(KorvantaReaderGetTag(r.get(), i, &t), KORVANTA_STATUS_OK);
    // The tiepoint tag holds six doubles (type 12), and index 3 is the map X coordinate. Index 7
    // of the key directory is the value of its single key, after a header of four shorts.
    if (t.tag == 33922) {
      tie = t.count == 6 && t.type == 12 && static_cast<const double*>(t.values)[3] == 500000.0;
    } else if (t.tag == 33550) {
      scale = t.count == 3 && static_cast<const double*>(t.values)[1] == 30.0;
    } else if (t.tag == 34735) {
      keys = t.count == 8 && t.type == 3 && static_cast<const uint16_t*>(t.values)[7] == 32633;
    }
  }
  EXPECT_TRUE(tie && scale && keys);
  KorvantaTag t{};
  // Valid indexes stop at count - 1, so the count itself must be refused.
  EXPECT_EQ(KorvantaReaderGetTag(r.get(), KorvantaReaderTagCount(r.get()), &t), KORVANTA_STATUS_INVALID_ARGUMENT);
}

}  // namespace
