/* Korvanta random-access reader: any window of a compressed file or memory stream, at full
   resolution or at one of five reduced resolutions, decoding only the tiles the window touches. */
#ifndef KORVANTA_READER_H
#define KORVANTA_READER_H

#include <stddef.h>
#include <stdint.h>

#include "korvanta/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KorvantaReader KorvantaReader;

/* Reads up to length bytes at offset into buffer; returns the number of bytes read (fewer only at
   the end of the source) or a negative value on error. The reader never calls it from two threads
   at once. */
typedef int64_t (*KorvantaReadAtFn)(void* user, uint64_t offset, void* buffer, uint64_t length);

typedef struct KorvantaReaderOptions {
  uint32_t structSize; /* sizeof(KorvantaReaderOptions) */
  uint32_t cacheTiles; /* decoded tiles kept to serve neighbouring windows; 0 keeps none */
} KorvantaReaderOptions;

/* Source kinds recorded in a compressed file; memory streams carry no source kind. */
#define KORVANTA_SOURCE_BMP 0
#define KORVANTA_SOURCE_TIFF 1
#define KORVANTA_SOURCE_GEOTIFF 2
#define KORVANTA_SOURCE_MEMORY 3

#define KORVANTA_MAX_LEVEL 5

typedef struct KorvantaInfo {
  uint32_t structSize; /* set by the caller: sizeof(KorvantaInfo) */
  uint32_t width;
  uint32_t height;
  uint32_t bands;        /* 1 or 3 */
  uint32_t bitsPerPixel; /* as recorded: 8 or 24 (other one-sample depths are coded as bytes) */
  int32_t sourceKind;    /* KORVANTA_SOURCE_... */
  int32_t lossless;      /* 1 when made at the lossless setting */
  int32_t valueMode;     /* 0: value is a ratio, 1: value is a quality level */
  float value;
  uint32_t tileWidth;    /* nominal tile size (256, or the image size for a single tile) */
  uint32_t tileHeight;
  uint32_t tilesAcross;
  uint32_t tilesDown;
  uint32_t lastTileWidth;  /* the last column and row absorb the remainder */
  uint32_t lastTileHeight;
  int32_t hasThumbnail;
  uint32_t thumbWidth;     /* 0 when the file has no usable thumbnail */
  uint32_t thumbHeight;
  uint32_t levels;         /* reduced resolutions available: KORVANTA_MAX_LEVEL */
} KorvantaInfo;

/* One TIFF tag carried by the compressed file (TIFF and GeoTIFF sources). Values are in host
   order, count elements of the type's natural C type: BYTE/ASCII/UNDEFINED uint8_t, SHORT
   uint16_t, LONG uint32_t, RATIONAL two uint32_t, SBYTE int8_t, SSHORT int16_t, SLONG int32_t,
   SRATIONAL two int32_t, FLOAT float, DOUBLE double. The data belong to the reader. */
typedef struct KorvantaTag {
  uint16_t tag;
  uint16_t type; /* TIFF field type code */
  uint32_t count;
  const void* values;
} KorvantaTag;

/* Open reads the header and the tile directory only. On failure *reader is NULL. */
KorvantaStatus KorvantaReaderOpenFile(const char* path, const KorvantaReaderOptions* options, KorvantaReader** reader);
/* data must stay valid until the reader is closed; it may be a compressed file or a memory stream. */
KorvantaStatus KorvantaReaderOpenMemory(const uint8_t* data, uint64_t size, const KorvantaReaderOptions* options,
                                        KorvantaReader** reader);
KorvantaStatus KorvantaReaderOpenCallback(KorvantaReadAtFn readAt, void* user, uint64_t size,
                                          const KorvantaReaderOptions* options, KorvantaReader** reader);
void KorvantaReaderClose(KorvantaReader* reader);

KorvantaStatus KorvantaReaderGetInfo(const KorvantaReader* reader, KorvantaInfo* info);

/* Size of the image at a level (0 full, L = 1..5 reduced 1/2^L: each tile halved L times,
   rounding up, and the tiles placed side by side). */
KorvantaStatus KorvantaReaderLevelSize(const KorvantaReader* reader, uint32_t level, uint32_t* width,
                                       uint32_t* height);

/* Reads the window (x, y, width, height), in the level's pixel grid, top row first, into out:
   height rows of width x bands bytes, stride bytes apart; colour samples in R, G, B order.
   Safe to call from several threads on one reader. A damaged tile fails alone: the rest of the
   window is filled, its own area is zero, the result is KORVANTA_STATUS_DAMAGED and, when
   damagedTile is not NULL, the index of the first damaged tile (row-major) is stored there. */
KorvantaStatus KorvantaReaderReadRegion(KorvantaReader* reader, uint32_t x, uint32_t y, uint32_t width,
                                        uint32_t height, uint32_t level, uint8_t* out, size_t stride,
                                        uint32_t* damagedTile);

/* The stored thumbnail (thumbHeight rows of thumbWidth x bands bytes, top row first, R, G, B). */
KorvantaStatus KorvantaReaderThumbnail(KorvantaReader* reader, uint8_t* out, size_t stride);

uint32_t KorvantaReaderTagCount(const KorvantaReader* reader);
KorvantaStatus KorvantaReaderGetTag(const KorvantaReader* reader, uint32_t index, KorvantaTag* tag);

#ifdef __cplusplus
}
#endif

#endif
