/* Korvanta wavelet image codec: public C interface. */
#ifndef KORVANTA_KORVANTA_H
#define KORVANTA_KORVANTA_H

#include <stddef.h>
#include <stdint.h>

#include "korvanta/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Image file kinds accepted by CompressImageFile. */
#define KORVANTA_KIND_BMP 0
#define KORVANTA_KIND_TIFF 1

/* Compressed file: source image (BMP or TIFF) -> .cmp file. fTime is the ratio (bFlag 0)
   or the quality level 1..10 (bFlag nonzero). Returns 1 on success, 0 on failure; on failure
   nothing is left at pFile2 (an existing file there is kept). */
int32_t CompressImageFile(const char* pFile1, const char* pFile2, float fTime, uint8_t bFlag, int32_t kind);

/* .cmp file -> image file in the format recorded in the compressed file. */
int32_t DecompressImageFile(const char* pFile1, const char* pFile2);

/* Raster in memory -> memory stream. The source holds iHeight rows of iWidth x iBands bytes.
   iBitplanes 24 with iBands 3 is colour, anything else grey with iBands 1. The stream is written
   to pDesMem, which has desCapacity bytes; on success its length is stored through pLength.
   Fails (0, *pLength untouched) when the stream would not fit. */
uint8_t CompressImageMemory(const uint8_t* pSrcMem, int32_t iHeight, int32_t iWidth, int32_t iBitplanes,
                            int32_t iBands, uint8_t* pDesMem, uint32_t desCapacity, uint32_t* pLength,
                            float fQuality, uint8_t bFlag);

/* Memory stream of srcLength bytes -> raster in pDesMem (desCapacity bytes). The geometry comes
   from the stream; iHeight and iWidth are accepted and not used. Fails when the stream's image
   (height x width x bands) would not fit. */
int32_t DecompressImageMemory(const uint8_t* pSrcMem, uint32_t srcLength, uint8_t* pDesMem,
                              uint32_t desCapacity, int32_t iHeight, int32_t iWidth);

/* Extended forms. */
typedef void (*KorvantaProgressFn)(void* user, uint32_t done, uint32_t total);

typedef struct KorvantaOptions {
  uint32_t threads;           /* worker threads for tile coding: 0 = all cores, 1 = caller's thread only */
  KorvantaProgressFn progress; /* called after each tile row; may be NULL */
  void* progressUser;
  int32_t* targetError;       /* may be NULL; receives 0, or the system's error number (errno) when a
                                 file form failed because its target could not be created, written or
                                 put in place */
} KorvantaOptions;

typedef struct KorvantaCompressStats {
  uint32_t blockCount;        /* coded tile blocks */
  uint32_t inexactBlocks;     /* blocks that do not reproduce their plane exactly */
  uint32_t budgetBlocks;      /* of these: coding stopped by the byte budget or the quality limit */
  uint32_t planeBlocks;       /* of these: a band with more than ten bit-planes */
  uint64_t compressedBytes;   /* length of the compressed file or stream */
} KorvantaCompressStats;

int32_t KorvantaCompressImageFileEx(const char* pFile1, const char* pFile2, float fTime, uint8_t bFlag,
                                    int32_t kind, const KorvantaOptions* options, KorvantaCompressStats* stats);
int32_t KorvantaDecompressImageFileEx(const char* pFile1, const char* pFile2, const KorvantaOptions* options);
uint8_t KorvantaCompressImageMemoryEx(const uint8_t* pSrcMem, int32_t iHeight, int32_t iWidth,
                                      int32_t iBitplanes, int32_t iBands, uint8_t* pDesMem,
                                      uint32_t desCapacity, uint32_t* pLength, float fQuality, uint8_t bFlag,
                                      const KorvantaOptions* options, KorvantaCompressStats* stats);
int32_t KorvantaDecompressImageMemoryEx(const uint8_t* pSrcMem, uint32_t srcLength, uint8_t* pDesMem,
                                        uint32_t desCapacity, const KorvantaOptions* options);

/* Status-returning forms. */

/* Receives each message of the image-file layer: the texts the classic forms print to standard
   output, byte for byte. */
typedef void (*KorvantaMessageFn)(void* user, const char* text);

/* Set size to sizeof(KorvantaCodecOptions); fields are only ever added at the end, so a size from an
   older caller stays valid (a smaller one than this first layout is refused). */
typedef struct KorvantaCodecOptions {
  uint32_t size;
  uint32_t threads;            /* as in KorvantaOptions */
  KorvantaProgressFn progress; /* called after each tile row; may be NULL */
  void* progressUser;
  KorvantaMessageFn message;   /* NULL: messages go to standard output */
  void* messageUser;
  int32_t targetError;         /* set by the call: 0, or errno when a file form's target could not be
                                  created, written or put in place */
} KorvantaCodecOptions;

/* The classic forms' work with a status. options may be NULL (one thread, messages to standard
   output). KORVANTA_STATUS_INVALID_ARGUMENT: a null pointer or empty path, a bad options size, an
   unknown kind or a raster shape the memory form does not take; IO_ERROR: the source cannot be opened
   or read, or the target cannot be written (targetError tells which error); UNSUPPORTED: an image the
   built-in readers refuse; NOT_COMPRESSED / DAMAGED: the compressed source; BUFFER_TOO_SMALL: the
   memory forms' destination. */
KorvantaStatus KorvantaCompressFile(const char* source, const char* target, float value, uint8_t valueMode,
                                    int32_t kind, KorvantaCodecOptions* options, KorvantaCompressStats* stats);
KorvantaStatus KorvantaDecompressFile(const char* source, const char* target, KorvantaCodecOptions* options);
KorvantaStatus KorvantaCompressMemory(const uint8_t* source, int32_t height, int32_t width, int32_t bitsPerPixel,
                                      int32_t bands, uint8_t* dest, uint32_t destCapacity, uint32_t* length,
                                      float value, uint8_t valueMode, KorvantaCodecOptions* options,
                                      KorvantaCompressStats* stats);
KorvantaStatus KorvantaDecompressMemory(const uint8_t* source, uint32_t sourceLength, uint8_t* dest,
                                        uint32_t destCapacity, KorvantaCodecOptions* options);

/* Largest memory stream CompressImageMemory can produce for such an image (0 for an invalid one):
   a destination of this size never makes it fail for room. */
uint64_t KorvantaMemoryStreamBound(int32_t iHeight, int32_t iWidth, int32_t iBands);

/* Library version string, e.g. "1.0.0". */
const char* KorvantaVersion(void);

#ifdef __cplusplus
}
#endif

#endif
