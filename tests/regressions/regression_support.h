// Helpers of the regression tests: the reproducing inputs and the rows of image files.
#ifndef KORVANTA_TESTS_REGRESSIONS_REGRESSION_SUPPORT_H
#define KORVANTA_TESTS_REGRESSIONS_REGRESSION_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imagefile/image_file.h"
#include "tests/unit/test_support.h"

namespace kvregress {

// A reproducing input kept in tests/regressions/.
inline std::string InputPath(const std::string& name) { return std::string(KV_SOURCE_DIR) + "/tests/regressions/" + name; }

inline std::vector<uint8_t> Input(const std::string& name) { return kvtest::ReadFile(InputPath(name)); }

// Every row of an image file as the compression driver reads them (bands of up to 256 rows, the
// remainder merged into the last); empty when the file cannot be opened or read.
inline std::vector<uint8_t> ImageRows(const std::string& path, int32_t kind, korvanta::ImageInfo* infoOut = nullptr) {
  std::vector<uint8_t> rows;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return rows;
  korvanta::ImageFileSession session;
  session.SetEcho(false);
  korvanta::ImageInfo info;
  std::unique_ptr<uint8_t[]> block(new uint8_t[korvanta::kHeaderBlockCapacity]);
  if (korvanta::OpenImageFile(session, f, kind, info, block.get())) {
    const int32_t readKind = info.formatCode == korvanta::kFormatGeoTiff ? int32_t(korvanta::kKindGeoTiff) : kind;
    rows.resize(size_t(info.rowStride) * info.height);
    const uint32_t band = info.height < 256 ? info.height : 256;
    for (uint32_t first = 0; first < info.height;) {
      const uint32_t count = info.height - first < 2 * band ? info.height - first : band;
      if (!korvanta::ReadImageRows(session, f, readKind, info, first, count,
                                   rows.data() + size_t(first) * info.rowStride)) {
        rows.clear();
        break;
      }
      first += count;
    }
  }
  std::fclose(f);
  if (infoOut) *infoOut = info;
  return rows;
}

}  // namespace kvregress

#endif
