// korvanta: compress and decompress images from the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "codec/compressed_format.h"
#include "korvanta/korvanta.h"
#include "korvanta/memory_stream.h"
#include "korvanta/rate_control.h"

namespace korvanta_cli {

namespace {

const char kUsage[] =
    "Usage:\n"
    "  korvanta compress INPUT OUTPUT.cmp [--ratio R | --quality Q | TARGET] [--kind bmp|tiff]\n"
    "  korvanta decompress INPUT.cmp OUTPUT\n"
    "  korvanta info INPUT.cmp [--json]\n"
    "  korvanta thumbnail INPUT.cmp OUTPUT.bmp\n"
    "  korvanta extract INPUT.cmp OUTPUT --window X,Y,W,H [--level L]\n"
    "  korvanta mem-compress --width W --height H --bands 1|3 [--ratio R | --quality Q | TARGET] INPUT.raw OUTPUT\n"
    "  korvanta mem-decompress INPUT OUTPUT.raw\n"
    "\n"
    "Options:\n"
    "  --ratio R      compression ratio (default 1: lossless)\n"
    "  --quality Q    quality level 1..10 (10: lossless)\n"
    "  TARGET         rate control, bytes spent where they buy the most quality, one of:\n"
    "  --target-size BYTES  whole output at most BYTES long\n"
    "  --target-bpp X       whole output at most X bits per pixel\n"
    "  --target-psnr DB     PSNR of at least DB and at most 0.1 dB more\n"
    "  --kind K       source file kind, bmp or tiff (default: from the file's first bytes)\n"
    "  --threads N    worker threads (default: all cores; 1: no extra threads)\n"
    "  --quiet        print nothing but errors\n"
    "  --json         info as JSON\n"
    "  --window X,Y,W,H  extract: the window, in the level's pixels, from the top left\n"
    "  --level L      extract: 0 full resolution, 1..5 halved L times (default 0)\n"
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
  std::string window, level;
  long width = 0, height = 0, bands = 0;
  int targets = 0;  // rate-control targets given
  KorvantaRateOptions rate{};
};

}  // namespace

int Usage(const char* message) {
  std::fprintf(stderr, "korvanta: %s\n%s", message, kUsage);
  return kExitUsage;
}

int Fail(const std::string& file, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvanta: %s: %s\n", file.c_str(), reason.c_str());
  return kExitFailed;
}

