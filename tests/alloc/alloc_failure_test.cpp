// Allocation failure: every entry operation is run again and again with an allocator that fails its
// N-th allocation, for every N the run makes. Each run must fail cleanly (result 0), release what it
// obtained, close its files and leave no output or temporary file behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "korvanta/korvanta.h"
#include "tests/alloc/counting_allocator.h"
#include "tests/tiff/tiff_builder.h"
#include "tests/unit/test_support.h"

namespace {

using kvtest::TempDir;

// Open file descriptors of this process.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// Standard output of a block of code, which the image-file code writes its messages to.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      dup2(fileno(f), STDOUT_FILENO);
      std::fclose(f);
    }
  }
  ~CapturedStdout() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
      const std::vector<uint8_t> bytes = kvtest::ReadFile(path_);
      text_.assign(bytes.begin(), bytes.end());
      std::remove(path_.c_str());
    }
    return text_;
  }

 private:
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

// One operation under test: run() returns the entry operation's result; output() is what the run
// made (an output file's bytes or the destination buffer), read after a successful run.
struct Operation {
  std::function<int32_t()> run;
  std::function<std::vector<uint8_t>()> output;
  std::function<bool()> untouched;  // after a failed run: nothing of the caller's changed
  std::vector<std::string> inputs;  // names that are expected in the directory after any run
  std::string outputName;           // file made only by a successful run ("" for memory runs)
};

// Counts the allocations of a clean run, then fails each of them in turn.
void Sweep(const TempDir& dir, const Operation& op) {
  kvalloc::ResetCount();
  ASSERT_EQ(op.run(), 1) << "the run without failures";
  const long total = kvalloc::Count();
  const std::vector<uint8_t> reference = op.output();
  if (!op.outputName.empty()) std::remove((dir / op.outputName).c_str());
  ASSERT_GT(total, 0);

  std::vector<std::string> expectedFiles = op.inputs;
  std::sort(expectedFiles.begin(), expectedFiles.end());
  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " fails");
    CapturedStdout captured(dir.path() + ".stdout");
    const int descriptors = OpenDescriptors();
    const long live = kvalloc::Live();
    kvalloc::ResetCount();
    kvalloc::FailAt(n);
    const int32_t result = op.run();
    kvalloc::FailAt(0);
    const long liveAfter = kvalloc::Live();
    const int descriptorsAfter = OpenDescriptors();
    const std::string messages = captured.Restore();

    EXPECT_EQ(descriptorsAfter, descriptors) << "files closed";
    EXPECT_EQ(liveAfter, live) << "everything released";
    if (result == 1) {
      // A run may go on without a buffer it can do without (a sort's scratch space) and then makes
      // the same output; the TIFF open may skip a tag, and then says so.
      if (messages.find("can't allocate") == std::string::npos) {
        EXPECT_EQ(op.output(), reference) << "a run that succeeded anyway";
      }
      if (!op.outputName.empty()) std::remove((dir / op.outputName).c_str());
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(op.untouched()) << "the caller's variables are left alone";
    const std::vector<std::string> left = dir.List();
    EXPECT_EQ(left, expectedFiles) << "no output or temporary file is left";
    for (const std::string& name : left) {  // judge the next run on its own
      if (!std::binary_search(expectedFiles.begin(), expectedFiles.end(), name)) std::remove((dir / name).c_str());
    }
  }

  // The allocator is whole again: a last clean run gives the reference output.
  ASSERT_EQ(op.run(), 1);
  EXPECT_EQ(op.output(), reference);
  if (!op.outputName.empty()) std::remove((dir / op.outputName).c_str());
}

Operation FileCompression(const TempDir& dir, const std::string& source, int32_t kind, float value, uint8_t mode) {
  Operation op;
  const std::string in = dir / source, out = dir / "out.cmp";
  op.run = [=] { return CompressImageFile(in.c_str(), out.c_str(), value, mode, kind); };
  op.output = [=] { return kvtest::ReadFile(out); };
  op.untouched = [] { return true; };
  op.inputs = {source};
  op.outputName = "out.cmp";
  return op;
}

