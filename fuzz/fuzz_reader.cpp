// The random-access reader on arbitrary compressed files and memory streams: windows at every level
// and the thumbnail, each into a buffer of exactly the size asked for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "korvanta/reader.h"

namespace {

// An input needs at least this many bytes: byte 0 supplies the open options and the next ones pick
// windows in pairs, while the compressed source starts at offset 8.
constexpr size_t kPrefix = 8;
constexpr uint64_t kMaxWindowBytes = uint64_t(4) << 20;

bool Valid(KorvantaStatus s) { return s >= KORVANTA_STATUS_OK && s <= KORVANTA_STATUS_TARGET_UNREACHABLE; }

// A window of the level from two selector bytes: somewhere inside, of some size, clipped to the level.
void ReadWindow(KorvantaReader* r, const KorvantaInfo& info, uint8_t a, uint8_t b) {
  const uint32_t level = a % (KORVANTA_MAX_LEVEL + 2);  // 6 must be refused
  uint32_t lw = 0, lh = 0;
  const KorvantaStatus sizeStatus = KorvantaReaderLevelSize(r, level, &lw, &lh);
  KV_FUZZ_CHECK((sizeStatus == KORVANTA_STATUS_OK) == (level <= KORVANTA_MAX_LEVEL), "levels 0 to 5 have a size");
  if (sizeStatus != KORVANTA_STATUS_OK) {
    // A refused level has no size, so 1 by 1 stands in for it. The window then becomes x 0, y 0, w
    // 1, h 1, and the read below still runs to show that it refuses the level too.
    lw = lh = 1;
  } else if (lw == 0 || lh == 0) {
    return;
  }
  // The factors stay below 32 and 16, so x < lw and y < lh. With lw 100 and a 0xFF, x is 31 * 100
  // / 32 = 96; a low nibble of 15 in b then gives w = 1 + 15 * 4 / 15 = 5, which the clip cuts to
  // 4.
  const uint32_t x = (a >> 3) * lw / 32, y = (b >> 4) * lh / 16;
  uint32_t w = 1 + (b & 15) * (lw - x) / 15, h = 1 + (a & 7) * (lh - y) / 7;
  if (w > lw - x) w = lw - x;
  if (h > lh - y) h = lh - y;
  if (w == 0 || h == 0) return;
  const size_t stride = size_t(w) * info.bands;
  if (uint64_t(stride) * h > kMaxWindowBytes) return;
  std::vector<uint8_t> out(stride * h);
  // No tile index can pass the check below with this start value, so a damaged status that leaves
  // it unset is caught.
  uint32_t damaged = UINT32_MAX;
  const KorvantaStatus s = KorvantaReaderReadRegion(r, x, y, w, h, level, out.data(), stride, &damaged);
  KV_FUZZ_CHECK(Valid(s), "a known status");
  KV_FUZZ_CHECK(s != KORVANTA_STATUS_DAMAGED || damaged < info.tilesAcross * info.tilesDown,
                "a damaged read names one of the tiles");
  KV_FUZZ_CHECK(level <= KORVANTA_MAX_LEVEL || s == KORVANTA_STATUS_INVALID_ARGUMENT, "level 6 is refused");
}

void ReadThumbnail(KorvantaReader* r, const KorvantaInfo& info) {
  const size_t stride = size_t(info.thumbWidth) * info.bands;
  // The extra byte keeps the vector from being empty, where data() could be null, if the
  // thumbnail's size is zero.
  std::vector<uint8_t> out(stride * info.thumbHeight + 1);
  const KorvantaStatus s = KorvantaReaderThumbnail(r, out.data(), stride);
  KV_FUZZ_CHECK(Valid(s), "a known status");
  KV_FUZZ_CHECK(s != KORVANTA_STATUS_OK || info.hasThumbnail, "a thumbnail only when the file has a usable one");
  if (info.hasThumbnail) {
    uint32_t lw = 0, lh = 0;
    KorvantaReaderLevelSize(r, KORVANTA_MAX_LEVEL, &lw, &lh);
    // Only the height must match exactly; the thumbnail may be wider than the level.
    KV_FUZZ_CHECK(lh == info.thumbHeight && lw <= info.thumbWidth, "the thumbnail has the size of level 5");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvfuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  // The source in a buffer of its own, so that reads past its end are caught.
  const std::vector<uint8_t> source(data + kPrefix, data + size);
  KorvantaReaderOptions options{sizeof options, uint32_t(data[0] & 7)};
  KorvantaReader* r = nullptr;
  // With exactly 8 input bytes the source is empty and the length passed is 0. The vector outlives
  // the reader, which is closed before the return.
  const KorvantaStatus s = KorvantaReaderOpenMemory(source.data(), source.size(), &options, &r);
  KV_FUZZ_CHECK(Valid(s), "a known status");
  KV_FUZZ_CHECK((s == KORVANTA_STATUS_OK) == (r != nullptr), "a reader exactly when the open succeeds");
  if (r == nullptr) return 0;
  KorvantaInfo info{};
  info.structSize = sizeof info;
  KV_FUZZ_CHECK(KorvantaReaderGetInfo(r, &info) == KORVANTA_STATUS_OK, "info of an open reader");
  KV_FUZZ_CHECK(info.bands == 1 || info.bands == 3, "one or three bands");
  ReadThumbnail(r, info);
  // Three windows, from bytes 1 and 2, 3 and 4, 5 and 6, all through the reader that served the
  // thumbnail.
  for (size_t i = 1; i + 1 < kPrefix; i += 2) ReadWindow(r, info, data[i], data[i + 1]);
  for (uint32_t i = 0; i < KorvantaReaderTagCount(r); ++i) {
    KorvantaTag tag{};
    KV_FUZZ_CHECK(KorvantaReaderGetTag(r, i, &tag) == KORVANTA_STATUS_OK, "every counted tag");
    if (tag.count != 0) {
      // The volatile read keeps the compiler from dropping the access, so a bad values pointer
      // shows up here while the reader is still open.
      volatile uint8_t last = static_cast<const uint8_t*>(tag.values)[0];
      (void)last;
    }
  }
  KorvantaReaderClose(r);
  return 0;
}
