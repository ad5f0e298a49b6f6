// The import and export entry points: statuses, messages, stored kinds and pixels, on small
// netpbm fixtures written here (the tool-driven suite covers the other formats).
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imagefile/image_file.h"
#include "imageimport/builtin_access.h"
#include "imageimport/readers.h"
#include "korvanta/import.h"

namespace {

using korvanta::import::Outcome;
using korvanta::import::RowSource;

// A scratch directory that lives as long as the object. Each test declares its own, so file counts
// taken with List() see only what that test made.
class Dir {
 public:
  Dir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kvimport-test-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~Dir() {
    // With an empty path_, left by a failed mkdtemp, there is nothing to remove.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        // Only the two directory entries are skipped, so a temporary whose name starts with a dot
        // would still be counted.
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

 private:
  std::string path_;
};

// Returns void because ASSERT_NE leaves the function with a plain return. That ends only this
// helper: the calling test is marked as failed but runs on.
void Write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A P6 image whose samples all differ, so that any mix-up of rows, columns or channels shows.
std::string ColourPnm(uint32_t w, uint32_t h, std::vector<uint8_t>* rgb) {
  // The comment line makes the header parser skip a comment between the magic and the width.
  std::string s = "P6\n# fixture\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (uint32_t i = 0; i < w * h * 3; ++i) {
    // Neighbouring samples differ by 7 within a pixel and by 8 across a pixel border: the values
    // start 0, 7, 14, 22. The sum wraps at 256.
    const uint8_t v = uint8_t(i * 7 + i / 3);
    rgb->push_back(v);
    s.push_back(char(v));
  }
  return s;
}

// Every row of a file, as a reader of this module delivers it.
std::vector<uint8_t> Rows(RowSource& source) {
  std::vector<uint8_t> all, row(size_t(source.layout().RowBytes()));
  for (uint32_t y = 0; y < source.layout().height; ++y) {
    // A row that fails drops the rows before it as well, so a partial image can't be taken for a
    // result.
    if (!source.ReadRow(row.data()).ok()) return {};
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

// Reads a BMP or TIFF back through the module's own reader. A file that can't be opened or read
// gives an empty vector, which then fails the caller's comparison with the expected pixels.
std::vector<uint8_t> BuiltinRows(const std::string& path, int32_t kind) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  Outcome o;
  std::unique_ptr<RowSource> source = korvanta::import::OpenBuiltin(f, kind, &o);
  std::vector<uint8_t> rows = source ? Rows(*source) : std::vector<uint8_t>();
  // The source was opened on f, so it is destroyed before the file is closed.
  source.reset();
  std::fclose(f);
  return rows;
}

// Does for PNG what BuiltinRows does for the other two formats, with default options for the
// reader.
std::vector<uint8_t> PngRows(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  Outcome o;
  std::unique_ptr<RowSource> source = korvanta::import::OpenPng(f, {}, &o);
  std::vector<uint8_t> rows = source ? Rows(*source) : std::vector<uint8_t>();
  source.reset();
  std::fclose(f);
  return rows;
}

// Imports with the fixed settings 1.0f and 0, which the pixel comparisons in the tests below rely
// on to get the source's exact samples back.
KorvantaStatus Import(const std::string& in, const std::string& out, std::string* message = nullptr) {
  // Filled in beforehand so that an empty message after a success shows that the call cleared the
  // buffer, not that it left it alone.
  char text[256] = "unchanged";
  const KorvantaStatus s = KorvantaImportCompressFile(in.c_str(), out.c_str(), 1.0f, 0, nullptr, nullptr, nullptr,
                                                      text, sizeof text);
  if (message) *message = text;
  return s;
}

// Sends one image through import, then through each export format, and compares the pixels with
// the source. A row is 13 * 3 = 39 bytes, which is no multiple of 4, so the BMP output also needs
// row padding.
TEST(ImportApi, ColourPnmIsStoredAsBmpAndExportsToEveryFormat) {
  Dir dir;
  std::vector<uint8_t> rgb;
  Write(dir / "in.ppm", ColourPnm(13, 7, &rgb));
  std::string message;
  ASSERT_EQ(Import(dir / "in.ppm", dir / "c.cmp", &message), KORVANTA_STATUS_OK) << message;
  EXPECT_EQ(message, "");
  EXPECT_EQ(KorvantaStoredFormat((dir / "c.cmp").c_str()), KORVANTA_FORMAT_BMP);

  struct Case {
    const char* name;
    int32_t format;
  } cases[] = {{"o.bmp", KORVANTA_FORMAT_BMP}, {"o.tif", KORVANTA_FORMAT_TIFF}, {"o.png", KORVANTA_FORMAT_PNG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(KorvantaExportDecompressFile((dir / "c.cmp").c_str(), (dir / c.name).c_str(), c.format, nullptr,
                                           nullptr, 0),
              KORVANTA_STATUS_OK);
    // Both readers have to deliver the same row and channel order as the PNM source, whatever
    // order the format itself stores.
    const std::vector<uint8_t> got = c.format == KORVANTA_FORMAT_PNG ? PngRows(dir / c.name)
                                                                     : BuiltinRows(dir / c.name, c.format);
    EXPECT_EQ(got, rgb);
  }
  // Only the outputs are left: no temporaries.
  EXPECT_EQ(dir.List().size(), 5u);
}

TEST(ImportApi, GreyPnmWithSmallMaxvalScalesToFullRange) {
  Dir dir;
  std::string pgm = "P2 24 16 15\n";
  std::vector<uint8_t> levels;
  for (uint32_t i = 0; i < 24 * 16; ++i) {
    // The largest index sum is 23 + 15 = 38, so the ramp runs from 0 to exactly 15 and covers the
    // full range of the maxval.
    const uint32_t v = (i % 24 + i / 24) * 15 / 38;  // a smooth ramp, coded exactly
    // The 24th value of a row is followed by a newline, the others by a space, so the samples are
    // parsed across both separators.
    pgm += std::to_string(v) + (i % 24 == 23 ? "\n" : " ");
    // Adding 7 rounds to the nearest level. As 15 divides 255, each step is exactly 17: a sample
    // of 7 becomes 1792 / 15 = 119.
    levels.push_back(uint8_t((v * 255 + 7) / 15));  // 0 stays 0, 15 becomes 255
  }
  Write(dir / "g.pgm", pgm);
  ASSERT_EQ(Import(dir / "g.pgm", dir / "g.cmp"), KORVANTA_STATUS_OK);
  ASSERT_EQ(KorvantaExportDecompressFile((dir / "g.cmp").c_str(), (dir / "g.tif").c_str(), KORVANTA_FORMAT_TIFF,
                                         nullptr, nullptr, 0),
            KORVANTA_STATUS_OK);
  EXPECT_EQ(BuiltinRows(dir / "g.tif", KORVANTA_FORMAT_TIFF), levels);
}

TEST(ImportApi, RefusedSourcesSayWhyAndLeaveNothing) {
  Dir dir;
  // Serves as the destination of every refused import below, so its content shows whether a failed
  // run touched an existing output.
  Write(dir / "keep.cmp", "keep");
  Write(dir / "junk.xyz", "this is no image");
  // The header promises 4 * 4 * 3 = 48 bytes and only 3 follow.
  Write(dir / "short.ppm", "P6 4 4 255\nabc");
  // Two-byte samples make 2 * 2 * 2 = 8 bytes, and all 8 are there, so the refusal is about the
  // depth and not about missing data.
  Write(dir / "deep.pgm", "P5 2 2 65535\n01234567");
  // Two samples with a maximum of 10: the 3 is valid, the 11 is not.
  Write(dir / "bad.pgm", "P2 2 1 10 3 11\n");
  Write(dir / "png.png", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR");
  // The explicit length keeps the zero bytes, which would otherwise end the string. The header
  // points to a directory at offset 8, which announces one entry, and the file ends before it.
  Write(dir / "tiff.tif", std::string("II*\0\x08\0\0\0\x01\0", 10));
  struct Case {
    const char* source;
    KorvantaStatus status;
    const char* says;
  } cases[] = {
      {"missing.ppm", KORVANTA_STATUS_IO_ERROR, "cannot open"},
      {"junk.xyz", KORVANTA_STATUS_UNSUPPORTED, "not a BMP, TIFF, PNG, JPEG or PNM file"},
      {"short.ppm", KORVANTA_STATUS_DAMAGED, "file ends early"},
      {"deep.pgm", KORVANTA_STATUS_UNSUPPORTED, "16-bit"},
      {"bad.pgm", KORVANTA_STATUS_DAMAGED, "above the maximum"},
      {"png.png", KORVANTA_STATUS_DAMAGED, "damaged PNG"},
      {"tiff.tif", KORVANTA_STATUS_DAMAGED, "damaged TIFF"},
      // A text chunk claiming 512 MiB in a 174-byte file: refused before libpng sizes a buffer for it.
      {KV_SOURCE_DIR "/tests/regressions/import_png_chunk_claims_512_mib.png", KORVANTA_STATUS_DAMAGED,
       "a chunk reaches past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string message;
    // The regression file is named by an absolute path; the other names belong to the scratch
    // directory.
    const std::string source = c.source[0] == '/' ? c.source : dir / c.source;
    EXPECT_EQ(Import(source, dir / "keep.cmp", &message), c.status);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
  FILE* f = std::fopen((dir / "keep.cmp").c_str(), "rb");
  // Larger than the four bytes expected, so a longer file shows in the read count, and the zeros
  // left over terminate the string for EXPECT_STREQ.
  char kept[8] = {};
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fread(kept, 1, sizeof kept, f), 4u);
  std::fclose(f);
  EXPECT_STREQ(kept, "keep");
  // The seven files written at the top; missing.ppm was never made.
  EXPECT_EQ(dir.List().size(), 7u) << "a temporary was left behind";
}

TEST(ImportApi, BadArgumentsAndTruncatedMessages) {
  Dir dir;
  std::vector<uint8_t> rgb;
  Write(dir / "in.ppm", ColourPnm(3, 3, &rgb));
  // Also passes no message buffer with size 0, so the status has to come back without any text
  // being written.
  EXPECT_EQ(KorvantaImportCompressFile(nullptr, "x", 1, 0, nullptr, nullptr, nullptr, nullptr, 0),
            KORVANTA_STATUS_INVALID_ARGUMENT);
  char small[8];
  EXPECT_EQ(KorvantaImportCompressFile((dir / "none").c_str(), (dir / "x").c_str(), 1, 0, nullptr, nullptr, nullptr,
                                       small, sizeof small),
            KORVANTA_STATUS_IO_ERROR);
  // The message is cut to seven characters, which leaves the eighth byte for the terminator.
  EXPECT_EQ(std::strlen(small), sizeof small - 1);

  ASSERT_EQ(Import(dir / "in.ppm", dir / "c.cmp"), KORVANTA_STATUS_OK);
  // An ordinary image as the source of an export gets its own status, separate from that of a
  // damaged compressed file.
  EXPECT_EQ(KorvantaExportDecompressFile((dir / "in.ppm").c_str(), (dir / "o.png").c_str(), KORVANTA_FORMAT_PNG,
                                         nullptr, nullptr, 0),
            KORVANTA_STATUS_NOT_COMPRESSED);
  // The source is valid here, so the refusal can only come from the format number.
  EXPECT_EQ(KorvantaExportDecompressFile((dir / "c.cmp").c_str(), (dir / "o.png").c_str(), 7, nullptr, nullptr, 0),
            KORVANTA_STATUS_INVALID_ARGUMENT);
  EXPECT_FALSE(Exists(dir / "o.png"));
  // A cut compressed file: a failure status, and neither output nor temporary.
  EXPECT_EQ(truncate((dir / "c.cmp").c_str(), 150), 0);
  // Asks only for some failure, as the exact status depends on what the cut hits first.
  EXPECT_NE(KorvantaExportDecompressFile((dir / "c.cmp").c_str(), (dir / "o.png").c_str(), KORVANTA_FORMAT_PNG,
                                         nullptr, nullptr, 0),
            KORVANTA_STATUS_OK);
  // Just in.ppm and the shortened c.cmp.
  EXPECT_EQ(dir.List().size(), 2u);
}

TEST(ImportApi, FormatFromName) {
  const struct {
    const char* name;
    int32_t format;
  } cases[] = {{"a.png", KORVANTA_FORMAT_PNG}, {"A.PNG", KORVANTA_FORMAT_PNG}, {"x/b.tif", KORVANTA_FORMAT_TIFF},
               {"b.TIFF", KORVANTA_FORMAT_TIFF}, {"c.bmp", KORVANTA_FORMAT_BMP}, {"d.jpg", -1},
               {"dir.png/file", -1},       {"noext", -1}};
  // Letter case is ignored and only the last path component counts, so "dir.png/file" has no
  // format. A ".jpg" name gives -1 too, although JPEG is among the formats the import message
  // lists.
  for (const auto& c : cases) EXPECT_EQ(KorvantaFormatFromName(c.name), c.format) << c.name;
}

// Runs on several threads at once share nothing.
TEST(ImportApi, ConcurrentImports) {
  Dir dir;
  std::vector<uint8_t> rgb;
  Write(dir / "in.ppm", ColourPnm(40, 30, &rgb));
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the array is read after the joins, so no lock is
  // needed.
  KorvantaStatus results[4];
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // the rest is captured by reference and outlives the joins.
    threads.emplace_back([&, i] {
      const std::string out = dir / ("c" + std::to_string(i) + ".cmp");
      results[i] = Import(dir / "in.ppm", out);
      // A failed import keeps its status in results and is not hidden by the status of a later
      // export.
      if (results[i] == KORVANTA_STATUS_OK) {
        results[i] = KorvantaExportDecompressFile(out.c_str(), (out + ".png").c_str(), KORVANTA_FORMAT_PNG, nullptr,
                                                  nullptr, 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i], KORVANTA_STATUS_OK);
    // All four runs read the same source, so each output must hold the same pixels; a buffer
    // shared between runs could show up here as mixed rows.
    EXPECT_EQ(PngRows(dir / ("c" + std::to_string(i) + ".cmp.png")), rgb);
  }
}

}  // namespace