Operation FileDecompression(const TempDir& dir, const std::string& source) {
  Operation op;
  const std::string in = dir / source, out = dir / "out.img";
  op.run = [=] { return DecompressImageFile(in.c_str(), out.c_str()); };
  op.output = [=] { return kvtest::ReadFile(out); };
  op.untouched = [] { return true; };
  op.inputs = {source};
  op.outputName = "out.img";
  return op;
}

// Writes an image file into dir and returns its name.
std::string WriteBmp(const TempDir& dir, uint32_t width, uint32_t height, uint32_t bits) {
  const std::string name = "in" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                           std::to_string(bits) + ".bmp";
  EXPECT_TRUE(kvtest::WriteFile(dir / name, kvtest::MakeBmp(width, height, bits)));
  return name;
}

std::string WriteTiff(const TempDir& dir, const std::string& name, kvtiff::TestTiff spec) {
  kvtiff::FillPattern(spec, 3);
  EXPECT_TRUE(kvtest::WriteFile(dir / name, kvtiff::BuildTiff(spec)));
  return name;
}

kvtiff::TestTiff Spec(uint32_t width, uint32_t height, uint16_t samples, uint16_t compression,
                      uint32_t rowsPerStrip) {
  kvtiff::TestTiff s;
  s.width = width;
  s.height = height;
  s.samplesPerPixel = samples;
  s.photometric = samples == 3 ? 2 : 1;
  s.compression = compression;
  s.rowsPerStrip = rowsPerStrip;
  return s;
}

struct FileCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // writes the source, returns its name
  int32_t kind;
  float value;
  uint8_t mode;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const FileCase kFileCases[] = {
    {"bmp_grey_one_tile", [](const TempDir& d) { return WriteBmp(d, 37, 29, 8); }, KORVANTA_KIND_BMP, 1.0f, 0},
    {"bmp_colour_lossy", [](const TempDir& d) { return WriteBmp(d, 30, 20, 24); }, KORVANTA_KIND_BMP, 6.0f, 0},
    // Two tile columns and two tile rows, the remainders merged into the last ones.
    {"bmp_grey_tiles", [](const TempDir& d) { return WriteBmp(d, 530, 515, 8); }, KORVANTA_KIND_BMP, 10.0f, 0},
    // 1,000,000 samples and more: the thumbnail is made.
    {"bmp_colour_thumbnail", [](const TempDir& d) { return WriteBmp(d, 600, 560, 24); }, KORVANTA_KIND_BMP, 8.0f,
     1},
    {"tiff_packbits_strips",
     [](const TempDir& d) { return WriteTiff(d, "packbits.tif", Spec(40, 30, 1, 32773, 7)); }, KORVANTA_KIND_TIFF,
     1.0f, 0},
    {"tiff_colour_palette",
     [](const TempDir& d) {
       kvtiff::TestTiff s = Spec(24, 18, 1, 1, 5);
       s.photometric = 3;
       s.colorMap.resize(3 * 256);
       for (uint32_t i = 0; i < s.colorMap.size(); ++i) s.colorMap[i] = uint16_t(i * 85);
       return WriteTiff(d, "palette.tif", s);
     },
     KORVANTA_KIND_TIFF, 1.0f, 0},
    {"geotiff_colour",
     [](const TempDir& d) {
       kvtiff::TestTiff s = Spec(21, 17, 3, 1, 4);
       s.bigEndian = true;
       s.tiepoints = {0, 0, 0, 500000, 4500000, 0};
       s.pixelScale = {30, 30, 0};
       s.geoKeys = {1, 1, 0, 1, 1024, 0, 1, 1};
       s.geoAscii = "zone|";
       return WriteTiff(d, "geo.tif", s);
     },
     KORVANTA_KIND_TIFF, 3.0f, 1},
    {"tiff_huffman_bilevel",
     [](const TempDir& d) {
       kvtiff::TestTiff s = Spec(70, 12, 1, 2, 5);
       s.bitsPerSample = 1;
       return WriteTiff(d, "huffman.tif", s);
     },
     KORVANTA_KIND_TIFF, 1.0f, 0},
};

