// The import readers (libtiff, libpng, libjpeg, PNM) and the built-in acceptance check on any
// bytes: every row of an image they open is read, and a failure is an outcome, never a crash.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "imagefile/image_file.h"
#include "imageimport/builtin_access.h"
#include "imageimport/readers.h"

namespace {

// Images beyond this many pixels are opened but not read (time, not safety).
constexpr uint64_t kMaxPixels = uint64_t(1) << 22;

const std::string& ScratchPath() {
  static const std::string path = [] {
    char name[] = "/tmp/kv-fuzz-import-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvanta::import;
  const SourceFormat format = SniffFormat(data, size);
  if (format == SourceFormat::kUnknown || format == SourceFormat::kBmp) return 0;
  const std::string& path = ScratchPath();
  FILE* file = std::fopen(path.c_str(), "w+b");
  if (!file) return 0;
  if (size) std::fwrite(data, 1, size, file);
  std::fflush(file);
  std::rewind(file);
  ImportSettings settings;
  settings.dropAlpha = size % 2 == 0;
  Outcome outcome;
  std::unique_ptr<RowSource> rows;
  if (format == SourceFormat::kTiff) {
    BuiltinReaderAccepts(path, korvanta::kKindTiff);
    rows = OpenTiff(path, settings, &outcome);
  }
  if (format == SourceFormat::kPng) rows = OpenPng(file, settings, &outcome);
  if (format == SourceFormat::kJpeg) rows = OpenJpeg(file, settings, &outcome);
  if (format == SourceFormat::kPnm) rows = OpenPnm(file, settings, &outcome);
  KV_FUZZ_CHECK(rows != nullptr || !outcome.ok(), "a refused image says why");
  if (rows) {
    const korvanta::import::RasterLayout& l = rows->layout();
    KV_FUZZ_CHECK(l.width > 0 && l.height > 0, "an opened image is not empty");
    KV_FUZZ_CHECK(l.channels == 1 || l.channels == 3, "grey or colour");
    if (uint64_t(l.width) * l.height <= kMaxPixels) {
      std::vector<uint8_t> row(size_t(l.RowBytes()));
      for (uint32_t y = 0; y < l.height; ++y) {
        if (!rows->ReadRow(row.data()).ok()) break;
      }
    }
  }
  rows.reset();
  std::fclose(file);
  return 0;
}
