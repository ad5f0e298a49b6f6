// korvanta info, thumbnail and extract: output, damaged thumbnails, bounded reads and windows.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "korvanta/reader.h"
#include "reader_support.h"
#include "tests/regressions/regression_support.h"

#ifdef KV_CLI_PATH

namespace {

using Result = kvtest::ShellResult;

using kvtest::Shell;

// Runs the command (prefix may set limits first).
Result RunCli(const kvtest::TempDir& dir, const std::string& args, const std::string& prefix = "") {
  // The prefix shares the command line with the program, so a limit set there applies to it.
  // Arguments are passed on unquoted, and callers quote unusual names themselves.
  return Shell(dir, prefix + std::string(KV_CLI_PATH) + " " + args);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CliInspect, InfoPrintsTheHeaderAndEscapesJson) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "g.bmp", kvtest::MakeBmp(301, 200, 8));
  // The name holds a double quote and a backslash, the two characters JSON must escape. Single
  // quotes carry both through the shell unchanged.
  const std::string cmp = dir / "we\"ird\\name.cmp";
  ASSERT_EQ(RunCli(dir, "compress -q " + (dir / "g.bmp") + " '" + cmp + "'").status, 0);
  Result r = RunCli(dir, "info '" + cmp + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // The +48 columns fit the padded row of 304 bytes, 256 + 48, rather than the width of 301. The
  // thumbnail size is the image divided by 32 and rounded up: 301 gives 10 and 200 gives 7.
  for (const char* line : {"source format: BMP\n", "image:         301 x 200, 1 band(s), 8 bits per pixel\n",
                           "setting:       ratio 1\n",
                           "tiling:        256 x 200 tiles (+48 columns, +0 rows in the last), 1 coded blocks\n",
                           "header block:  1078 bytes\n", "thumbnail:     none (10 x 7)\n"})
    EXPECT_TRUE(Contains(r.out, line)) << line << " in " << r.out;
  r = RunCli(dir, "info --json '" + cmp + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // In the output each special character gains one backslash; the doubled ones here are C++
  // escapes on top of that.
  EXPECT_TRUE(Contains(r.out, "{\"file\":\"" + dir.path() + "/we\\\"ird\\\\name.cmp\",\"size\":")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"tile_count\":1,")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"thumbnail\":false,\"thumb_width\":10,\"thumb_height\":7}\n")) << r.out;
}

// A valid colour file whose header claims a thumbnail of 4,294,901,763 x 1,431,677,610, with zeros after it.
TEST(CliInspect, AbsurdThumbnailSizeIsReportedAsDamaged) {
  kvtest::TempDir dir;
  // At three bytes a pixel the claimed size comes to 2^64 + 327,674 bytes, so a 64-bit product
  // wraps to a harmless-looking 327,674. The dimensions have to be judged before they are
  // multiplied.
  const std::string in = kvregress::InputPath("thumbnail_absurd_size.cmp");
  Result r = RunCli(dir, "thumbnail " + in + " " + (dir / "t.bmp"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "thumbnail is damaged")) << r.err;
  // A refused thumbnail must not leave an output file behind.
  EXPECT_FALSE(kvtest::FileExists(dir / "t.bmp"));
  r = RunCli(dir, "info " + in);
  // For info a damaged thumbnail is a finding to report, not a failure, so the status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "thumbnail:     damaged\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "4294901763")) << r.out;
  r = RunCli(dir, "info --json " + in);
  EXPECT_EQ(r.status, 0) << r.err;
  // The closing brace directly after the flag shows that no thumbnail dimensions follow it.
  EXPECT_TRUE(Contains(r.out, "\"thumbnail\":false,\"thumbnail_damaged\":true}")) << r.out;
  // The image itself is intact.
  EXPECT_EQ(RunCli(dir, "decompress -q " + in + " " + (dir / "out.bmp")).status, 0);
}