class FileAllocationFailure : public testing::TestWithParam<FileCase> {};

TEST_P(FileAllocationFailure, CompressionFailsCleanly) {
  TempDir dir;
  const FileCase& c = GetParam();
  const std::string source = c.make(dir);
  Sweep(dir, FileCompression(dir, source, c.kind, c.value, c.mode));
}

TEST_P(FileAllocationFailure, DecompressionFailsCleanly) {
  TempDir dir;
  const FileCase& c = GetParam();
  const std::string source = c.make(dir);
  ASSERT_EQ(CompressImageFile((dir / source).c_str(), (dir / "in.cmp").c_str(), c.value, c.mode, c.kind), 1);
  std::remove((dir / source).c_str());
  Sweep(dir, FileDecompression(dir, "in.cmp"));
}

INSTANTIATE_TEST_SUITE_P(Sources, FileAllocationFailure, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase>& c) { return std::string(c.param.name); });

struct MemoryCase {
  const char* name;
  uint32_t width, height, bands;
  float value;
  uint8_t mode;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

const MemoryCase kMemoryCases[] = {
    {"grey_one_tile", 45, 31, 1, 1.0f, 0},
    {"colour_one_tile", 33, 20, 3, 10.0f, 1},
    {"grey_tiles", 520, 513, 1, 4.0f, 0},
    {"colour_tiles", 300, 260, 3, 5.0f, 1},
};

class MemoryAllocationFailure : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryAllocationFailure, CompressionFailsCleanly) {
  TempDir dir;
  const MemoryCase& c = GetParam();
  const std::vector<uint8_t> raster = kvtest::MakeRaster(c.width, c.height, c.bands);
  const uint64_t bound = KorvantaMemoryStreamBound(int32_t(c.height), int32_t(c.width), int32_t(c.bands));
  ASSERT_GT(bound, 0u);
  auto stream = std::make_shared<std::vector<uint8_t>>(bound);
  auto length = std::make_shared<uint32_t>(0);
  Operation op;
  op.run = [=] {
    *length = 0xDEADBEEF;
    return int32_t(CompressImageMemory(raster.data(), int32_t(c.height), int32_t(c.width), c.bands == 3 ? 24 : 8,
                                       int32_t(c.bands), stream->data(), uint32_t(bound), length.get(), c.value,
                                       c.mode));
  };
  op.output = [=] { return std::vector<uint8_t>(stream->begin(), stream->begin() + *length); };
  op.untouched = [=] { return *length == 0xDEADBEEF; };
  Sweep(dir, op);
}

TEST_P(MemoryAllocationFailure, DecompressionFailsCleanly) {
  TempDir dir;
  const MemoryCase& c = GetParam();
  const std::vector<uint8_t> raster = kvtest::MakeRaster(c.width, c.height, c.bands);
  std::vector<uint8_t> stream(KorvantaMemoryStreamBound(int32_t(c.height), int32_t(c.width), int32_t(c.bands)));
  uint32_t length = 0;
  ASSERT_EQ(CompressImageMemory(raster.data(), int32_t(c.height), int32_t(c.width), c.bands == 3 ? 24 : 8,
                                int32_t(c.bands), stream.data(), uint32_t(stream.size()), &length, c.value, c.mode),
            1);
  stream.resize(length);
  auto dest = std::make_shared<std::vector<uint8_t>>(raster.size());
  Operation op;
  op.run = [=] {
    return DecompressImageMemory(stream.data(), uint32_t(stream.size()), dest->data(), uint32_t(dest->size()),
                                 int32_t(c.height), int32_t(c.width));
  };
  op.output = [=] { return *dest; };
  op.untouched = [] { return true; };  // a failed run may have placed some tiles already
  Sweep(dir, op);
}

INSTANTIATE_TEST_SUITE_P(Rasters, MemoryAllocationFailure, testing::ValuesIn(kMemoryCases),
                         [](const testing::TestParamInfo<MemoryCase>& c) { return std::string(c.param.name); });

}  // namespace
