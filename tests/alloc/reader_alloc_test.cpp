// The reader and the commands built on it under allocation failure, and the size of what they ask
// for on files whose headers lie.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "korvanta/korvanta.h"
#include "korvanta/reader.h"
#include "tests/alloc/counting_allocator.h"
#include "tests/unit/test_support.h"

// The command's own reporting lives in main.cpp; here it only has to say that it failed.
namespace korvanta_cli {
int Usage(const char*) { return kExitUsage; }
int Fail(const std::string&, const std::string&) { return kExitFailed; }
}  // namespace korvanta_cli

namespace {

// Standard output and error sent to a file for the object's lifetime (or until Restore).
class Silenced {
 public:
  explicit Silenced(const std::string& path) : path_(path) { Silence(); }
  ~Silenced() { Restore(); }
  void Silence() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
      for (int fd : {1, 2}) {
        saved_[fd - 1] = dup(fd);
        dup2(fileno(f), fd);
      }
      std::fclose(f);
    }
  }
  void Restore() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      if (saved_[fd - 1] < 0) continue;
      dup2(saved_[fd - 1], fd);
      close(saved_[fd - 1]);
      saved_[fd - 1] = -1;
    }
  }

 private:
  std::string path_;
  int saved_[2] = {-1, -1};
};

// A colour file with a thumbnail (600 x 560 x 3 is more than 1,000,000 samples).
std::string MakeCompressed(const kvtest::TempDir& dir) {
  kvtest::WriteFile(dir / "c.bmp", kvtest::MakeBmp(600, 560, 24));
  const std::string cmp = dir / "c.cmp";
  EXPECT_EQ(CompressImageFile((dir / "c.bmp").c_str(), cmp.c_str(), 6.0f, 0, KORVANTA_KIND_BMP), 1);
  return cmp;
}

// Opens, reads two windows and the thumbnail; false when a step gave a status an allocation failure
// cannot explain. A failed decode may report the tile damaged, but it must not stay so.
// The buffers are the caller's, made before any allocation is failed.
bool ReadEverything(const std::vector<uint8_t>& file, std::vector<uint8_t>* window, std::vector<uint8_t>* thumb) {
  KorvantaReader* r = nullptr;
  KorvantaStatus s = KorvantaReaderOpenMemory(file.data(), file.size(), nullptr, &r);
  if (s != KORVANTA_STATUS_OK) return s == KORVANTA_STATUS_OUT_OF_MEMORY && r == nullptr;
  bool ok = true;
  for (uint32_t level : {0u, 2u}) {
    const uint32_t at = level == 0 ? 200 : 20;
    s = KorvantaReaderReadRegion(r, at, at, 100, 100, level, window->data(), 300, nullptr);
    ok = ok && (s == KORVANTA_STATUS_OK || s == KORVANTA_STATUS_OUT_OF_MEMORY || s == KORVANTA_STATUS_DAMAGED);
  }
  s = KorvantaReaderThumbnail(r, thumb->data(), 19 * 3);
  ok = ok && (s == KORVANTA_STATUS_OK || s == KORVANTA_STATUS_OUT_OF_MEMORY);
  s = KorvantaReaderReadRegion(r, 200, 200, 100, 100, 0, window->data(), 300, nullptr);
  KorvantaReaderClose(r);
  return ok && (s == KORVANTA_STATUS_OK || s == KORVANTA_STATUS_OUT_OF_MEMORY || s == KORVANTA_STATUS_DAMAGED);
}

