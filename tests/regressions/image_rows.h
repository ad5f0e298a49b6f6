// The rows of an image file as the compression driver reads them, for comparing round trips.
#ifndef KORVANTA_TESTS_REGRESSIONS_IMAGE_ROWS_H
#define KORVANTA_TESTS_REGRESSIONS_IMAGE_ROWS_H

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "imagefile/image_file.h"

namespace kvregress {

// Every row of an open image file, read in the driver's bands (up to 256 rows, the remainder merged
// into the last); empty when the file cannot be opened or read, or holds more than maxBytes of rows.
inline std::vector<uint8_t> DriverRows(FILE* file, int32_t kind, korvanta::ImageInfo& info,
                                       uint64_t maxBytes = std::numeric_limits<uint64_t>::max()) {
  std::vector<uint8_t> rows;
  if (!file) return rows;
  korvanta::ImageFileSession session;
  session.SetEcho(false);
  std::unique_ptr<uint8_t[]> block(new uint8_t[korvanta::kHeaderBlockCapacity]);
  if (!korvanta::OpenImageFile(session, file, kind, info, block.get())) return rows;
  const uint64_t bytes = uint64_t(info.rowStride) * info.height;
  if (bytes == 0 || bytes > maxBytes) return rows;
  const int32_t readKind = info.formatCode == korvanta::kFormatGeoTiff ? int32_t(korvanta::kKindGeoTiff) : kind;
  // As the driver does: nothing is sized from a header whose file cannot hold the rows it claims.
  if (!korvanta::ImageDataPresent(session, readKind, info)) return rows;
  rows.resize(size_t(bytes));
  const uint32_t band = info.height < 256 ? info.height : 256;
  for (uint32_t first = 0; first < info.height;) {
    const uint32_t count = info.height - first < 2 * band ? info.height - first : band;
    if (!korvanta::ReadImageRows(session, file, readKind, info, first, count,
                                 rows.data() + size_t(first) * info.rowStride)) {
      rows.clear();
      return rows;
    }
    first += count;
  }
  return rows;
}

}  // namespace kvregress

#endif
