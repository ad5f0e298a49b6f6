// C entry points of the import and export.
#include "korvanta/import.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "codec/atomic_file.h"
#include "codec/compressed_format.h"
#include "imagefile/image_file.h"
#include "imageimport/builtin_access.h"
#include "imageimport/image_writers.h"
#include "imageimport/readers.h"
#include "imageimport/scratch_file.h"

namespace korvanta {
namespace import {

namespace {

// Bytes the built-in BMP writer puts after the rows.
constexpr uint32_t kBmpTail = 2;

// Fills the caller's buffer, cutting the text to fit and ending it with a zero byte; success gives
// an empty string. A null or zero-sized buffer is allowed, and the status is returned either way.
KorvantaStatus Report(const Outcome& o, char* message, size_t messageSize) {
  if (message && messageSize > 0) std::snprintf(message, messageSize, "%s", o.ok() ? "" : o.message.c_str());
  return o.status;
}

// Reads errno, so it has to be called right after the failed call, before anything else can change
// it.
Outcome CannotOpen(const char* what) {
  return Outcome::Fail(KORVANTA_STATUS_IO_ERROR, std::string("cannot open ") + what + ": " + std::strerror(errno));
}

// The compressor only answers yes or no, so every cause of failure ends up as the same status and
// a message that names them all.
Outcome CompressBuiltin(const char* source, const char* target, float value, uint8_t valueMode, int32_t kind,
                        const KorvantaOptions* options, KorvantaCompressStats* stats) {
  if (KorvantaCompressImageFileEx(source, target, value, valueMode, kind, options, stats)) return Outcome::Ok();
  return Outcome::Fail(KORVANTA_STATUS_DAMAGED,
                       "compression failed (unreadable, unsupported or damaged image, or the output could not be written)");
}

// Decodes the source with the libraries into an unnamed baseline file, then compresses that.
Outcome CompressDecoded(SourceFormat format, const char* source, const char* target, float value, uint8_t valueMode,
                        const ImportSettings& settings, const KorvantaOptions* options,
                        KorvantaCompressStats* stats) {
  // The caller passes only TIFF, PNG, JPEG or PNM. For another format no reader would be opened
  // and o would stay ok without a baseline.
  Outcome o;
  FILE* in = nullptr;
  std::unique_ptr<RowSource> rows;
  if (format == SourceFormat::kTiff) {
    // The TIFF reader opens the path itself; the others read from a FILE that this function owns
    // and must keep open as long as rows exists.
    rows = OpenTiff(source, settings, &o);
  } else {
    in = std::fopen(source, "rb");
    if (!in) return CannotOpen(source);
    if (format == SourceFormat::kPng) rows = OpenPng(in, settings, &o);
    if (format == SourceFormat::kJpeg) rows = OpenJpeg(in, settings, &o);
    if (format == SourceFormat::kPnm) rows = OpenPnm(in, settings, &o);
  }
  const bool tiff = format == SourceFormat::kTiff;
  ScratchFile baseline;
  // From here on each step runs only if all earlier ones succeeded, so o keeps the first failure
  // while the clean-up below is still reached.
  if (rows && !baseline.Create(target)) o = CannotOpen("a temporary file");
  // TIFF input stays TIFF, which can carry the layout's GeoTIFF tags; the other formats become
  // BMP.
  if (rows && o.ok()) o = tiff ? WriteTiff(baseline.file(), *rows) : WriteBmp(baseline.file(), *rows, kBmpTail);
  // The reader goes before the file it reads from is closed.
  rows.reset();
  if (in) std::fclose(in);
  // The compressor opens the baseline by its path, so it must not miss bytes still sitting in this
  // stream's buffer.
  if (o.ok() && !baseline.Flush()) o = Outcome::Fail(KORVANTA_STATUS_IO_ERROR, "a temporary file could not be written");
  if (!o.ok()) return o;
  return CompressBuiltin(baseline.path().c_str(), target, value, valueMode, tiff ? kKindTiff : kKindBmp, options,
                         stats);
}

// Decompresses to a private temporary file in the stored format, reads that back through the
// built-in reader and writes its rows in the requested format. Called only when the two formats
// differ.
Outcome Convert(const char* source, const char* target, int32_t stored, int32_t format,
                const KorvantaOptions* options) {
  PrivateOutput decompressed;
  if (!decompressed.Create(stored == KORVANTA_FORMAT_BMP ? ".bmp" : ".tif")) return CannotOpen("a temporary folder");
  if (!KorvantaDecompressImageFileEx(source, decompressed.path().c_str(), options)) {
    return Outcome::Fail(KORVANTA_STATUS_DAMAGED, "decompression failed (damaged compressed file)");
  }
  FILE* in = decompressed.Open();
  if (!in) return CannotOpen("the decompressed image");
  Outcome o;
  std::unique_ptr<RowSource> rows = OpenBuiltin(in, stored, &o);
  AtomicOutputFile out;
  // The target is opened only once the decompressed image has proved readable.
  if (rows && !out.Open(target)) o = CannotOpen(target);
  if (rows && o.ok()) {
    // BMP output takes the default tail of 0 here: the header then gives exactly the bytes
    // written.
    o = format == KORVANTA_FORMAT_PNG ? WritePng(out.file(), *rows)
        : format == KORVANTA_FORMAT_TIFF ? WriteTiff(out.file(), *rows)
                                         : WriteBmp(out.file(), *rows);
  }
  rows.reset();
  std::fclose(in);
  // Commit is reached only after every row was written and flushed; after any failure the output
  // is left uncommitted.
  if (o.ok() && !out.Commit()) o = Outcome::Fail(KORVANTA_STATUS_IO_ERROR, "the output could not be written");
  return o;
}

// False means only that the file could not be opened, with errno still telling why. A file shorter
// than size is no error: got then holds the smaller count, and the caller must check it.
bool ReadHead(const char* path, uint8_t* head, size_t size, size_t* got) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  *got = std::fread(head, 1, size, f);
  std::fclose(f);
  return true;
}

}  // namespace

// Tells the format from the first bytes alone, never from the file name. Each test checks n first,
// so short or empty files fall through to kUnknown instead of matching bytes that were not read.
SourceFormat SniffFormat(const uint8_t* h, size_t n) {
  if (n >= 2 && h[0] == 'B' && h[1] == 'M') return SourceFormat::kBmp;
  // Both byte orders, each with version 42 or 43 (BigTIFF): 'I' 'I' 42 0 or 'M' 'M' 0 42.
  if (n >= 4 && ((h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 43) && h[3] == 0) ||
                 (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 43)))) {
    return SourceFormat::kTiff;
  }
  if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return SourceFormat::kPng;
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return SourceFormat::kJpeg;
  // P1 to P6 cover the plain and raw bitmap, grey and colour files; P7 is not taken.
  if (n >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6') return SourceFormat::kPnm;
  return SourceFormat::kUnknown;
}

}  // namespace import
}  // namespace korvanta