TEST(ReaderAllocation, EveryFailedAllocationBecomesAStatus) {
  kvtest::TempDir dir;
  const std::vector<uint8_t> file = kvtest::ReadFile(MakeCompressed(dir));
  std::vector<uint8_t> window(100 * 300), expected(100 * 300), thumb(19 * 18 * 3);
  kvalloc::ResetCount();
  ASSERT_TRUE(ReadEverything(file, &expected, &thumb));
  const long total = kvalloc::Count();
  ASSERT_GT(total, 0);
  for (long n = 1; n <= total; ++n) {
    kvalloc::ResetCount();
    const long live = kvalloc::Live();
    kvalloc::FailAt(n);
    const bool ok = ReadEverything(file, &window, &thumb);
    kvalloc::FailAt(0);
    EXPECT_TRUE(ok) << "allocation " << n;
    EXPECT_EQ(kvalloc::Live(), live) << "allocation " << n;
  }
  // Nothing of a failed decode was kept.
  KorvantaReader* r = nullptr;
  ASSERT_EQ(KorvantaReaderOpenMemory(file.data(), file.size(), nullptr, &r), KORVANTA_STATUS_OK);
  EXPECT_EQ(KorvantaReaderReadRegion(r, 200, 200, 100, 100, 0, window.data(), 300, nullptr), KORVANTA_STATUS_OK);
  EXPECT_EQ(window, expected);
  KorvantaReaderClose(r);
}

TEST(ReaderAllocation, CommandsFailCleanly) {
  kvtest::TempDir dir;
  const std::string cmp = MakeCompressed(dir);
  struct Case {
    const char* name;
    int (*command)(const korvanta_cli::InspectArgs&);
    korvanta_cli::InspectArgs args;
    std::string output;
  } cases[] = {
      {"info", korvanta_cli::InfoCommand, {{cmp}, false, true, "", ""}, ""},
      {"info --json", korvanta_cli::InfoCommand, {{cmp}, true, true, "", ""}, ""},
      {"thumbnail", korvanta_cli::ThumbnailCommand, {{cmp, dir / "t.bmp"}, false, true, "", ""}, dir / "t.bmp"},
      {"extract", korvanta_cli::ExtractCommand, {{cmp, dir / "w.bmp"}, false, true, "10,20,280,260", "1"},
       dir / "w.bmp"},
  };
  for (const Case& c : cases) {
    // The commands print: their output goes to a file while they run.
    Silenced quiet(dir / "stdout.txt");
    kvalloc::ResetCount();
    const int clean = c.command(c.args);
    const long total = kvalloc::Count();
    quiet.Restore();
    ASSERT_EQ(clean, korvanta_cli::kExitOk) << c.name;
    quiet.Silence();
    std::remove(c.output.c_str());
    for (long n = 1; n <= total; ++n) {
      kvalloc::ResetCount();
      kvalloc::FailAt(n);
      const int status = c.command(c.args);
      kvalloc::FailAt(0);
      EXPECT_TRUE(status == korvanta_cli::kExitOk || status == korvanta_cli::kExitFailed) << c.name << " " << n;
      if (!c.output.empty()) {
        EXPECT_EQ(kvtest::FileExists(c.output), status == korvanta_cli::kExitOk) << c.name << " " << n;
        std::remove(c.output.c_str());
      }
    }
  }
}

TEST(ReaderAllocation, LyingHeadersAskForNothingLarge) {
  kvtest::TempDir dir;
  const std::vector<uint8_t> good = kvtest::ReadFile(MakeCompressed(dir));
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"tile count", 88, 0xFFFFFFFFu},  {"height", 8, 0xFFFFFFF0u},       {"width", 12, 0x01000000u},
      {"tile width", 48, 1},             {"header block", 76, 0xFFFF},       {"record length", 112 + 48, 0x7FFFFFFF},
      {"thumbnail width", 100, 4294901763u}, {"thumbnail height", 96, 1431677610u},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    kvtest::PutLE32(bad, c.at, c.value);
    kvalloc::ResetLargest();
    KorvantaReader* r = nullptr;
    if (KorvantaReaderOpenMemory(bad.data(), bad.size(), nullptr, &r) == KORVANTA_STATUS_OK) {
      std::vector<uint8_t> out(64 * 64 * 3);
      KorvantaReaderThumbnail(r, out.data(), 64 * 3);
      KorvantaReaderReadRegion(r, 0, 0, 64, 64, 0, out.data(), 64 * 3, nullptr);
      KorvantaReaderClose(r);
    }
    EXPECT_LE(kvalloc::Largest(), size_t(1) << 20) << c.name;
  }
}

}  // namespace
