/* Korvanta image import and export: files the built-in BMP and TIFF readers refuse (compressed or
   tiled TIFF, BigTIFF, PNG, JPEG, PNM) and decompression to another file format. */
#ifndef KORVANTA_IMPORT_H
#define KORVANTA_IMPORT_H

#include <stddef.h>
#include <stdint.h>

#include "korvanta/korvanta.h"
#include "korvanta/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Output formats of KorvantaExportDecompressFile. BMP and TIFF have the values of the file kinds. */
#define KORVANTA_FORMAT_BMP 0
#define KORVANTA_FORMAT_TIFF 1
#define KORVANTA_FORMAT_PNG 2

typedef struct KorvantaImportOptions {
  uint32_t dropAlpha; /* nonzero: an alpha channel is dropped; zero: such an image is refused */
} KorvantaImportOptions;

/* 1 when the built-in readers take the file as kind (KORVANTA_KIND_BMP or _TIFF) and deliver its
   pixels as they are, 0 otherwise. Prints nothing. */
int32_t KorvantaBuiltinAccepts(const char* path, int32_t kind);

/* Source image file of any supported format -> .cmp file. Files the built-in readers accept go to
   KorvantaCompressImageFileEx unchanged; others are decoded here and stored as TIFF/GeoTIFF (TIFF
   sources) or BMP (PNG, JPEG, PNM sources). importOptions, options and stats may be NULL. On
   failure nothing is left at target and, when message is not NULL, a NUL-terminated description
   of at most messageSize bytes is written there. */
KorvantaStatus KorvantaImportCompressFile(const char* source, const char* target, float value, uint8_t valueMode,
                                          const KorvantaImportOptions* importOptions,
                                          const KorvantaOptions* options, KorvantaCompressStats* stats,
                                          char* message, size_t messageSize);

/* Output format recorded in a .cmp file (KORVANTA_FORMAT_BMP or _TIFF), or -1 when the file cannot
   be read or is not a compressed file. */
int32_t KorvantaStoredFormat(const char* path);

/* .cmp file -> image file in the given KORVANTA_FORMAT_*. The recorded format goes straight through
   KorvantaDecompressImageFileEx; another one is converted. Failure as for the import. */
KorvantaStatus KorvantaExportDecompressFile(const char* source, const char* target, int32_t format,
                                            const KorvantaOptions* options, char* message, size_t messageSize);

/* Format named by a file name's extension (.png, .tif/.tiff, .bmp, any case), or -1. */
int32_t KorvantaFormatFromName(const char* path);

#ifdef __cplusplus
}
#endif

#endif