TEST(CliInspect, ThumbnailOfAValidFile) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "c.bmp", kvtest::MakeBmp(620, 600, 24));
  ASSERT_EQ(RunCli(dir, "compress -q " + (dir / "c.bmp") + " " + (dir / "c.cmp")).status, 0);
  const Result r = RunCli(dir, "thumbnail " + (dir / "c.cmp") + " " + (dir / "t.bmp"));
  ASSERT_EQ(r.status, 0) << r.err;
  // 620 / 32 = 19.4 rounds up to 20 and 600 / 32 = 18.75 to 19.
  EXPECT_EQ(r.out, dir / "t.bmp" + ": 20 x 19 thumbnail\n");
  // The thumbnail is the reader's level 5, stored bottom row first as B, G, R.
  const kvreader::Image t = kvreader::ReadImageFile(dir / "t.bmp", korvanta::kKindBmp);
  KorvantaReader* reader = nullptr;
  ASSERT_EQ(KorvantaReaderOpenFile((dir / "c.cmp").c_str(), nullptr, &reader), KORVANTA_STATUS_OK);
  std::vector<uint8_t> level5(20 * 19 * 3);
  // The region is given in level 5's own pixels, so 20 x 19 from the origin is the whole level.
  // The row stride is 20 x 3 = 60 bytes, without padding.
  EXPECT_EQ(KorvantaReaderReadRegion(reader, 0, 0, 20, 19, 5, level5.data(), 60, nullptr), KORVANTA_STATUS_OK);
  KorvantaReaderClose(reader);
  EXPECT_EQ(t.pixels, level5);
}

// info reads the header and the directory only: a file with 3 GB after its tiles is inspected in a
// process that could not hold it.
TEST(CliInspect, InfoDoesNotReadTheWholeFile) {
#ifdef __SANITIZE_ADDRESS__
  // The skip also leaves the test function, so nothing below it runs in such a build.
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "g.bmp", kvtest::MakeBmp(300, 300, 8));
  ASSERT_EQ(RunCli(dir, "compress -q " + (dir / "g.bmp") + " " + (dir / "big.cmp")).status, 0);
  // Extends the file to 3 GiB, 3,221,225,472 bytes, without writing them. The cast comes before
  // the shift because 3 << 30 does not fit a 32-bit int.
  ASSERT_EQ(truncate((dir / "big.cmp").c_str(), off_t(3) << 30), 0);
  for (const char* args : {"info ", "info --json "}) {
    // The limit is in units of 1024 bytes, about 400 MB of address space, so reading or mapping
    // the whole file would fail.
    const Result r = RunCli(dir, args + (dir / "big.cmp"), "ulimit -v 400000; ");
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_TRUE(Contains(r.out, "3221225472")) << r.out;
  }
}

// A window written by extract equals the same crop of the whole decompression (at level 0).
TEST(CliInspect, ExtractWritesTheWindowInTheRecordedFormat) {
  // The first window crosses column 256 and row 256, the second ends exactly at the right edge
  // (590 + 10 = 600), and the third ends at the bottom edge (500 + 20 = 520).
  struct Case {
    const char* name;
    std::vector<uint8_t> source;
    int32_t kind;
    const char* window;
    uint32_t x, y, w, h;
  } cases[] = {
      {"bmp_grey", kvtest::MakeBmp(701, 530, 8), korvanta::kKindBmp, "250,250,301,17", 250, 250, 301, 17},
      {"bmp_colour", kvtest::MakeBmp(600, 300, 24), korvanta::kKindBmp, "590,0,10,300", 590, 0, 10, 300},
      {"tiff_colour", kvreader::MakeTiff(530, 520, 3, false), korvanta::kKindTiff, "0,500,530,20", 0, 500, 530, 20},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    const kvreader::Fixture fx = kvreader::MakeFixture(dir, c.name, c.source, c.kind, 6.0f);
    ASSERT_TRUE(fx.ok) << c.name;
    const Result r = RunCli(dir, "extract " + fx.cmp + " " + (dir / "w.out") + " --window " + c.window);
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    // Reading the window back with the source's kind also checks that extract kept the recorded
    // format.
    const kvreader::Image w = kvreader::ReadImageFile(dir / "w.out", c.kind);
    EXPECT_EQ(w.width, c.w) << c.name;
    EXPECT_EQ(w.pixels, fx.full.Crop(c.x, c.y, c.w, c.h).pixels) << c.name;
  }
}