using namespace korvanta;
using namespace korvanta::import;

extern "C" int32_t KorvantaBuiltinAccepts(const char* path, int32_t kind) {
  return path && BuiltinReaderAccepts(path, kind) ? 1 : 0;
}

// Picks the path by the content of the source: BMP goes straight to the built-in compressor, TIFF
// does so if the built-in reader takes it, and everything else known is decoded by a library
// first. BMP has no second way, so one the built-in reader refuses fails.
extern "C" KorvantaStatus KorvantaImportCompressFile(const char* source, const char* target, float value,
                                                     uint8_t valueMode, const KorvantaImportOptions* importOptions,
                                                     const KorvantaOptions* options, KorvantaCompressStats* stats,
                                                     char* message, size_t messageSize) {
  if (!source || !target || !*source || !*target) {
    return Report(Outcome::Fail(KORVANTA_STATUS_INVALID_ARGUMENT, "no source or target"), message, messageSize);
  }
  // 8 bytes are enough for the longest signature SniffFormat compares, that of PNG.
  uint8_t head[8] = {};
  size_t n = 0;
  if (!ReadHead(source, head, sizeof head, &n)) return Report(CannotOpen(source), message, messageSize);
  ImportSettings settings;
  // Without import options an image with alpha is refused rather than stripped.
  settings.dropAlpha = importOptions && importOptions->dropAlpha;
  const SourceFormat format = SniffFormat(head, n);
  Outcome o;
  // Callers may be C code, which an exception must not reach; running out of memory becomes a
  // status instead.
  try {
    if (format == SourceFormat::kBmp) {
      o = CompressBuiltin(source, target, value, valueMode, kKindBmp, options, stats);
    } else if (format == SourceFormat::kTiff && BuiltinReaderAccepts(source, kKindTiff)) {
      o = CompressBuiltin(source, target, value, valueMode, kKindTiff, options, stats);
    } else if (format == SourceFormat::kUnknown) {
      o = Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED, "not a BMP, TIFF, PNG, JPEG or PNM file");
    } else {
      o = CompressDecoded(format, source, target, value, valueMode, settings, options, stats);
    }
  } catch (const std::bad_alloc&) {
    o = Outcome::Fail(KORVANTA_STATUS_OUT_OF_MEMORY, "out of memory");
  }
  return Report(o, message, messageSize);
}

