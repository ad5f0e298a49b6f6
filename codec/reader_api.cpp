// The reader's C entry points: every exception stops here and becomes a status.
#include <cstring>
#include <new>
#include <stdexcept>

#include "codec/compressed_reader.h"
#include "codec/geo_tags.h"
#include "imagefile/image_file.h"
#include "korvanta/reader.h"

using korvanta::CompressedDescription;
using korvanta::CompressedReader;

// The handle behind the C interface. The tags are worked out once at opening and not changed by
// the calls below, so pointers into them stay good until the handle is closed.
struct KorvantaReader {
  std::unique_ptr<CompressedReader> core;
  std::vector<korvanta::CarriedTag> tags;
};

namespace {

constexpr uint32_t kDefaultCacheTiles = 16;

// Runs fn and passes its status through. The two named handlers must come before the catch-all, or
// running out of memory would be reported as an I/O error.
template <typename Fn>
KorvantaStatus Guarded(Fn fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return KORVANTA_STATUS_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    // Standard containers throw length_error when asked for more elements than they can ever hold,
    // so it counts as a failed allocation.
    return KORVANTA_STATUS_OUT_OF_MEMORY;
  } catch (...) {
    return KORVANTA_STATUS_IO_ERROR;
  }
}

// Takes over the source and builds the complete handle before writing *reader. On an early return
// or an exception the unique_ptr frees the half-built handle, and the caller keeps the null that
// the entry point stored.
KorvantaStatus OpenWith(std::unique_ptr<korvanta::ByteSource> source, const KorvantaReaderOptions* options,
                        KorvantaReader** reader) {
  uint32_t cacheTiles = kDefaultCacheTiles;
  if (options != nullptr) {
    // Rejects a record shorter than this build's before cacheTiles is read from it. A longer one
    // passes, and its additional fields are ignored. Null options mean the default cache size.
    if (options->structSize < sizeof(KorvantaReaderOptions)) return KORVANTA_STATUS_INVALID_ARGUMENT;
    cacheTiles = options->cacheTiles;
  }
  std::unique_ptr<KorvantaReader> r(new KorvantaReader);
  std::string why;
  // The text in why stays local; a C caller learns only the status.
  const KorvantaStatus s = CompressedReader::Open(std::move(source), cacheTiles, &r->core, &why);
  if (s != KORVANTA_STATUS_OK) return s;
  // Needs the description that Open has just produced, so it cannot move above the status check.
  r->tags = korvanta::CarriedTags(r->core->description());
  *reader = r.release();
  return KORVANTA_STATUS_OK;
}

// The order matters: the memory form is tested first, so sourceFormat plays no part for it. Any
// format that is neither GeoTIFF nor TIFF is reported as BMP.
int32_t SourceKind(const CompressedDescription& d) {
  if (d.memoryForm) return KORVANTA_SOURCE_MEMORY;
  if (d.sourceFormat == korvanta::kFormatGeoTiff) return KORVANTA_SOURCE_GEOTIFF;
  return d.sourceFormat == korvanta::kFormatTiff ? KORVANTA_SOURCE_TIFF : KORVANTA_SOURCE_BMP;
}

// Leaves structSize at 0; KorvantaReaderGetInfo fills it in.
KorvantaInfo MakeInfo(const CompressedReader& reader) {
  const CompressedDescription& d = reader.description();
  const korvanta::TileGrid& g = d.grid;
  KorvantaInfo info{};
  info.width = d.width;
  info.height = d.height;
  info.bands = g.components();
  info.bitsPerPixel = d.bitsPerPixel;
  info.sourceKind = SourceKind(d);
  info.lossless = d.lossless ? 1 : 0;
  info.valueMode = int32_t(d.valueMode);
  info.value = d.value;
  info.tileWidth = g.tileWidth();
  info.tileHeight = g.tileHeight();
  info.tilesAcross = g.tilesAcross();
  info.tilesDown = g.tilesDown();
  // In pixels: the fill bytes of grey rows are not part of the image.
  info.lastTileWidth = reader.LevelWidth(0) - g.ColumnStart(g.tilesAcross() - 1, 0);
  info.lastTileHeight = g.RowHeight(g.tilesDown() - 1);
  info.hasThumbnail = d.thumbnail == korvanta::ThumbnailState::kPresent ? 1 : 0;
  // The sizes are given only for a thumbnail that is present; in any other state they read 0,
  // whatever the description holds.
  info.thumbWidth = info.hasThumbnail ? d.thumbWidth : 0;
  info.thumbHeight = info.hasThumbnail ? d.thumbHeight : 0;
  // This is the highest level number, not a count: KorvantaReaderLevelSize accepts 0 up to and
  // including it.
  info.levels = KORVANTA_MAX_LEVEL;
  return info;
}

}  // namespace

