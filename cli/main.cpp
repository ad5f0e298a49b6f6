// korvanta: compress and decompress images from the command line.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/compressed_format.h"
#include "imagefile/byte_order.h"
#include "korvanta/korvanta.h"
#ifdef KORVANTA_WITH_IMPORT
#include "korvanta/import.h"
#endif

namespace {

using namespace korvanta;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage:\n"
    "  korvanta compress INPUT OUTPUT.cmp [--ratio R | --quality Q] [--kind bmp|tiff] [--drop-alpha]\n"
    "  korvanta decompress INPUT.cmp OUTPUT [--format png|tiff|bmp]\n"
    "  korvanta info INPUT.cmp [--json]\n"
    "  korvanta thumbnail INPUT.cmp OUTPUT.bmp\n"
    "  korvanta mem-compress --width W --height H --bands 1|3 [--ratio R | --quality Q] INPUT.raw OUTPUT\n"
    "  korvanta mem-decompress INPUT OUTPUT.raw\n"
    "\n"
    "Options:\n"
    "  --ratio R      compression ratio (default 1: lossless)\n"
    "  --quality Q    quality level 1..10 (10: lossless)\n"
    "  --kind K       source file kind, bmp or tiff (default: from the file's first bytes; other TIFFs,\n"
    "                 PNG, JPEG and PNM files are decoded first)\n"
    "  --drop-alpha   drop an alpha channel instead of refusing the image\n"
    "  --format F     decompress to png, tiff or bmp (default: from OUTPUT's extension, else as stored)\n"
    "  --threads N    worker threads (default: all cores; 1: no extra threads)\n"
    "  --quiet        print nothing but errors\n"
    "  --json         info as JSON\n"
    "  --help, --version\n";

struct Args {
  std::string command;
  std::vector<std::string> files;
  bool haveRatio = false, haveQuality = false;
  float value = 1.0f;
  int kind = -1;
  uint32_t threads = 0;
  bool quiet = false;
  bool json = false;
  long width = 0, height = 0, bands = 0;
  bool dropAlpha = false;
  int format = -1;
};

int Usage(const char* message) {
  std::fprintf(stderr, "korvanta: %s\n%s", message, kUsage);
  return kExitUsage;
}

int Fail(const std::string& file, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvanta: %s: %s\n", file.c_str(), reason.c_str());
  return kExitFailed;
}

bool ParseFloat(const char* s, float* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  if (!*s || *end || errno || !std::isfinite(v)) return false;
  *out = float(v);
  return true;
}

bool ParseLong(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || errno) return false;
  *out = v;
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  data->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  const std::string temp = path + ".kvtmp-cli";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(temp.c_str());
  return ok;
}

struct Progress {
  const char* label;
  bool shown = false;
};

void ShowProgress(void* user, uint32_t done, uint32_t total) {
  Progress* p = static_cast<Progress*>(user);
  std::fprintf(stderr, "\r%s: tile row %u of %u", p->label, done, total);
  if (done == total) std::fputc('\n', stderr);
  p->shown = true;
}

KorvantaOptions MakeOptions(const Args& a, Progress* progress) {
  KorvantaOptions o{};
  o.threads = a.threads;
  if (!a.quiet && isatty(STDERR_FILENO)) {
    o.progress = ShowProgress;
    o.progressUser = progress;
  }
  return o;
}

int DetectKind(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  uint8_t b[4] = {0, 0, 0, 0};
  const size_t n = std::fread(b, 1, 4, f);
  std::fclose(f);
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return KORVANTA_KIND_BMP;
  if (n >= 2 && ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) return KORVANTA_KIND_TIFF;
  return -2;
}

void ReportExactness(const Args& a, const KorvantaCompressStats& s) {
  const bool lossless = a.haveQuality ? a.value == 10.0f : a.value == 1.0f;
  if (a.quiet || !lossless) return;
  if (s.inexactBlocks == 0) {
    std::printf("lossless: all %u tile blocks are exact\n", s.blockCount);
  } else {
    std::printf("lossless setting, but %u of %u tile blocks are not exact (%u reached the byte budget, %u have a band "
                "with more than ten bit-planes)\n",
                s.inexactBlocks, s.blockCount, s.budgetBlocks, s.planeBlocks);
  }
}