// Returns -1 alike for a null path, an unreadable or too short file, a wrong magic and an unknown
// source format. GeoTIFF is reported as plain TIFF, so exporting one to TIFF needs no conversion.
extern "C" int32_t KorvantaStoredFormat(const char* path) {
  uint8_t head[kFileHeaderSize];
  size_t n = 0;
  if (!path || !ReadHead(path, head, sizeof head, &n) || n < sizeof head) return -1;
  const CompressedFileHeader h = ReadCompressedFileHeader(head);
  if (h.magic != kFileMagic) return -1;
  if (h.sourceFormat == kFormatBmp) return KORVANTA_FORMAT_BMP;
  if (h.sourceFormat == kFormatTiff || h.sourceFormat == kFormatGeoTiff) return KORVANTA_FORMAT_TIFF;
  return -1;
}

extern "C" KorvantaStatus KorvantaExportDecompressFile(const char* source, const char* target, int32_t format,
                                                       const KorvantaOptions* options, char* message,
                                                       size_t messageSize) {
  Outcome o;
  const int32_t stored = KorvantaStoredFormat(source);
  // The range test relies on the format constants being consecutive from BMP to PNG. It comes
  // before the check of the source, so a bad argument is reported even if the source is bad too.
  if (!target || !*target || format < KORVANTA_FORMAT_BMP || format > KORVANTA_FORMAT_PNG) {
    o = Outcome::Fail(KORVANTA_STATUS_INVALID_ARGUMENT, "no target or an unknown format");
  } else if (stored < 0) {
    o = Outcome::Fail(KORVANTA_STATUS_NOT_COMPRESSED, "not a compressed file");
  } else if (stored == format) {
    // The stored format was asked for, so the file is decompressed straight to the target. PNG
    // never gets here, because only BMP and TIFF are reported as stored.
    if (!KorvantaDecompressImageFileEx(source, target, options)) {
      o = Outcome::Fail(KORVANTA_STATUS_DAMAGED, "decompression failed (damaged, or the output could not be written)");
    }
  } else {
    try {
      o = Convert(source, target, stored, format, options);
    } catch (const std::bad_alloc&) {
      o = Outcome::Fail(KORVANTA_STATUS_OUT_OF_MEMORY, "out of memory");
    }
  }
  return Report(o, message, messageSize);
}

// Goes by the extension, ignoring case: "a/photo.TIFF" gives TIFF.
extern "C" int32_t KorvantaFormatFromName(const char* path) {
  if (!path) return -1;
  const char* dot = std::strrchr(path, '.');
  const char* slash = std::strrchr(path, '/');
  // A dot before the last slash belongs to a folder: "scans.png/page" has no extension.
  if (!dot || (slash && dot < slash)) return -1;
  if (strcasecmp(dot, ".png") == 0) return KORVANTA_FORMAT_PNG;
  if (strcasecmp(dot, ".tif") == 0 || strcasecmp(dot, ".tiff") == 0) return KORVANTA_FORMAT_TIFF;
  if (strcasecmp(dot, ".bmp") == 0) return KORVANTA_FORMAT_BMP;
  return -1;
}
