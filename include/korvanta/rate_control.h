/* Korvanta rate control: the bytes of every tile plane chosen for a target size or quality. */
#ifndef KORVANTA_RATE_CONTROL_H
#define KORVANTA_RATE_CONTROL_H

#include <stdint.h>

#include "korvanta/korvanta.h"
#include "korvanta/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exactly one target is set (nonzero). Files and streams made this way decode with every decoder. */
typedef struct KorvantaRateOptions {
  uint32_t size;               /* sizeof(KorvantaRateOptions) */
  uint32_t threads;            /* as in KorvantaOptions */
  KorvantaProgressFn progress; /* called after each tile row of every pass; may be NULL */
  void* progressUser;
  uint64_t targetBytes;        /* whole file or stream at most this long */
  double targetBitsPerPixel;   /* the same in bits per image pixel */
  double targetPsnr;           /* dB over all samples (colour: over R, G and B); reached and at most 0.1 dB above */
  /* Added later: a size that ends before them (an older caller) is accepted, with messages going to
     standard output. */
  KorvantaMessageFn message;   /* as in KorvantaCodecOptions */
  void* messageUser;
} KorvantaRateOptions;

typedef struct KorvantaRateStats {
  uint32_t size;                 /* sizeof(KorvantaRateStats), set by the caller */
  KorvantaCompressStats compress;
  double psnr;                   /* exact PSNR of the decoded image in dB; INFINITY when it is exact */
  double meanSquaredError;       /* over all samples */
  uint32_t codingPasses;         /* passes that coded the image, the measuring pass not counted */
} KorvantaRateStats;

/* Source image file (BMP or TIFF, 8-bit grey or 24-bit colour) -> .cmp file. On failure nothing is
   left at target. KORVANTA_STATUS_TARGET_UNREACHABLE: a size below the smallest coding, or a PSNR
   the complete coding does not reach. stats may be NULL (here and below): a size target then skips
   working out the exact PSNR it reaches, which writes the same bytes in less time. */
KorvantaStatus KorvantaCompressImageFileRate(const char* source, const char* target, int32_t kind,
                                             const KorvantaRateOptions* options, KorvantaRateStats* stats);

/* Raster in memory -> memory stream, as CompressImageMemory. KORVANTA_STATUS_BUFFER_TOO_SMALL: the stream
   does not fit in destCapacity bytes. */
KorvantaStatus KorvantaCompressImageMemoryRate(const uint8_t* source, int32_t height, int32_t width,
                                               int32_t bitsPerPixel, int32_t bands, uint8_t* dest,
                                               uint32_t destCapacity, uint32_t* length,
                                               const KorvantaRateOptions* options, KorvantaRateStats* stats);

#ifdef __cplusplus
}
#endif

#endif
