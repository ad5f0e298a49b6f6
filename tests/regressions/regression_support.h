// Helpers of the regression tests: the reproducing inputs and the rows of image files.
#ifndef KORVANTA_TESTS_REGRESSIONS_REGRESSION_SUPPORT_H
#define KORVANTA_TESTS_REGRESSIONS_REGRESSION_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imagefile/image_file.h"
#include "tests/regressions/image_rows.h"
#include "tests/unit/test_support.h"

namespace kvregress {

// A reproducing input kept in tests/regressions/.
inline std::string InputPath(const std::string& name) { return std::string(KV_SOURCE_DIR) + "/tests/regressions/" + name; }

inline std::vector<uint8_t> Input(const std::string& name) { return kvtest::ReadFile(InputPath(name)); }

// Every row of an image file as the compression driver reads them; empty when the file cannot be
// opened or read.
inline std::vector<uint8_t> ImageRows(const std::string& path, int32_t kind, korvanta::ImageInfo* infoOut = nullptr) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  korvanta::ImageInfo info;
  std::vector<uint8_t> rows = DriverRows(f, kind, info);
  std::fclose(f);
  if (infoOut) *infoOut = info;
  return rows;
}

}  // namespace kvregress

#endif