long FileSize(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

int ReportCompressed(const Args& a, const KorvantaCompressStats& stats);

#ifdef KORVANTA_WITH_IMPORT
// Files the built-in readers refuse: decoded by the import module and stored as TIFF or BMP.
int CompressImported(const Args& a) {
  Progress progress{"compress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  KorvantaCompressStats stats{};
  KorvantaImportOptions io{};
  io.dropAlpha = a.dropAlpha ? 1 : 0;
  char message[512];
  if (KorvantaImportCompressFile(a.files[0].c_str(), a.files[1].c_str(), a.value, a.haveQuality ? 1 : 0, &io, &o,
                                 &stats, message, sizeof message) != KORVANTA_STATUS_OK)
    return Fail(a.files[0], message);
  return ReportCompressed(a, stats);
}

// Decompression to a format other than the stored one.
int DecompressConverted(const Args& a, int32_t format) {
  Progress progress{"decompress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  char message[512];
  if (KorvantaExportDecompressFile(a.files[0].c_str(), a.files[1].c_str(), format, &o, message, sizeof message) !=
      KORVANTA_STATUS_OK)
    return Fail(a.files[0], message);
  if (!a.quiet) std::printf("%s -> %s: %ld bytes\n", a.files[0].c_str(), a.files[1].c_str(), FileSize(a.files[1]));
  return kExitOk;
}
#endif

int Compress(const Args& a) {
  if (a.files.size() != 2) return Usage("compress needs INPUT and OUTPUT");
  const std::string& in = a.files[0];
  const std::string& out = a.files[1];
  int kind = a.kind;
  if (kind < 0) {
    kind = DetectKind(in);
    if (kind == -1) return Fail(in, std::strerror(errno));
#ifdef KORVANTA_WITH_IMPORT
    if (kind != KORVANTA_KIND_BMP && !KorvantaBuiltinAccepts(in.c_str(), kind)) return CompressImported(a);
#endif
    if (kind == -2) return Fail(in, "not a BMP or TIFF file (use --kind to force one)");
  }
  Progress progress{"compress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  KorvantaCompressStats stats{};
  if (!KorvantaCompressImageFileEx(in.c_str(), out.c_str(), a.value, a.haveQuality ? 1 : 0, kind, &o, &stats)) {
    std::fputs("\n", stdout);
    return Fail(in, "compression failed (unreadable, unsupported or damaged image, or the output could not be written)");
  }
  return ReportCompressed(a, stats);
}

int ReportCompressed(const Args& a, const KorvantaCompressStats& stats) {
  const std::string& in = a.files[0];
  const std::string& out = a.files[1];
  if (!a.quiet) {
    const long inSize = FileSize(in);
    std::printf("%s: %ld bytes -> %s: %llu bytes\n", in.c_str(), inSize, out.c_str(),
                static_cast<unsigned long long>(stats.compressedBytes));
  }
  ReportExactness(a, stats);
  return kExitOk;
}

int Decompress(const Args& a) {
  if (a.files.size() != 2) return Usage("decompress needs INPUT.cmp and OUTPUT");
#ifdef KORVANTA_WITH_IMPORT
  const int32_t format = a.format >= 0 ? a.format : KorvantaFormatFromName(a.files[1].c_str());
  const int32_t stored = KorvantaStoredFormat(a.files[0].c_str());
  if (format >= 0 && stored >= 0 && format != stored) return DecompressConverted(a, format);
#else
  if (a.format >= 0) return Usage("this build has no format conversion");
#endif
  Progress progress{"decompress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  if (!KorvantaDecompressImageFileEx(a.files[0].c_str(), a.files[1].c_str(), &o)) {
    std::fputs("\n", stdout);
    return Fail(a.files[0], "decompression failed (not a compressed file, damaged, or the output could not be written)");
  }
  if (!a.quiet) std::printf("%s -> %s: %ld bytes\n", a.files[0].c_str(), a.files[1].c_str(), FileSize(a.files[1]));
  return kExitOk;
}

const char* FormatName(uint16_t code) {
  switch (code) {
    case 0x4D42: return "BMP";
    case 42: return "TIFF";
    case 129: return "GeoTIFF";
    default: return "unknown";
  }
}

// Reads and checks the header and directory of a compressed file.
bool LoadCompressed(const std::string& path, std::vector<uint8_t>* data, CompressedFileHeader* h, std::string* why) {
  if (!ReadWholeFile(path, data)) {
    *why = std::strerror(errno);
    return false;
  }
  if (data->size() < kFileHeaderSize) {
    *why = "too short for a compressed file";
    return false;
  }
  *h = ReadCompressedFileHeader(data->data());
  if (h->magic != kFileMagic) {
    *why = "not a compressed file";
    return false;
  }
  uint64_t dirBytes = 0;
  if (!DirectoryBytes(h->tileCount, data->size() - kFileHeaderSize, &dirBytes)) {
    *why = "tile directory runs past the end of the file";
    return false;
  }
  return true;
}

int Info(const Args& a) {
  if (a.files.size() != 1) return Usage("info needs INPUT.cmp");
  std::vector<uint8_t> data;
  CompressedFileHeader h;
  std::string why;
  if (!LoadCompressed(a.files[0], &data, &h, &why)) return Fail(a.files[0], why);
  uint64_t total = 0;
  uint32_t minLen = UINT32_MAX, maxLen = 0;
  for (uint32_t i = 0; i < h.tileCount; ++i) {
    const TileInfo t = ReadTileInfo(data.data() + kFileHeaderSize + size_t(kTileInfoSize) * i);
    total += t.codedLength;
    if (t.codedLength < minLen) minLen = t.codedLength;
    if (t.codedLength > maxLen) maxLen = t.codedLength;
  }
  if (h.tileCount == 0) minLen = 0;
  const char* mode = h.valueMode ? "quality" : "ratio";
  if (a.json) {
    std::printf(
        "{\"file\":\"%s\",\"size\":%zu,\"source_format\":\"%s\",\"width\":%u,\"height\":%u,\"bands\":%u,"
        "\"bits_per_pixel\":%u,\"value_mode\":\"%s\",\"value\":%.9g,\"tile_width\":%u,\"tile_height\":%u,"
        "\"extra_columns\":%u,\"extra_rows\":%u,\"tile_count\":%u,\"coded_bytes\":%llu,\"min_block\":%u,"
        "\"max_block\":%u,\"header_block_size\":%u,\"thumbnail\":%s,\"thumb_width\":%u,\"thumb_height\":%u}\n",
        a.files[0].c_str(), data.size(), FormatName(h.sourceFormat), h.width, h.height, h.bands, h.bitsPerPixel, mode,
        double(h.value), h.tileWidth, h.tileHeight, h.extraColumns, h.extraRows, h.tileCount,
        static_cast<unsigned long long>(total), minLen, maxLen, h.blockSize, h.hasThumbnail ? "true" : "false",
        h.thumbWidth, h.thumbHeight);
  } else {
    std::printf("file:          %s (%zu bytes)\n", a.files[0].c_str(), data.size());
    std::printf("source format: %s\n", FormatName(h.sourceFormat));
    std::printf("image:         %u x %u, %u band(s), %u bits per pixel\n", h.width, h.height, h.bands,
                h.bitsPerPixel);
    std::printf("setting:       %s %g\n", mode, double(h.value));
    std::printf("tiling:        %u x %u tiles (+%u columns, +%u rows in the last), %u coded blocks\n", h.tileWidth,
                h.tileHeight, h.extraColumns, h.extraRows, h.tileCount);
    std::printf("coded blocks:  %llu bytes in all, %u to %u bytes each\n", static_cast<unsigned long long>(total),
                minLen, maxLen);
    std::printf("header block:  %u bytes\n", h.blockSize);
    std::printf("thumbnail:     %s (%u x %u)\n", h.hasThumbnail ? "present" : "none", h.thumbWidth, h.thumbHeight);
  }
  return kExitOk;
}

int Thumbnail(const Args& a) {
  if (a.files.size() != 2) return Usage("thumbnail needs INPUT.cmp and OUTPUT.bmp");
  std::vector<uint8_t> data;
  CompressedFileHeader h;
  std::string why;
  if (!LoadCompressed(a.files[0], &data, &h, &why)) return Fail(a.files[0], why);
  if (!h.hasThumbnail) return Fail(a.files[0], "has no thumbnail");
  const uint32_t bands = h.bitsPerPixel == 24 ? 3 : 1;
  const uint64_t rowBytes = uint64_t(h.thumbWidth) * bands;
  const uint64_t start = uint64_t(h.blockOffset) + h.blockSize;
  if (h.thumbWidth == 0 || h.thumbHeight == 0 || start + rowBytes * h.thumbHeight > data.size())
    return Fail(a.files[0], "thumbnail runs past the end of the file");
  const uint32_t stride = uint32_t((rowBytes + 3) & ~uint64_t(3));
  const uint32_t palette = bands == 1 ? 256 : 0;
  const uint32_t offset = 54 + 4 * palette;
  std::vector<uint8_t> bmp(offset + size_t(stride) * h.thumbHeight, 0);
  PutLE16(bmp.data(), 0x4D42);
  PutLE32(bmp.data() + 2, uint32_t(bmp.size()));
  PutLE32(bmp.data() + 10, offset);
  PutLE32(bmp.data() + 14, 40);
  PutLE32(bmp.data() + 18, h.thumbWidth);
  PutLE32(bmp.data() + 22, h.thumbHeight);
  PutLE16(bmp.data() + 26, 1);
  PutLE16(bmp.data() + 28, uint16_t(bands * 8));
  PutLE32(bmp.data() + 34, stride * h.thumbHeight);
  for (uint32_t i = 0; i < palette; ++i) {
    uint8_t* e = bmp.data() + 54 + 4 * i;
    e[0] = e[1] = e[2] = uint8_t(i);
  }
  // Stored rows start with the bottom row, as BMP rows do.
  for (uint32_t y = 0; y < h.thumbHeight; ++y)
    std::memcpy(bmp.data() + offset + size_t(y) * stride, data.data() + start + rowBytes * y, size_t(rowBytes));
  if (!WriteWholeFile(a.files[1], bmp.data(), bmp.size())) return Fail(a.files[1], std::strerror(errno));
  if (!a.quiet) std::printf("%s: %u x %u thumbnail\n", a.files[1].c_str(), h.thumbWidth, h.thumbHeight);
  return kExitOk;
}

int MemCompress(const Args& a) {
  if (a.files.size() != 2) return Usage("mem-compress needs INPUT.raw and OUTPUT");
  if (a.width <= 0 || a.height <= 0 || a.width > INT32_MAX || a.height > INT32_MAX)
    return Usage("mem-compress needs --width and --height above 0");
  if (a.bands != 1 && a.bands != 3) return Usage("mem-compress needs --bands 1 or 3");
  std::vector<uint8_t> raw;
  if (!ReadWholeFile(a.files[0], &raw)) return Fail(a.files[0], std::strerror(errno));
  const uint64_t expected = uint64_t(a.width) * uint64_t(a.height) * uint64_t(a.bands);
  if (raw.size() != expected)
    return Fail(a.files[0], "holds " + std::to_string(raw.size()) + " bytes, the image needs " +
                                std::to_string(expected));
  const uint64_t bound = KorvantaMemoryStreamBound(int32_t(a.height), int32_t(a.width), int32_t(a.bands));
  if (bound == 0 || bound > UINT32_MAX) return Fail(a.files[0], "image too large for the memory form");
  std::vector<uint8_t> stream(static_cast<size_t>(bound));
  uint32_t length = 0;
  Progress progress{"mem-compress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  KorvantaCompressStats stats{};
  if (!KorvantaCompressImageMemoryEx(raw.data(), int32_t(a.height), int32_t(a.width), a.bands == 3 ? 24 : 8,
                                     int32_t(a.bands), stream.data(), uint32_t(stream.size()), &length, a.value,
                                     a.haveQuality ? 1 : 0, &o, &stats))
    return Fail(a.files[0], "compression failed");
  if (!WriteWholeFile(a.files[1], stream.data(), length)) return Fail(a.files[1], std::strerror(errno));
  if (!a.quiet) std::printf("%s: %zu bytes -> %s: %u bytes\n", a.files[0].c_str(), raw.size(), a.files[1].c_str(), length);
  ReportExactness(a, stats);
  return kExitOk;
}

int MemDecompress(const Args& a) {
  if (a.files.size() != 2) return Usage("mem-decompress needs INPUT and OUTPUT.raw");
  std::vector<uint8_t> stream;
  if (!ReadWholeFile(a.files[0], &stream)) return Fail(a.files[0], std::strerror(errno));
  if (stream.size() < kMemoryHeaderSize || stream.size() > UINT32_MAX) return Fail(a.files[0], "not a memory stream");
  const MemoryStreamHeader h = ReadMemoryStreamHeader(stream.data());
  const uint64_t bytes = uint64_t(h.height) * h.width * (h.colour ? 3 : 1);
  if (h.marker != kStreamMarker || bytes == 0 || bytes > (uint64_t(1) << 31))
    return Fail(a.files[0], "not a memory stream");
  std::vector<uint8_t> raw(static_cast<size_t>(bytes));
  Progress progress{"mem-decompress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  if (!KorvantaDecompressImageMemoryEx(stream.data(), uint32_t(stream.size()), raw.data(), uint32_t(raw.size()), &o))
    return Fail(a.files[0], "decompression failed (damaged stream)");
  if (!WriteWholeFile(a.files[1], raw.data(), raw.size())) return Fail(a.files[1], std::strerror(errno));
  if (!a.quiet)
    std::printf("%s -> %s: %u x %u, %u band(s)\n", a.files[0].c_str(), a.files[1].c_str(), h.width, h.height,
                h.colour ? 3 : 1);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--version") {
      std::printf("korvanta %s\n", KorvantaVersion());
      return kExitOk;
    } else if (arg == "--ratio" || arg == "--quality") {
      const char* v = next(arg.c_str());
      float f;
      if (!v || !ParseFloat(v, &f)) return Usage(("bad value for " + arg).c_str());
      (arg == "--ratio" ? a.haveRatio : a.haveQuality) = true;
      a.value = f;
    } else if (arg == "--kind") {
      const char* v = next("--kind");
      if (!v) return Usage("--kind needs bmp or tiff");
      if (std::strcmp(v, "bmp") == 0) a.kind = KORVANTA_KIND_BMP;
      else if (std::strcmp(v, "tiff") == 0) a.kind = KORVANTA_KIND_TIFF;
      else return Usage("--kind needs bmp or tiff");
    } else if (arg == "--threads") {
      long n;
      const char* v = next("--threads");
      if (!v || !ParseLong(v, &n) || n < 0 || n > 1024) return Usage("bad value for --threads");
      a.threads = uint32_t(n);
    } else if (arg == "--width" || arg == "--height" || arg == "--bands") {
      long n;
      const char* v = next(arg.c_str());
      if (!v || !ParseLong(v, &n)) return Usage(("bad value for " + arg).c_str());
      (arg == "--width" ? a.width : arg == "--height" ? a.height : a.bands) = n;
    } else if (arg == "--drop-alpha") {
      a.dropAlpha = true;
    } else if (arg == "--format") {
      const char* v = next("--format");
      if (!v) return Usage("--format needs png, tiff or bmp");
      if (std::strcmp(v, "bmp") == 0) a.format = 0;
      else if (std::strcmp(v, "tiff") == 0) a.format = 1;
      else if (std::strcmp(v, "png") == 0) a.format = 2;
      else return Usage("--format needs png, tiff or bmp");
    } else if (arg == "--quiet" || arg == "-q") {
      a.quiet = true;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return Usage(("unknown option " + arg).c_str());
    } else if (a.command.empty()) {
      a.command = arg;
    } else {
      a.files.push_back(arg);
    }
  }
  if (a.haveRatio && a.haveQuality) return Usage("give --ratio or --quality, not both");
  if (a.command == "compress") return Compress(a);
  if (a.command == "decompress") return Decompress(a);
  if (a.command == "info") return Info(a);
  if (a.command == "thumbnail") return Thumbnail(a);
  if (a.command == "mem-compress") return MemCompress(a);
  if (a.command == "mem-decompress") return MemDecompress(a);
  if (a.command.empty()) return Usage("no command given");
  return Usage(("unknown command " + a.command).c_str());
}
