// TIFF files judged by independent readers (tiffinfo, tiffdump, gdalinfo, gdal_translate): what the
// writers produce, what the band readers decode, and whole compress / decompress round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "korvanta/korvanta.h"
#include "tests/tiff/tiff_test_util.h"

namespace {

using kvtiff::BuildTiff;
// Compares this library's TIFF reading and writing with what outside command-line tools make of
// the same files. Specs are built into source files, which go through the band reader and writer,
// through compression and decompression, or through the built commands. The results are then
// judged twice: the tools must report no problems, and the picture they render must equal the one
// they render from the source. Tests that depend on the tools skip themselves when one is missing,
// while the refusal tests run without them. The files share one scratch directory per test, so old
// output is removed, or success asserted, before a result is read.
std::string Shell(const std::string& command, int* status = nullptr) { return kvtiff::Run(command, status); }
using kvtiff::OpenedTiff;

using kvtiff::ScratchDir;
using kvtiff::TestTiff;

bool HaveReaders() {
  return kvtiff::HaveTool("tiffinfo") && kvtiff::HaveTool("tiffdump") && kvtiff::HaveTool("tiff2rgba") &&
         kvtiff::HaveTool("gdalinfo") && kvtiff::HaveTool("gdal_translate");
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. It has to
// be used directly in the test body, before any work that needs the tools.
#define REQUIRE_READERS()                                                         \
  if (!HaveReaders()) GTEST_SKIP() << "tiffinfo, tiffdump or GDAL not installed"

// Keeps spaces and shell characters in a path from being interpreted. This holds for strings that
// contain no single quote themselves.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Problems a reader reports about a file. libtiff itself does not know the GeoTIFF tags and names
// them as unknown fields in every GeoTIFF file; those notes are not counted.
std::string Complaints(const std::string& path) {
  // Collects one text per problem and stays empty when no tool objects, so callers compare it with
  // "". The prefix names the tool, which lets a caller look for the objections of just one.
  std::string all;
  int status = 0;
  // With -D tiffinfo also reads the image data, so a damaged strip is noticed and not only a bad
  // directory.
  const std::string tiffinfo = Shell("tiffinfo -D " + Quote(path), &status);
  if (status != 0) all += "tiffinfo exit status " + std::to_string(status) + "\n";
  // Static, so the pattern is compiled once. The space after the number keeps a longer number from
  // matching by its first digits.
  static const std::regex geoNote("Unknown field with tag (33550|33920|33922|34264|34735|34736|34737) ");
  size_t start = 0;
  while (start < tiffinfo.size()) {
    size_t end = tiffinfo.find('\n', start);
    // The last line may lack a newline; it is then taken up to the end of the text, and start
    // moves past the end and stops the loop.
    if (end == std::string::npos) end = tiffinfo.size();
    const std::string line = tiffinfo.substr(start, end - start);
    if ((line.find("Warning") != std::string::npos || line.find("Error") != std::string::npos) &&
        !std::regex_search(line, geoNote)) {
      all += "tiffinfo: " + line + "\n";
    }
    start = end + 1;
  }
  // Only the exit status matters here, so the listing is thrown away.
  Shell("tiffdump " + Quote(path) + " >/dev/null", &status);
  if (status != 0) all += "tiffdump exit status " + std::to_string(status) + "\n";
  const std::string gdal = Shell("gdalinfo " + Quote(path), &status);
  // gdalinfo can report a problem and still exit with 0, so its output is searched as well.
  if (status != 0 || gdal.find("Warning") != std::string::npos || gdal.find("ERROR") != std::string::npos) {
    all += "gdalinfo: " + gdal + "\n";
  }
  return all;
}

// The picture as libtiff renders it (palette, photometric and Orientation applied), as raw RGB.
std::vector<uint8_t> Rendered(const std::string& path, const ScratchDir& dir) {
  const std::string rgb = dir / "rendered.tif";
  const std::string raw = dir / "rendered.raw";
  // Old results are deleted first. If a tool fails, the previous picture must not be read again
  // and taken for this one.
  std::remove(rgb.c_str());
  std::remove(raw.c_str());
  // The -n option leaves out the alpha channel, so the result has three samples per pixel.
  Shell("tiff2rgba -n " + Quote(path) + " " + Quote(rgb));
  // The ENVI format stores bare samples and keeps its description in a separate file, so the raw
  // file can be compared byte for byte.
  Shell("gdal_translate -q -of ENVI " + Quote(rgb) + " " + Quote(raw));
  return kvtiff::Slurp(raw);
}

// The samples as stored, read by GDAL: for 16-bit files, whose rendering keeps only the high bytes.
std::vector<uint8_t> Samples(const std::string& path, const ScratchDir& dir) {
  const std::string raw = dir / "samples.raw";
  std::remove(raw.c_str());
  Shell("gdal_translate -q -of ENVI " + Quote(path) + " " + Quote(raw));
  return kvtiff::Slurp(raw);
}

struct SourceCase {
  const char* name;
  uint32_t width, height;
  uint16_t bits, samples, photometric, compression;
  uint32_t rowsPerStrip;
  bool bigEndian;
  uint16_t orientation;
  bool palette;
  bool geo;
};

// Turns a table row into a full spec. The pixels are filled last, once the layout fields they
// depend on are set.
TestTiff MakeSpec(const SourceCase& c) {
  TestTiff s;
  s.width = c.width;
  s.height = c.height;
  s.bitsPerSample = c.bits;
  s.samplesPerPixel = c.samples;
  s.photometric = c.photometric;
  s.compression = c.compression;
  // Zero stands for a single strip, and the tag value is then given explicitly as the image
  // height.
  s.rowsPerStrip = c.rowsPerStrip == 0 ? c.height : c.rowsPerStrip;
  s.bigEndian = c.bigEndian;
  s.orientation = c.orientation;
  if (c.palette) {
    const uint32_t n = 1u << c.bits;
    // The map holds all reds, then all greens, then all blues, so an 8-bit palette has 768 values.
    s.colorMap.resize(3 * n);
    for (uint32_t k = 0; k < n; ++k) {
      // Multiplying by 257 repeats the byte in both halves, for example 37 * 257 = 0x2525. Keeping
      // only the high byte of an entry therefore loses nothing. 37 is odd, so the 256 reds of an
      // 8-bit map are all different.
      s.colorMap[k] = uint16_t((k * 37 % 256) * 257);
      s.colorMap[n + k] = uint16_t((k * 91 % 256) * 257);
      s.colorMap[2 * n + k] = uint16_t((255 - k % 256) * 257);
    }
  }
  if (c.geo) {
    s.tiepoints = {0, 0, 0, 500000, 4500000, 0};
    s.pixelScale = {30, 30, 0};
    s.geoAscii = "WGS 84 / UTM zone 33N|";
    // The first four values are the key directory's header, and its last number says that four
    // keys follow. Each key is an id, a location, a count and a value. The third one points into
    // the text of tag 34737: all 22 characters, starting at 0. The cast is needed because a size_t
    // may not be narrowed inside braces.
    s.geoKeys = {1, 1, 0, 4, 1024, 0, 1, 1, 1025, 0, 1, 1, 1026, 34737, uint16_t(s.geoAscii.size()), 0,
                 3072, 0, 1, 32633};
  }
  kvtiff::FillSmooth(s);
  return s;
}

// The round trips the codec must keep exact at its lossless setting.
const SourceCase kSources[] = {
    {"8-bit grey", 300, 280, 8, 1, 1, 1, 0, false, 0, false, false},
    {"8-bit grey big-endian, RowsPerStrip 1", 120, 90, 8, 1, 1, 1, 1, true, 0, false, false},
    {"33 x 21 8-bit: odd offsets after the strip", 33, 21, 8, 1, 1, 1, 0, false, 0, false, false},
    {"RGB little-endian, RowsPerStrip 100", 270, 260, 8, 3, 2, 1, 100, false, 0, false, false},
    {"RGB big-endian, RowsPerStrip 300", 260, 700, 8, 3, 2, 1, 300, true, 0, false, false},
    {"RGB PackBits", 200, 150, 8, 3, 2, 32773, 16, false, 0, false, false},
    {"8-bit PackBits big-endian", 150, 140, 8, 1, 1, 32773, 0, true, 0, false, false},
    {"1-bit modified Huffman", 333, 100, 1, 1, 0, 2, 30, false, 0, false, false},
    {"1-bit BlackIsZero", 100, 64, 1, 1, 1, 1, 0, false, 0, false, false},
    {"4-bit grey", 90, 40, 4, 1, 1, 1, 0, false, 0, false, false},
    {"8-bit palette", 130, 100, 8, 1, 3, 1, 20, false, 0, true, false},
    {"4-bit palette, big-endian", 65, 40, 4, 1, 3, 1, 0, true, 0, true, false},
    {"16-bit grey big-endian", 80, 60, 16, 1, 1, 1, 10, true, 0, false, false},
    {"16-bit grey little-endian", 80, 60, 16, 1, 1, 1, 0, false, 0, false, false},
    {"Orientation 2", 100, 70, 8, 1, 1, 1, 0, false, 2, false, false},
    {"Orientation 4, RGB", 100, 70, 8, 3, 2, 1, 9, false, 4, false, false},
    {"GeoTIFF RGB", 300, 280, 8, 3, 2, 32773, 13, false, 0, false, true},
    {"GeoTIFF big-endian, Orientation 3", 120, 300, 8, 1, 1, 1, 7, true, 3, false, true},
};

TEST(TiffTools, WrittenFilesAreValidAndShowTheSourcePicture) {
  REQUIRE_READERS();
  ScratchDir dir;
  for (const SourceCase& c : kSources) {
    SCOPED_TRACE(c.name);
    const TestTiff spec = MakeSpec(c);
    const std::string src = kvtiff::WriteTemp(dir, "src.tif", BuildTiff(spec));
    // Only objections by gdalinfo disqualify a source; notes from tiffinfo are accepted here,
    // although the written file must draw none at all.
    ASSERT_EQ(Complaints(src).find("gdalinfo"), std::string::npos) << Complaints(src);
    OpenedTiff t(src);
    ASSERT_TRUE(t.opened) << t.session.LastMessage();
    std::vector<uint8_t> rows;
    ASSERT_TRUE(t.ReadAll(64, rows)) << t.session.LastMessage();
    const std::string out = dir / "out.tif";
    // The rows go back out with the info, block and kind obtained by opening the source, so reader
    // and writer are tested as a pair.
    ASSERT_TRUE(kvtiff::WriteTiff(out, t.info, t.block, t.Kind(), rows, 64));
    EXPECT_EQ(Complaints(out), "");
    const std::vector<uint8_t> want = Rendered(src, dir);
    // If rendering failed for both files, two empty results would compare equal. This check rules
    // that out.
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(Rendered(out, dir) == want);
    // Two 16-bit images that differ only in their low bytes render alike, so the stored samples
    // are compared too.
    if (c.bits == 16) {
      EXPECT_TRUE(Samples(out, dir) == Samples(src, dir));
    }
  }
}

TEST(TiffTools, WideRowsAndManyStripsAreValid) {
  REQUIRE_READERS();
  ScratchDir dir;
  TestTiff s;
  s.width = 70000;  // row bytes and strip count beyond 16 bits
  s.height = 70;
  kvtiff::FillSmooth(s);
  OpenedTiff t(kvtiff::WriteTemp(dir, "wide.tif", BuildTiff(s)));
  ASSERT_TRUE(t.opened);
  std::vector<uint8_t> rows;
  // Seventy rows in bands of 30 leave a last band of 10, for reading and writing alike.
  ASSERT_TRUE(t.ReadAll(30, rows));
  const std::string out = dir / "out.tif";
  ASSERT_TRUE(kvtiff::WriteTiff(out, t.info, t.block, t.Kind(), rows, 30));
  EXPECT_EQ(Complaints(out), "");
}

// Modified-Huffman data from another encoder decodes like the uncompressed original, and another
// decoder reads our test inputs' modified-Huffman strips as we do.
TEST(TiffTools, ModifiedHuffmanAgreesWithOtherCoders) {
  REQUIRE_READERS();
  if (!kvtiff::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
  ScratchDir dir;
  TestTiff s;
  s.width = 3000;
  s.height = 40;
  s.bitsPerSample = 1;
  s.photometric = 0;
  s.rowsPerStrip = 16;
  s.pixels.assign(size_t(s.RowBytes()) * s.height, 0);
  for (uint32_t y = 0; y < s.height; ++y) {
    // Runs of every length from 0 up, and long runs that need make-up codes.
    uint32_t x = 0;
    bool black = (y % 2) == 1;
    // Each row starts with a run of its own number and grows from there. Row 0 has runs of 0, 1,
    // 4, 13, 40, 121, 364 and 1093. The next, 3280, is reduced to 580, and then 1741 is cut to the
    // 784 pixels left. The remainder keeps runs below 2700, which still allows some beyond the
    // largest make-up code of 2560.
    for (uint32_t run = y; x < s.width; run = run * 3 + 1) {
      const uint32_t end = std::min(s.width, x + run % 2700);
      if (black) {
        for (uint32_t k = x; k < end; ++k) s.pixels[size_t(y) * s.RowBytes() + k / 8] |= uint8_t(0x80 >> (k % 8));
      }
      x = end;
      black = !black;
    }
  }
  const std::string plain = kvtiff::WriteTemp(dir, "plain.tif", BuildTiff(s));
  OpenedTiff original(plain);
  std::vector<uint8_t> want;
  // The uncompressed file gives the reference rows for both directions below.
  ASSERT_TRUE(original.opened && original.ReadAll(40, want));

  const std::string gdalMh = dir / "gdal-mh.tif";
  // NBITS=1 asks for a bilevel result, which this compression requires.
  Shell("gdal_translate -q -co COMPRESS=CCITTRLE -co NBITS=1 " + Quote(plain) + " " + Quote(gdalMh));
  // Confirms that the tool really used modified Huffman; otherwise the comparison would prove
  // nothing about that decoder.
  ASSERT_NE(Shell("tiffinfo " + Quote(gdalMh)).find("CCITT RLE"), std::string::npos);
  OpenedTiff fromGdal(gdalMh);
  std::vector<uint8_t> rows;
  ASSERT_TRUE(fromGdal.opened);
  // Bands of seven rows do not line up with strip ends, so decoding also has to resume in the
  // middle of a strip.
  ASSERT_TRUE(fromGdal.ReadAll(7, rows)) << fromGdal.session.LastMessage();
  EXPECT_TRUE(rows == want);

  s.compression = 2;
  const std::string ours = kvtiff::WriteTemp(dir, "ours-mh.tif", BuildTiff(s));
  const std::string decoded = dir / "decoded.tif";
  // The opposite direction: libtiff decodes the strips of the test encoder. Its uncompressed copy
  // is then read back and must match the same reference.
  Shell("tiffcp -c none " + Quote(ours) + " " + Quote(decoded));
  OpenedTiff byLibtiff(decoded);
  ASSERT_TRUE(byLibtiff.opened);
  ASSERT_TRUE(byLibtiff.ReadAll(40, rows));
  EXPECT_TRUE(rows == want);
}

// Whole runs through the public interface at the lossless setting.
void LosslessRoundTrips(bool subByte) {
  ScratchDir dir;
  for (const SourceCase& c : kSources) {
    // The two tests share the table and split it here, so a failure shows whether sub-byte images
    // are involved.
    if ((c.bits < 8) != subByte) continue;
    SCOPED_TRACE(c.name);
    const std::string src = kvtiff::WriteTemp(dir, "src.tif", BuildTiff(MakeSpec(c)));
    const std::string cmp = dir / "src.cmp";
    // GeoTIFF cases get a .bmp name, yet the output is checked as a TIFF below. The format must
    // come from the compressed file and not from the extension.
    const std::string out = dir / (std::string("out") + (c.geo ? ".bmp" : ".tif"));
    // A failed ASSERT leaves only this helper, not the calling test, so the callers do nothing
    // after the call.
    ASSERT_EQ(CompressImageFile(src.c_str(), cmp.c_str(), 1.0f, 0, KORVANTA_KIND_TIFF), 1);
    ASSERT_EQ(DecompressImageFile(cmp.c_str(), out.c_str()), 1);
    EXPECT_EQ(Complaints(out), "");
    EXPECT_TRUE(Rendered(out, dir) == Rendered(src, dir));
    if (c.bits == 16) {
      EXPECT_TRUE(Samples(out, dir) == Samples(src, dir));
    }
    // Removed so that the next case cannot pass on this output.
    std::remove(out.c_str());
  }
}

TEST(TiffTools, LosslessRoundTripsKeepThePicture) {
  REQUIRE_READERS();
  LosslessRoundTrips(false);
}

// 1, 2 and 4 bits per pixel: rows narrower in bytes than in pixels, tiled by their row stride.
TEST(TiffTools, SubByteLosslessRoundTripsKeepThePicture) {
  REQUIRE_READERS();
  LosslessRoundTrips(true);
}

std::string GeoSummary(const std::string& path) {
  const std::string info = Shell("gdalinfo " + Quote(path));
  std::string summary;
  // A key that is not found adds nothing. The last pattern wants two closing brackets at the very
  // end of a line, so identifiers followed by a comma are passed over.
  for (const char* key : {"Size is [^\\n]*", "Origin = [^\\n]*", "Pixel Size = [^\\n]*", "PROJCRS\\[\"[^\"]*\"",
                          "ID\\[\"EPSG\",\\d+\\]\\]$"}) {
    std::smatch m;
    if (std::regex_search(info, m, std::regex(key, std::regex::multiline))) summary += m.str() + "\n";
  }
  return summary;
}

TEST(TiffTools, GeoTiffRoundTripKeepsItsGeoreferencing) {
  REQUIRE_READERS();
  ScratchDir dir;
  struct GeoCase {
    const char* name;
    uint32_t tiepoints;
    bool transformation;
  };
  for (const GeoCase& g : {GeoCase{"one tie point", 1, false}, GeoCase{"ModelTransformation", 0, true}}) {
    SCOPED_TRACE(g.name);
    TestTiff s = MakeSpec({"geo", 260, 270, 8, 3, 2, 1, 40, false, 0, false, true});
    if (g.transformation) {
      s.tiepoints.clear();
      s.pixelScale.clear();
      // A 4 by 4 matrix in row order that replaces both tie point and scale: x = 25 * column +
      // 400000 and y = 5000000 - 25 * row.
      s.transformation = {25, 0, 0, 400000, 0, -25, 0, 5000000, 0, 0, 0, 0, 0, 0, 0, 1};
    }
    const std::string src = kvtiff::WriteTemp(dir, "geo.tif", BuildTiff(s));
    const std::string cmp = dir / "geo.cmp";
    const std::string out = dir / "geo-out.tif";
    ASSERT_EQ(CompressImageFile(src.c_str(), cmp.c_str(), 1.0f, 0, KORVANTA_KIND_TIFF), 1);
    ASSERT_EQ(DecompressImageFile(cmp.c_str(), out.c_str()), 1);
    const std::string before = GeoSummary(src);
    // Checked before the comparison, because two summaries without georeferencing would also be
    // equal.
    EXPECT_NE(before.find("Origin"), std::string::npos) << before;
    EXPECT_NE(before.find("UTM zone 33N"), std::string::npos) << before;
    EXPECT_EQ(GeoSummary(out), before);
    EXPECT_EQ(Complaints(out), "");
  }
}

TEST(TiffTools, RefusedSourcesFailTheRun) {
  ScratchDir dir;
  struct Refused {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  TestTiff lzw;
  lzw.width = lzw.height = 40;
  lzw.compression = 5;
  kvtiff::FillSmooth(lzw);
  TestTiff jpeg = lzw;
  jpeg.compression = 7;
  TestTiff truncated = lzw;
  truncated.compression = 32773;
  std::vector<uint8_t> cut = BuildTiff(truncated);
  // The image is a single strip, so its byte count is stored in the entry and can be changed there
  // directly.
  const size_t e = kvtiff::FindEntry(cut, 279);
  cut[e + 8] = 3;  // a three-byte strip cannot hold forty rows
  cut[e + 9] = cut[e + 10] = cut[e + 11] = 0;
  const Refused cases[] = {
      {"LZW", BuildTiff(lzw)},
      {"JPEG", BuildTiff(jpeg)},
      {"short PackBits strip", cut},
      {"not a TIFF", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = kvtiff::WriteTemp(dir, "bad.tif", c.bytes);
    const std::string cmp = dir / "bad.cmp";
    // The refusal texts go to stdout, so capturing starts before the call and ends before the
    // checks.
    testing::internal::CaptureStdout();
    const int32_t result = CompressImageFile(src.c_str(), cmp.c_str(), 1.0f, 0, KORVANTA_KIND_TIFF);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    // A refused source must not leave a partial compressed file behind.
    EXPECT_NE(access(cmp.c_str(), F_OK), 0) << "no compressed file is left";
    // One test covers both kinds of refusal: undecodable image data, and a file that is not a TIFF
    // at all.
    EXPECT_TRUE(out.find("取不出图象数据!") != std::string::npos || out.find("打开的不是GeoTIFF文件！") != std::string::npos)
        << out;
  }
}

}  // namespace

namespace {

// The korvanta command: refused TIFF sources end with the system's texts and exit status 1.
TEST(TiffTools, CommandRefusesUnreadableTiffs) {
  const std::string korvanta = std::string(KV_BINARY_DIR) + "/cli/korvanta";
  // The command is a separate build target, so the test is skipped when it is absent.
  if (access(korvanta.c_str(), X_OK) != 0) GTEST_SKIP() << "korvanta command not built";
  ScratchDir dir;
  TestTiff lzw;
  lzw.width = lzw.height = 30;
  lzw.rowsPerStrip = 10;
  lzw.compression = 5;
  kvtiff::FillSmooth(lzw);
  TestTiff unknown = lzw;
  unknown.compression = 32946;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* texts;
  };
  // The texts are compared in full, so LZW must print exactly its two messages and the others just
  // one. In the last case the directory offset is 0, which lies inside the header.
  const Case cases[] = {
      {"LZW", BuildTiff(lzw), "暂时无法解开采用了LZW压缩的TIF文件!取不出图象数据!"},
      {"Deflate", BuildTiff(unknown), "取不出图象数据!"},
      {"no directory", {'I', 'I', 42, 0, 0, 0, 0, 0}, "找不到TIFF文件的第一个IFD指针！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = kvtiff::WriteTemp(dir, "bad.tif", c.bytes);
    const std::string cmp = dir / "bad.cmp";
    int status = 0;
    const std::string command = Quote(korvanta) + " compress " + Quote(src) + " " + Quote(cmp) + " --kind tiff";
    // The parentheses tie the redirection to the command itself, so error output does not mix with
    // the texts compared below.
    const std::string out = Shell("(" + command + " 2>/dev/null)", &status);  // the texts go to stdout
    EXPECT_EQ(status, 1);
    std::string texts = out;
    if (!texts.empty() && texts.back() == '\n') texts.pop_back();  // the command ends the line
    EXPECT_EQ(texts, c.texts);
    EXPECT_NE(access(cmp.c_str(), F_OK), 0);
  }
}

}  // namespace

namespace {

// tiffgen writes inputs that other readers accept and the rows the band readers must deliver.
TEST(TiffTools, TiffgenInputsAndExpectedRows) {
  const std::string tiffgen = std::string(KV_BINARY_DIR) + "/tools/tiffgen";
  if (access(tiffgen.c_str(), X_OK) != 0) GTEST_SKIP() << "tiffgen not built";
  REQUIRE_READERS();
  ScratchDir dir;
  const char* const variants[] = {
      "--width 77 --height 45 --samples 3 --compression packbits --rows-per-strip 8 --big-endian --geo",
      "--width 300 --height 20 --bits 1 --photometric 0 --compression huffman --rows-per-strip 6 --orientation 3",
      "--width 33 --height 21 --bits 4 --palette --rows-per-strip 5",
  };
  for (const char* v : variants) {
    SCOPED_TRACE(v);
    const std::string src = dir / "gen.tif";
    const std::string expected = dir / "gen.rows";
    int status = 0;
    // The variant is left unquoted so that the shell splits it into separate options, while the
    // paths stay quoted.
    Shell(Quote(tiffgen) + " " + Quote(src) + " " + v + " --expected " + Quote(expected), &status);
    // The variants reuse the same file names. Without this check a failed run could be judged by
    // the files of the previous one.
    ASSERT_EQ(status, 0);
    const std::string complaints = Complaints(src);
    EXPECT_EQ(complaints.find("gdalinfo"), std::string::npos) << complaints;
    OpenedTiff t(src);
    ASSERT_TRUE(t.opened) << t.session.LastMessage();
    std::vector<uint8_t> rows;
    ASSERT_TRUE(t.ReadAll(16, rows)) << t.session.LastMessage();
    // The expected rows come from the file that tiffgen wrote beside the image, so its --expected
    // output is checked along with the reader.
    EXPECT_TRUE(rows == kvtiff::Slurp(expected));
  }
}

}  // namespace