TEST(CliInspect, ExtractRefusesBadWindowsAndLevels) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "g.bmp", kvtest::MakeBmp(300, 200, 8));
  ASSERT_EQ(RunCli(dir, "compress -q " + (dir / "g.bmp") + " " + (dir / "g.cmp")).status, 0);
  const std::string base = "extract " + (dir / "g.cmp") + " " + (dir / "w.bmp");
  // Status 2 goes with arguments that are wrong whatever the file holds: a missing or malformed
  // window, a negative number, level 6. Status 1 goes with requests that fail against this
  // particular file, such as a window past an edge.
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {base + " --window 0,0,301,10", 1},        // past the right edge
      {base + " --window 0,0,10,10 --level 6", 2},
      {base + " --window 0,0,40,26 --level 3", 1},  // level 3 is 38 x 25
      {base + " --window 1,2,3", 2},
      {base + " --window 1,2,3,x", 2},
      {base + " --window -1,2,3,4", 2},
      {base, 2},
      {"extract " + (dir / "g.bmp") + " " + (dir / "w.bmp") + " --window 0,0,1,1", 1},  // not compressed
  };
  for (const auto& c : cases) {
    const Result r = RunCli(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_FALSE(r.err.empty()) << c.args;
    // Every case names the same output path, so a file left by any of them would show here.
    EXPECT_FALSE(kvtest::FileExists(dir / "w.bmp")) << c.args;
  }
  // The whole of level 3 is still allowed: 300 / 8 = 37.5 rounds up to 38 and 200 / 8 is 25. This
  // is the largest window that the 40 x 26 case exceeds.
  EXPECT_EQ(RunCli(dir, base + " --window 0,0,38,25 --level 3").status, 0);
}

// The four numbers after "geoTransform" in gdalinfo -json output.
std::vector<double> GeoTransform(const std::string& json) {
  // Stays empty when the key or its bracket is missing, which the caller detects by the size.
  std::vector<double> v;
  size_t at = json.find("\"geoTransform\"");
  if (at == std::string::npos || (at = json.find('[', at)) == std::string::npos) return v;
  const char* p = json.c_str() + at + 1;
  // Reads six terms in GDAL's order: origin x, pixel width, row rotation, origin y, column
  // rotation, pixel height. The last is negative for a north-up image.
  for (int i = 0; i < 6; ++i) {
    char* end = nullptr;
    v.push_back(std::strtod(p, &end));
    p = end;
    while (*p == ',' || *p == ' ' || *p == '\n') ++p;
  }
  return v;
}

TEST(CliInspect, ExtractedGeoTiffWindowIsGeoreferencedByGdal) {
  if (std::system("gdalinfo --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdalinfo is not installed";
  kvtest::TempDir dir;
  const kvreader::Fixture fx = kvreader::MakeFixture(dir, "geo", kvreader::MakeTiff(600, 520, 1, true),
                                                     korvanta::kKindTiff, 1.0f);
  ASSERT_TRUE(fx.ok);
  // Tie point (0, 0) -> (500000, 4100000), 30 m pixels.
  const struct {
    // Window offsets count pixels of the chosen level. At level 0, x is 500000 + 100 x 30 = 503000
    // and y is 4100000 - 50 x 30 = 4098500. At level 2 a pixel spans 4 x 30 = 120 m, so x is
    // 500000 + 50 x 120 = 506000 and y is 4100000 - 30 x 120 = 4096400.
    const char* args;
    std::vector<double> expected;
  } cases[] = {
      {" --window 100,50,64,40", {503000.0, 30.0, 0.0, 4098500.0, 0.0, -30.0}},
      {" --window 50,30,64,40 --level 2", {506000.0, 120.0, 0.0, 4096400.0, 0.0, -120.0}},
  };
  for (const auto& c : cases) {
    const std::string out = dir / "w.tif";
    ASSERT_EQ(RunCli(dir, "extract -q " + fx.cmp + " " + out + c.args).status, 0) << c.args;
    const Result g = Shell(dir, "gdalinfo -json " + out);
    const std::vector<double> t = GeoTransform(g.out);
    // Stops before the loop below could index an empty vector, and prints what gdalinfo said.
    ASSERT_EQ(t.size(), 6u) << g.out;
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(t[i], c.expected[i]) << c.args << " term " << i;
    // Both cases write to the same name, so removing the file keeps the second from seeing the
    // first one's output.
    std::remove(out.c_str());
  }
}

}  // namespace

#endif
