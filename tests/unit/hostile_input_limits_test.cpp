// Hostile inputs: headers that claim more than their bytes hold, and small valid files that describe
// huge images. Each runs in a child process whose peak memory (from wait4) and time are checked
// against a budget: a resource check of the work the input really needs, not a speed goal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/compressed_format.h"
#include "imagefile/image_file.h"
#include "korvanta/korvanta.h"
#include "korvanta/memory_stream.h"
#include "tests/regressions/oversize_inputs.h"
#include "tests/regressions/regression_support.h"
#include "tests/tiff/tiff_builder.h"
#include "tests/unit/test_support.h"

#ifdef KV_CLI_PATH

namespace {

// What a refusal may cost beyond the command's own floor: a few buffers of the size of the input.
constexpr long kRefusalBudgetKb = 32 * 1024;
constexpr double kTimeBudgetSeconds = 10.0;

struct ChildRun;
ChildRun RunChild(const kvtest::TempDir& dir, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

// Peak memory of the command when it does nothing but fail on a missing input: its floor (larger
// under the sanitizers).
long FloorKb();

struct ChildRun {
  int status = -1;       // exit status, -1 when killed by a signal
  long maxRssKb = 0;     // peak resident set of the child
  double seconds = 0;
  std::string output;    // standard output and error together
};

// Runs args[0] with args in a child with extra environment variables, through the peak_rss launcher so
// that the peak measured is the program's own; its output goes to a file in dir.
ChildRun RunChild(const kvtest::TempDir& dir, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  ChildRun run;
  const std::string log = dir / "child.log", result = dir / "child.rusage";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    std::vector<std::string> launch = {KV_PEAK_RSS_PATH, result};
    launch.insert(launch.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : launch) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  FILE* f = std::fopen(result.c_str(), "r");
  if (!f || std::fscanf(f, "%d %ld", &run.status, &run.maxRssKb) != 2) run.status = -1;
  if (f) std::fclose(f);
  const std::vector<uint8_t> out = kvtest::ReadFile(log);
  run.output.assign(out.begin(), out.end());
  std::remove(log.c_str());
  std::remove(result.c_str());
  return run;
}

long FloorKb() {
  static const long floor = [] {
    kvtest::TempDir dir;
    return RunChild(dir, {KV_CLI_PATH, "decompress", dir / "missing", dir / "out"}).maxRssKb;
  }();
  return floor;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A memory stream header for the tiling the compressor makes for the size.
std::vector<uint8_t> StreamHeader(uint32_t width, uint32_t height, bool colour) {
  std::vector<uint8_t> s = kvregress::StreamHeaderOnly(width, height, colour);
  s.resize(korvanta::kMemoryHeaderSize);
  return s;
}

// A compressed file header for the grid the compressor makes for the size, with no directory.
std::vector<uint8_t> FileHeader(uint32_t width, uint32_t height, bool colour) {
  const uint32_t stride = uint32_t((uint64_t(width) * (colour ? 24 : 8) + 31) / 32 * 4);
  const uint32_t tiled = colour ? width : stride;
  const uint32_t tw = width < 256 ? width : 256, th = height < 256 ? height : 256;
  std::vector<uint8_t> b = kvregress::CompressedHeaderOnly(width, height, colour, tw, th, tiled % tw, height % th,
                                                           (height / th) * (tiled / tw) * (colour ? 3 : 1));
  b.resize(korvanta::kFileHeaderSize);
  return b;
}

struct LyingCase {
  const char* name;
  const char* command;  // decompress or mem-decompress
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// A real 300 x 300 grey stream and the same with one byte of its header changed.
std::vector<uint8_t> RealStream(uint32_t width, uint32_t height) {
  const std::vector<uint8_t> raster = kvtest::MakeRaster(width, height, 1);
  std::vector<uint8_t> stream(size_t(KorvantaMemoryStreamBound(int32_t(height), int32_t(width), 1)));
  uint32_t length = 0;
  if (!CompressImageMemory(raster.data(), int32_t(height), int32_t(width), 8, 1, stream.data(),
                           uint32_t(stream.size()), &length, 1.0f, 0))
    return {};
  stream.resize(length);
  return stream;
}

std::vector<LyingCase> LyingCases() {
  std::vector<LyingCase> c;
  const char* mem = "mem-decompress";
  c.push_back({"stream_grey_46340_square_header_only", mem, StreamHeader(46340, 46340, false)});
  c.push_back({"stream_colour_26754_square_header_only", mem, StreamHeader(26754, 26754, true)});
  c.push_back({"stream_grey_26754_square_200_bytes", mem, Concat(StreamHeader(26754, 26754, false), Zeros(164))});
  c.push_back({"stream_single_tile_2_by_2to27", mem, StreamHeader((1u << 27) - 1, 2, false)});
  c.push_back({"stream_single_tile_255_by_1052688", mem, Concat(StreamHeader(1052688, 255, false), Zeros(100))});
  // The whole directory of a 4096 x 4096 image, every record true, and not one block.
  c.push_back({"stream_records_without_blocks", mem, kvregress::StreamHeaderOnly(4096, 4096, false)});
  std::vector<uint8_t> real = RealStream(300, 300);
  std::vector<uint8_t> taller = real;
  taller[1] = 0x75;  // height 300 -> 29996
  c.push_back({"stream_300_square_height_changed", mem, taller});
  std::vector<uint8_t> longBlock = real;
  kvtest::PutLE32(longBlock, korvanta::kMemoryHeaderSize + 48, 0x00FFFFFF);  // first block's length
  c.push_back({"stream_300_square_block_length_changed", mem, longBlock});

  const char* file = "decompress";
  c.push_back({"cmp_colour_1397760_by_256_header_only", file, Concat(FileHeader(1397760, 256, true), Zeros(36))});
  c.push_back({"cmp_grey_65535_square_200_bytes", file, Concat(FileHeader(65535, 65535, false), Zeros(200))});
  c.push_back({"cmp_colour_26754_square_200_bytes", file, Concat(FileHeader(26754, 26754, true), Zeros(200))});
  return c;
}

class LyingHeaders : public testing::TestWithParam<LyingCase> {};

TEST_P(LyingHeaders, RefusedWithinBudget) {
  const LyingCase& c = GetParam();
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::WriteFile(dir / "in", c.bytes));
  const ChildRun run = RunChild(dir, {KV_CLI_PATH, c.command, dir / "in", dir / "out"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(std::string(c.command) == "decompress" ? "decompression failed" : "damaged stream"),
            std::string::npos)
      << run.output;
  EXPECT_LT(run.maxRssKb, FloorKb() + kRefusalBudgetKb);
  EXPECT_LT(run.seconds, kTimeBudgetSeconds);
  EXPECT_EQ(kvtest::ReadFile(dir / "out").size(), 0u) << "no output";
  std::printf("%s (%zu bytes): %ld KB, %.2f s\n", c.name, c.bytes.size(), run.maxRssKb, run.seconds);

  if (std::string(c.command) == "mem-decompress") {
    KorvantaStreamLayout layout;
    EXPECT_EQ(KorvantaCheckMemoryStream(c.bytes.data(), c.bytes.size(), c.bytes.size(), &layout),
              KORVANTA_STATUS_DAMAGED);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, LyingHeaders, testing::ValuesIn(LyingCases()),
                         [](const testing::TestParamInfo<LyingCase>& c) { return std::string(c.param.name); });

// The library itself: a destination of the claimed size (reserved, never touched by the caller) and a
// lying stream cost no more than the stream.
TEST(LyingHeaders, LibraryRefusesWithoutTouchingTheClaimedImage) {
  for (const LyingCase& c : LyingCases()) {
    if (std::string(c.command) != "mem-decompress") continue;
    SCOPED_TRACE(c.name);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const korvanta::MemoryStreamHeader h = korvanta::ReadMemoryStreamHeader(c.bytes.data());
      const uint64_t claimed = uint64_t(h.width) * h.height * (h.colour ? 3 : 1);
      const uint32_t capacity = uint32_t(std::min<uint64_t>(claimed, UINT32_MAX));
      uint8_t* dest = static_cast<uint8_t*>(std::malloc(capacity));
      // The growth of this process's peak during the call: what the call itself took.
      struct rusage before {}, after {};
      getrusage(RUSAGE_SELF, &before);
      KorvantaOptions options{};
      options.threads = 2;
      const int32_t ok = KorvantaDecompressImageMemoryEx(c.bytes.data(), uint32_t(c.bytes.size()), dest, capacity,
                                                         &options);
      getrusage(RUSAGE_SELF, &after);
      const long grown[2] = {dest == nullptr ? -1 : long(ok), after.ru_maxrss - before.ru_maxrss};
      _exit(write(pipeFds[1], grown, sizeof grown) == sizeof grown ? 0 : 1);
    }
    close(pipeFds[1]);
    long grown[2] = {-2, -2};
    const bool got = read(pipeFds[0], grown, sizeof grown) == sizeof grown;
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(got);
    EXPECT_EQ(grown[0], 0) << "refused";
    EXPECT_LT(grown[1], 16 * 1024) << "KB taken by the call";
  }
}

// The check a caller makes before sizing a destination: from the header alone, then with the directory.
TEST(MemoryStreamCheck, HeaderThenDirectoryOfAValidStream) {
  const std::vector<uint8_t> stream = RealStream(300, 300);
  ASSERT_FALSE(stream.empty());
  KorvantaStreamLayout layout;
  ASSERT_EQ(KorvantaCheckMemoryStream(stream.data(), KORVANTA_STREAM_HEADER_BYTES, stream.size(), &layout),
            KORVANTA_STATUS_OK);
  EXPECT_EQ(layout.width, 300u);
  EXPECT_EQ(layout.bands, 1u);
  EXPECT_EQ(layout.rasterBytes, 90000u);
  EXPECT_EQ(layout.prefixBytes, korvanta::kMemoryHeaderSize + korvanta::kTileInfoSize) << "one 300 x 300 tile";
  EXPECT_EQ(layout.streamBytes, 0u) << "the directory is still to come";
  ASSERT_EQ(KorvantaCheckMemoryStream(stream.data(), size_t(layout.prefixBytes), stream.size(), &layout),
            KORVANTA_STATUS_OK);
  EXPECT_EQ(layout.streamBytes, stream.size());
  // Trailing bytes are no part of the stream; one byte short is.
  EXPECT_EQ(KorvantaCheckMemoryStream(stream.data(), stream.size(), stream.size() + 100, &layout),
            KORVANTA_STATUS_OK);
  EXPECT_EQ(layout.streamBytes, stream.size());
  EXPECT_EQ(KorvantaCheckMemoryStream(stream.data(), stream.size(), stream.size() - 1, &layout),
            KORVANTA_STATUS_DAMAGED);

  const uint8_t notAStream[36] = {1, 2, 3};
  EXPECT_EQ(KorvantaCheckMemoryStream(notAStream, sizeof notAStream, sizeof notAStream, &layout),
            KORVANTA_STATUS_NOT_COMPRESSED);
  EXPECT_EQ(KorvantaCheckMemoryStream(stream.data(), 35, stream.size(), &layout), KORVANTA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(KorvantaCheckMemoryStream(stream.data(), 36, stream.size(), nullptr), KORVANTA_STATUS_INVALID_ARGUMENT);
}

// mem-decompress reads no further than the stream's checked header claims: an endless input of zeros
// and a stream followed by a gigabyte of holes.
TEST(LyingHeaders, MemDecompressReadsOnlyWhatTheHeaderClaims) {
  kvtest::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open((dir / "fifo").c_str(), O_WRONLY);
    static const uint8_t zeros[65536] = {};
    while (fd >= 0 && write(fd, zeros, sizeof zeros) > 0) {
    }
    _exit(0);
  }
  ChildRun run = RunChild(dir, {KV_CLI_PATH, "mem-decompress", dir / "fifo", dir / "out"});
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("not a memory stream"), std::string::npos) << run.output;
  EXPECT_LT(run.maxRssKb, FloorKb() + kRefusalBudgetKb);

  const std::vector<uint8_t> stream = RealStream(300, 300);
  ASSERT_TRUE(kvtest::WriteFile(dir / "padded.kvs", stream));
  ASSERT_EQ(truncate((dir / "padded.kvs").c_str(), off_t(1) << 30), 0);
  run = RunChild(dir, {KV_CLI_PATH, "mem-decompress", dir / "padded.kvs", dir / "out.raw"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_LT(run.maxRssKb, FloorKb() + kRefusalBudgetKb);
  EXPECT_EQ(kvtest::ReadFile(dir / "out.raw"), kvtest::MakeRaster(300, 300, 1));
}

// TIFF files whose strips cannot hold the rows their headers claim: refused with the band readers'
// text before any row buffer is sized.
struct TiffBomb {
  const char* name;
  std::vector<uint8_t> bytes;
};

// Sets the value of a one-value SHORT or LONG entry of a little-endian file.
void SetValue(std::vector<uint8_t>& file, uint16_t tag, uint32_t value) {
  const size_t e = kvtiff::FindEntry(file, tag);
  ASSERT_NE(e, 0u) << tag;
  if (kvtest::GetLE16(file, e + 2) == 3) {
    kvtest::PutLE16(file, e + 8, value);
  } else {
    kvtest::PutLE32(file, e + 8, value);
  }
}

std::vector<TiffBomb> TiffBombs() {
  std::vector<TiffBomb> b;
  b.push_back({"strip_beyond_a_122_byte_file", kvregress::Input("compress_tiff_strip_beyond_file.tif")});
  b.push_back({"huffman_row_of_4_gib", kvregress::Input("compress_tiff_huffman_row_of_4_gib.tif")});
  // A one-row PackBits file whose header then claims 2,100,000 x 511 from the same few bytes.
  kvtiff::TestTiff packbits;
  packbits.width = 16;
  packbits.height = 1;
  packbits.compression = 32773;
  packbits.rowsPerStrip = 1;
  kvtiff::FillPattern(packbits);
  std::vector<uint8_t> f = kvtiff::BuildTiff(packbits);
  SetValue(f, 256, 2100000);
  SetValue(f, 257, 511);
  SetValue(f, 278, 511);
  b.push_back({"packbits_claims_a_gigabyte_from_a_few_bytes", f});
  return b;
}

TEST(TiffBombs, RefusedWithinBudget) {
  for (const TiffBomb& t : TiffBombs()) {
    SCOPED_TRACE(t.name);
    kvtest::TempDir dir;
    ASSERT_TRUE(kvtest::WriteFile(dir / "in.tif", t.bytes));
    // The built-in reader (kind forced) and, with the kind detected, the import fallback after it.
    for (const bool forced : {true, false}) {
      std::vector<std::string> args = {KV_CLI_PATH, "compress", dir / "in.tif", dir / "out.cmp"};
      if (forced) args.insert(args.end(), {"--kind", "tiff"});
      const ChildRun run = RunChild(dir, args);
      EXPECT_EQ(run.status, 1) << run.output;
      if (forced) {
        EXPECT_NE(run.output.find("取不出图象数据!"), std::string::npos) << run.output;
      }
      EXPECT_LT(run.maxRssKb, FloorKb() + kRefusalBudgetKb) << (forced ? "built-in" : "import");
      EXPECT_LT(run.seconds, kTimeBudgetSeconds);
      EXPECT_FALSE(kvtest::FileExists(dir / "out.cmp"));
      std::printf("%s%s: %ld KB, %.2f s\n", t.name, forced ? "" : " (detected kind)", run.maxRssKb, run.seconds);
    }
  }
}

// The strips' bytes against the rows they must give: exact strips pass, short ones do not, and the
// most compact PackBits and modified Huffman coding still pass (a round trip proves them whole).
TEST(TiffBombs, StripsMustHoldTheirRows) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool present;
  };
  std::vector<Case> cases;
  kvtiff::TestTiff plain;
  plain.width = 40;
  plain.height = 30;
  plain.rowsPerStrip = 8;
  kvtiff::FillSmooth(plain);
  std::vector<uint8_t> f = kvtiff::BuildTiff(plain);
  cases.push_back({"uncompressed_exact", f, true});
  std::vector<uint8_t> shortCount = f;
  const size_t counts = kvtiff::FindEntry(shortCount, 279);
  const uint32_t countsAt = kvtest::GetLE32(shortCount, counts + 8);
  kvtest::PutLE32(shortCount, countsAt + 4, 40 * 8 - 1);  // second strip one byte short
  cases.push_back({"uncompressed_strip_one_byte_short", shortCount, false});
  std::vector<uint8_t> farOffset = f;
  const size_t offsets = kvtiff::FindEntry(farOffset, 273);
  kvtest::PutLE32(farOffset, kvtest::GetLE32(farOffset, offsets + 8) + 12, uint32_t(f.size() + 1));  // last strip
  cases.push_back({"uncompressed_strip_beyond_the_file", farOffset, false});
  std::vector<uint8_t> fewStrips = f;
  kvtest::PutLE32(fewStrips, kvtiff::FindEntry(fewStrips, 278) + 8, 7);  // five strips needed, four there
  cases.push_back({"fewer_strips_than_rows_need", fewStrips, false});

  kvtiff::TestTiff runs;
  runs.width = 128 * 50;
  runs.height = 20;
  runs.compression = 32773;
  runs.pixels.assign(size_t(runs.RowBytes()) * runs.height, 0x5A);
  cases.push_back({"packbits_runs_of_128", kvtiff::BuildTiff(runs), true});

  // Rows of 1664 x 40 white pixels as forty 6-bit make-up codes and a white run of 0, from 31 bytes.
  kvtiff::TestTiff white;
  white.width = 1664 * 40;
  white.height = 6;
  white.bitsPerSample = 1;
  white.photometric = 0;
  white.compression = 2;
  white.pixels.assign(size_t(white.RowBytes()) * white.height, 0);
  std::vector<uint8_t> huffman = kvtiff::BuildTiff(white);
  {
    std::vector<uint8_t> row;
    uint32_t acc = 0, bits = 0;
    auto put = [&](const char* code) {
      for (const char* p = code; *p; ++p) {
        acc = (acc << 1) | uint32_t(*p == '1');
        if (++bits == 8) row.push_back(uint8_t(acc)), acc = 0, bits = 0;
      }
    };
    for (int i = 0; i < 40; ++i) put("011000");
    put("00110101");
    if (bits) row.push_back(uint8_t(acc << (8 - bits)));
    std::vector<uint8_t> strip;
    for (uint32_t r = 0; r < white.height; ++r) strip.insert(strip.end(), row.begin(), row.end());
    const uint32_t at = uint32_t(huffman.size());
    huffman.insert(huffman.end(), strip.begin(), strip.end());
    kvtest::PutLE32(huffman, kvtiff::FindEntry(huffman, 273) + 8, at);
    kvtest::PutLE32(huffman, kvtiff::FindEntry(huffman, 279) + 8, uint32_t(strip.size()));
  }
  cases.push_back({"huffman_make_up_codes_of_1664", huffman, true});

  kvtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kvtest::WriteFile(dir / "in.tif", c.bytes));
    FILE* file = std::fopen((dir / "in.tif").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    korvanta::ImageFileSession session;
    session.SetEcho(false);
    korvanta::ImageInfo info;
    std::vector<uint8_t> block(korvanta::kHeaderBlockCapacity);
    ASSERT_TRUE(korvanta::OpenImageFile(session, file, korvanta::kKindTiff, info, block.data()));
    EXPECT_EQ(korvanta::ImageDataPresent(session, korvanta::kKindTiff, info), c.present);
    if (!c.present) {
      EXPECT_EQ(session.LastMessage(), "取不出图象数据!");
    }
    std::fclose(file);
    const std::vector<uint8_t> rows = kvregress::ImageRows(dir / "in.tif", korvanta::kKindTiff);
    EXPECT_EQ(rows.empty(), !c.present) << "the rows are readable exactly when the data is present";
    if (c.present) {
      ASSERT_EQ(CompressImageFile((dir / "in.tif").c_str(), (dir / "c.cmp").c_str(), 1.0f, 0, KORVANTA_KIND_TIFF), 1);
      ASSERT_EQ(DecompressImageFile((dir / "c.cmp").c_str(), (dir / "out.tif").c_str()), 1);
      EXPECT_EQ(kvregress::ImageRows(dir / "out.tif", korvanta::kKindTiff), rows);
    }
  }
}

// A small valid compressed file of blank tiles describing a wide image: its band of tile rows is held
// once or twice within KORVANTA_MAX_BAND_MB, or the file is refused when one band alone exceeds it.
TEST(BandLimit, WideBlankImageDecodesWithinTheLimit) {
  kvtest::TempDir dir;
  const uint32_t width = 100000, height = 256;  // one band of 25.6 MB
  std::vector<uint8_t> bmp = kvtest::MakeBmp(width, height, 8);
  std::fill(bmp.begin() + 1078, bmp.end(), 0);
  ASSERT_TRUE(kvtest::WriteFile(dir / "in.bmp", bmp));
  bmp = {};
  ASSERT_EQ(CompressImageFile((dir / "in.bmp").c_str(), (dir / "c.cmp").c_str(), 1.0f, 0, KORVANTA_KIND_BMP), 1);
  const std::vector<uint8_t> expected = kvtest::ReadFile(dir / "in.bmp");
  ASSERT_LT(kvtest::ReadFile(dir / "c.cmp").size(), 200000u) << "a small file";

  const long bandKb = long(width) * height / 1024;
  struct Case {
    const char* limitMb;
    int status;
    long maxRssKb;
  };
  const Case cases[] = {
      {"16", 1, kRefusalBudgetKb},        // one band exceeds the limit
      {"40", 0, bandKb + 16 * 1024},      // one band, decoded then written
      {"64", 0, 2 * bandKb + 16 * 1024},  // two bands in flight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KORVANTA_MAX_BAND_MB=") + c.limitMb);
    std::remove((dir / "out.bmp").c_str());
    std::remove((dir / "again.cmp").c_str());
    const std::vector<std::pair<std::string, std::string>> env = {{"KORVANTA_MAX_BAND_MB", c.limitMb}};
    // Compression holds the source's rows within the same limit.
    ChildRun run = RunChild(dir, {KV_CLI_PATH, "compress", dir / "in.bmp", dir / "again.cmp", "--threads", "2"}, env);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_LT(run.maxRssKb, FloorKb() + c.maxRssKb + 8 * 1024) << "compression";
    run = RunChild(dir, {KV_CLI_PATH, "decompress", dir / "c.cmp", dir / "out.bmp", "--threads", "2"}, env);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_LT(run.maxRssKb, FloorKb() + c.maxRssKb) << "decompression";
    std::printf("limit %s MiB: decompression %ld KB, %.2f s\n", c.limitMb, run.maxRssKb, run.seconds);
    if (c.status == 0) {
      std::vector<uint8_t> out = kvtest::ReadFile(dir / "out.bmp");
      ASSERT_GE(out.size(), expected.size());
      out.resize(expected.size());
      EXPECT_TRUE(out == expected) << "the image comes back";
    } else {
      EXPECT_FALSE(kvtest::FileExists(dir / "out.bmp"));
    }
  }
}

}  // namespace

#endif  // KV_CLI_PATH
