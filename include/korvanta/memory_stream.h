/* Korvanta memory streams: checking a stream before anything is sized from it. */
#ifndef KORVANTA_MEMORY_STREAM_H
#define KORVANTA_MEMORY_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "korvanta/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a memory stream's header: the least KorvantaCheckMemoryStream looks at. */
#define KORVANTA_STREAM_HEADER_BYTES 36

typedef struct KorvantaStreamLayout {
  uint32_t width;
  uint32_t height;
  uint32_t bands;        /* 1 or 3 */
  uint64_t prefixBytes;  /* header and tile directory: what the full check reads */
  uint64_t streamBytes;  /* the whole stream its directory describes; 0 until the directory is checked */
  uint64_t rasterBytes;  /* height x width x bands: the destination decompression needs */
} KorvantaStreamLayout;

/* Checks a memory stream of streamLength bytes (the most there can be when the length is not known)
   from its first `available` bytes at data, reading nothing else. The header is checked against
   streamLength: its tiling, and room for its directory and for every block at its shortest. When
   available reaches layout->prefixBytes, the directory is checked too: every record matches the
   tiling and the blocks fit in streamLength, which sets streamBytes; a stream of streamBytes bytes is
   then all decompression reads. Returns KORVANTA_STATUS_OK (with streamBytes 0 while the directory is
   still to come), NOT_COMPRESSED, DAMAGED, or INVALID_ARGUMENT for a null pointer or fewer than
   KORVANTA_STREAM_HEADER_BYTES bytes. */
KorvantaStatus KorvantaCheckMemoryStream(const uint8_t* data, size_t available, uint64_t streamLength,
                                         KorvantaStreamLayout* layout);

#ifdef __cplusplus
}
#endif

#endif