extern "C" {

// Once reader itself is known to be non-null, *reader is cleared before the other checks, so every
// later failure leaves a null handle. The other two open calls do the same.
KorvantaStatus KorvantaReaderOpenFile(const char* path, const KorvantaReaderOptions* options, KorvantaReader** reader) {
  if (reader == nullptr) return KORVANTA_STATUS_INVALID_ARGUMENT;
  *reader = nullptr;
  if (path == nullptr || *path == '\0') return KORVANTA_STATUS_INVALID_ARGUMENT;
  return Guarded([&] {
    KorvantaStatus s = KORVANTA_STATUS_OK;
    std::unique_ptr<korvanta::ByteSource> source = korvanta::OpenFileSource(path, &s);
    // Without a source, s holds the reason OpenFileSource gave, and that becomes the result.
    return source ? OpenWith(std::move(source), options, reader) : s;
  });
}

KorvantaStatus KorvantaReaderOpenMemory(const uint8_t* data, uint64_t size, const KorvantaReaderOptions* options,
                                        KorvantaReader** reader) {
  if (reader == nullptr) return KORVANTA_STATUS_INVALID_ARGUMENT;
  *reader = nullptr;
  // Null data is accepted only together with size 0; whether an empty input can be opened is then
  // left to CompressedReader::Open.
  if (data == nullptr && size != 0) return KORVANTA_STATUS_INVALID_ARGUMENT;
  return Guarded([&] { return OpenWith(korvanta::MakeMemorySource(data, size), options, reader); });
}

KorvantaStatus KorvantaReaderOpenCallback(KorvantaReadAtFn readAt, void* user, uint64_t size,
                                          const KorvantaReaderOptions* options, KorvantaReader** reader) {
  if (reader == nullptr) return KORVANTA_STATUS_INVALID_ARGUMENT;
  *reader = nullptr;
  // Only the function is required. The user pointer is handed on as it is and may be null.
  if (readAt == nullptr) return KORVANTA_STATUS_INVALID_ARGUMENT;
  return Guarded([&] { return OpenWith(korvanta::MakeCallbackSource(readAt, user, size), options, reader); });
}

// Deleting null does nothing, so a handle from a failed open can be passed here. Closing also ends
// the life of the value pointers given out by KorvantaReaderGetTag.
void KorvantaReaderClose(KorvantaReader* reader) { delete reader; }

// The caller must set structSize before the call. The smallest accepted value is 8, the size of
// two 32-bit fields. If it exceeds this build's record, only the known part is written and the
// caller's remaining bytes stay untouched.
KorvantaStatus KorvantaReaderGetInfo(const KorvantaReader* reader, KorvantaInfo* info) {
  if (reader == nullptr || info == nullptr || info->structSize < 2 * sizeof(uint32_t))
    return KORVANTA_STATUS_INVALID_ARGUMENT;
  KorvantaInfo full = MakeInfo(*reader->core);
  // A caller built against a shorter record gets the fields it knows.
  const uint32_t size = info->structSize < sizeof full ? info->structSize : uint32_t(sizeof full);
  // The copy overwrites the caller's structSize too, so its own value is put back first; otherwise
  // it would become 0.
  full.structSize = info->structSize;
  std::memcpy(info, &full, size);
  return KORVANTA_STATUS_OK;
}

KorvantaStatus KorvantaReaderLevelSize(const KorvantaReader* reader, uint32_t level, uint32_t* width,
                                       uint32_t* height) {
  if (reader == nullptr || width == nullptr || height == nullptr || level > KORVANTA_MAX_LEVEL)
    return KORVANTA_STATUS_INVALID_ARGUMENT;
  *width = reader->core->LevelWidth(level);
  *height = reader->core->LevelHeight(level);
  return KORVANTA_STATUS_OK;
}

// Only the handle is checked here. The window, level, buffer and stride go to the core unchanged,
// and its status comes back unless an exception replaces it.
KorvantaStatus KorvantaReaderReadRegion(KorvantaReader* reader, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                        uint32_t level, uint8_t* out, size_t stride, uint32_t* damagedTile) {
  if (reader == nullptr) return KORVANTA_STATUS_INVALID_ARGUMENT;
  return Guarded([&] {
    return reader->core->ReadRegion(korvanta::Window{x, y, width, height}, level, out, stride, damagedTile);
  });
}

KorvantaStatus KorvantaReaderThumbnail(KorvantaReader* reader, uint8_t* out, size_t stride) {
  if (reader == nullptr) return KORVANTA_STATUS_INVALID_ARGUMENT;
  return Guarded([&] { return reader->core->Thumbnail(out, stride); });
}

// A null handle counts as having no tags, so a loop up to this count simply does not run.
uint32_t KorvantaReaderTagCount(const KorvantaReader* reader) {
  return reader == nullptr ? 0 : uint32_t(reader->tags.size());
}

KorvantaStatus KorvantaReaderGetTag(const KorvantaReader* reader, uint32_t index, KorvantaTag* tag) {
  if (reader == nullptr || tag == nullptr || index >= reader->tags.size()) return KORVANTA_STATUS_INVALID_ARGUMENT;
  const korvanta::CarriedTag& t = reader->tags[index];
  tag->tag = t.tag;
  tag->type = t.type;
  tag->count = t.count;
  // Lends the handle's own storage instead of copying it: the caller must not free it or use it
  // after KorvantaReaderClose.
  tag->values = t.values.data();
  return KORVANTA_STATUS_OK;
}

}  // extern "C"