namespace {

using namespace korvanta;

InspectArgs ToInspect(const Args& a) {
  InspectArgs i;
  i.files = a.files;
  i.json = a.json;
  i.quiet = a.quiet;
  i.window = a.window;
  i.level = a.level;
  return i;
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

// Rate control: prints the size and the exact PSNR reached; an unreachable target fails with 1.
int ReportRate(const Args& a, KorvantaStatus status, const KorvantaRateStats& stats, const std::string& in,
               const std::string& out, uint64_t inSize) {
  if (status != KORVANTA_STATUS_OK) {
    std::fputs("\n", stdout);
    return Fail(in, std::string("rate-controlled compression failed: ") + KorvantaStatusText(status));
  }
  if (a.quiet) return kExitOk;
  std::printf("%s: %llu bytes -> %s: %llu bytes\n", in.c_str(), static_cast<unsigned long long>(inSize),
              out.c_str(), static_cast<unsigned long long>(stats.compress.compressedBytes));
  if (std::isinf(stats.psnr))
    std::printf("rate control: PSNR infinite (exact), %u coding pass(es)\n", stats.codingPasses);
  else
    std::printf("rate control: PSNR %.6f dB (MSE %.6f), %u coding pass(es)\n", stats.psnr, stats.meanSquaredError,
                stats.codingPasses);
  return kExitOk;
}

KorvantaRateOptions MakeRateOptions(const Args& a, Progress* progress) {
  const KorvantaOptions o = MakeOptions(a, progress);
  KorvantaRateOptions r = a.rate;
  r.size = sizeof r;
  r.threads = o.threads;
  r.progress = o.progress;
  r.progressUser = o.progressUser;
  return r;
}

int Compress(const Args& a) {
  if (a.files.size() != 2) return Usage("compress needs INPUT and OUTPUT");
  const std::string& in = a.files[0];
  const std::string& out = a.files[1];
  int kind = a.kind;
  if (kind < 0) {
    kind = DetectKind(in);
    if (kind == -1) return Fail(in, std::strerror(errno));
    if (kind == -2) return Fail(in, "not a BMP or TIFF file (use --kind to force one)");
  }
  Progress progress{"compress"};
  if (a.targets != 0) {
    const KorvantaRateOptions r = MakeRateOptions(a, &progress);
    KorvantaRateStats rs{};
    rs.size = sizeof rs;
    const KorvantaStatus st = KorvantaCompressImageFileRate(in.c_str(), out.c_str(), kind, &r, &rs);
    return ReportRate(a, st, rs, in, out, uint64_t(FileSize(in)));
  }
  const KorvantaOptions o = MakeOptions(a, &progress);
  KorvantaCompressStats stats{};
  if (!KorvantaCompressImageFileEx(in.c_str(), out.c_str(), a.value, a.haveQuality ? 1 : 0, kind, &o, &stats)) {
    std::fputs("\n", stdout);
    return Fail(in, "compression failed (unreadable, unsupported or damaged image, or the output could not be written)");
  }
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
  Progress progress{"decompress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  if (!KorvantaDecompressImageFileEx(a.files[0].c_str(), a.files[1].c_str(), &o)) {
    std::fputs("\n", stdout);
    return Fail(a.files[0], "decompression failed (not a compressed file, damaged, or the output could not be written)");
  }
  if (!a.quiet) std::printf("%s -> %s: %ld bytes\n", a.files[0].c_str(), a.files[1].c_str(), FileSize(a.files[1]));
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
  if (a.targets != 0) {
    const KorvantaRateOptions r = MakeRateOptions(a, &progress);
    KorvantaRateStats rs{};
    rs.size = sizeof rs;
    const KorvantaStatus st =
        KorvantaCompressImageMemoryRate(raw.data(), int32_t(a.height), int32_t(a.width), a.bands == 3 ? 24 : 8,
                                        int32_t(a.bands), stream.data(), uint32_t(stream.size()), &length, &r, &rs);
    if (st == KORVANTA_STATUS_OK && !WriteWholeFile(a.files[1], stream.data(), length))
      return Fail(a.files[1], std::strerror(errno));
    return ReportRate(a, st, rs, a.files[0], a.files[1], raw.size());
  }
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

enum class StreamLoad { kOk, kReadError, kNotStream, kDamaged };

// Appends bytes from f until data holds n (false at the end of the input or on an error), so that
// what is held never exceeds what the input really has.
bool ReadUpTo(FILE* f, uint64_t n, std::vector<uint8_t>* data) {
  uint8_t buf[65536];
  while (data->size() < n) {
    const size_t want = size_t(std::min<uint64_t>(sizeof buf, n - data->size()));
    const size_t got = std::fread(buf, 1, want, f);
    data->insert(data->end(), buf, buf + got);
    if (got < want) return false;
  }
  return true;
}

// A memory stream, read no further than its checked header and directory claim.
StreamLoad LoadMemoryStream(const std::string& path, std::vector<uint8_t>* stream) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return StreamLoad::kReadError;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
  uint64_t length = UINT32_MAX;  // the most a stream can be, when the input's size is not known
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    if (uint64_t(st.st_size) > UINT32_MAX) return StreamLoad::kNotStream;
    length = uint64_t(st.st_size);
  }
  auto shortRead = [&](StreamLoad atEnd) { return std::ferror(f) ? StreamLoad::kReadError : atEnd; };
  stream->clear();
  if (!ReadUpTo(f, kMemoryHeaderSize, stream)) return shortRead(StreamLoad::kNotStream);
  const MemoryStreamHeader h = ReadMemoryStreamHeader(stream->data());
  const uint64_t bytes = uint64_t(h.height) * h.width * (h.colour ? 3 : 1);
  if (h.marker != kStreamMarker || bytes == 0 || bytes > (uint64_t(1) << 31)) return StreamLoad::kNotStream;
  KorvantaStreamLayout layout;
  if (KorvantaCheckMemoryStream(stream->data(), stream->size(), length, &layout) != KORVANTA_STATUS_OK)
    return StreamLoad::kDamaged;
  if (!ReadUpTo(f, layout.prefixBytes, stream)) return shortRead(StreamLoad::kDamaged);
  if (KorvantaCheckMemoryStream(stream->data(), stream->size(), length, &layout) != KORVANTA_STATUS_OK)
    return StreamLoad::kDamaged;
  if (!ReadUpTo(f, layout.streamBytes, stream)) return shortRead(StreamLoad::kDamaged);
  return StreamLoad::kOk;
}

int MemDecompress(const Args& a) {
  if (a.files.size() != 2) return Usage("mem-decompress needs INPUT and OUTPUT.raw");
  std::vector<uint8_t> stream;
  switch (LoadMemoryStream(a.files[0], &stream)) {
    case StreamLoad::kOk: break;
    case StreamLoad::kReadError: return Fail(a.files[0], std::strerror(errno));
    case StreamLoad::kNotStream: return Fail(a.files[0], "not a memory stream");
    case StreamLoad::kDamaged: return Fail(a.files[0], "decompression failed (damaged stream)");
  }
  // The raster is sized only for a stream known to be consistent.
  const MemoryStreamHeader h = ReadMemoryStreamHeader(stream.data());
  const uint64_t bytes = uint64_t(h.height) * h.width * (h.colour ? 3 : 1);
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

}  // namespace korvanta_cli

int main(int argc, char** argv) {
  using namespace korvanta_cli;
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
    } else if (arg == "--target-size" || arg == "--target-bpp" || arg == "--target-psnr") {
      // Rate-control targets: finite and above zero.
      const char* v = next(arg.c_str());
      char* end = nullptr;
      errno = 0;
      const double t = v ? std::strtod(v, &end) : 0.0;
      if (!v || !*v || *end || errno || !std::isfinite(t) || !(t > 0)) return Usage(("bad value for " + arg).c_str());
      if (arg == "--target-size") {
        if (t != std::floor(t) || t >= 1.8e19) return Usage("bad value for --target-size");
        a.rate.targetBytes = uint64_t(t);
      } else {
        (arg == "--target-bpp" ? a.rate.targetBitsPerPixel : a.rate.targetPsnr) = t;
      }
      ++a.targets;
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
    } else if (arg == "--window" || arg == "--level") {
      const char* v = next(arg.c_str());
      if (!v) return Usage(("bad value for " + arg).c_str());
      (arg == "--window" ? a.window : a.level) = v;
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
  if (a.targets > 1 || (a.targets != 0 && (a.haveRatio || a.haveQuality)))
    return Usage("give one of --ratio, --quality, --target-size, --target-bpp, --target-psnr");
  if (a.command == "compress") return Compress(a);
  if (a.command == "decompress") return Decompress(a);
  if (a.command == "info") return InfoCommand(ToInspect(a));
  if (a.command == "thumbnail") return ThumbnailCommand(ToInspect(a));
  if (a.command == "extract") return ExtractCommand(ToInspect(a));
  if (a.command == "mem-compress") return MemCompress(a);
  if (a.command == "mem-decompress") return MemDecompress(a);
  if (a.command.empty()) return Usage("no command given");
  return Usage(("unknown command " + a.command).c_str());
}
