// Test helpers around the TIFF routines: temporary files, opening, reading in bands, writing.
#ifndef KORVANTA_TESTS_TIFF_TIFF_TEST_UTIL_H
#define KORVANTA_TESTS_TIFF_TIFF_TEST_UTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagefile/image_file.h"
#include "imagefile/tiff_file.h"
#include "tests/tiff/tiff_builder.h"
#include "tests/unit/test_support.h"

namespace kvtiff {

using ScratchDir = kvtest::TempDir;

inline std::vector<uint8_t> Slurp(const std::string& path) { return kvtest::ReadFile(path); }
inline bool Spit(const std::string& path, const std::vector<uint8_t>& data) { return kvtest::WriteFile(path, data); }

// Runs a shell command and returns its standard output and standard error together.
inline std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline bool HaveTool(const std::string& name) {
  int status = 0;
  Run("command -v " + name, &status);
  return status == 0;
}

// An opened TIFF source with its session.
struct OpenedTiff {
  korvanta::ImageFileSession session;
  korvanta::ImageInfo info;
  std::vector<uint8_t> block = std::vector<uint8_t>(korvanta::kHeaderBlockCapacity, 0);
  FILE* file = nullptr;
  bool opened = false;

  explicit OpenedTiff(const std::string& path) {
    session.SetEcho(false);
    file = std::fopen(path.c_str(), "rb");
    if (file) opened = korvanta::OpenImageFile(session, file, korvanta::kKindTiff, info, block.data());
  }
  ~OpenedTiff() {
    if (file) std::fclose(file);
  }
  int32_t Kind() const { return info.formatCode == korvanta::kFormatGeoTiff ? korvanta::kKindGeoTiff : korvanta::kKindTiff; }

  // Reads the whole image in bands of bandRows; false at the first band that fails.
  bool ReadAll(uint32_t bandRows, std::vector<uint8_t>& rows) {
    rows.assign(size_t(info.rowStride) * info.height, 0xCD);
    for (uint32_t first = 0; first < info.height; first += bandRows) {
      const uint32_t count = std::min(bandRows, info.height - first);
      if (!korvanta::ReadImageRows(session, file, Kind(), info, first, count,
                                   rows.data() + size_t(first) * info.rowStride)) {
        return false;
      }
    }
    return true;
  }
};

inline std::string WriteTemp(const ScratchDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = dir / name;
  Spit(path, bytes);
  return path;
}

// Writes rows through the TIFF writer in bands of bandRows; false at the first call that fails.
inline bool WriteTiff(const std::string& path, const korvanta::ImageInfo& info, const std::vector<uint8_t>& block,
                      int32_t kind, const std::vector<uint8_t>& rows, uint32_t bandRows,
                      korvanta::ImageFileSession* sessionOut = nullptr) {
  korvanta::ImageFileSession local;
  korvanta::ImageFileSession& session = sessionOut ? *sessionOut : local;
  session.SetEcho(false);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = korvanta::WriteImageHeader(session, f, info, kind, block.data());
  for (uint32_t first = 0; ok && first < info.height; first += bandRows) {
    const uint32_t count = std::min(bandRows, info.height - first);
    ok = korvanta::WriteImageRows(session, f, info, kind, first, count, rows.data() + size_t(first) * info.rowStride);
  }
  return std::fclose(f) == 0 && ok;
}

}  // namespace kvtiff

#endif
