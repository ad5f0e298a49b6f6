// korvanta: compress and decompress images from the command line.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/atomic_file.h"
#include "codec/compressed_format.h"
#include "imagefile/byte_order.h"
#include "korvanta/korvanta.h"

namespace {

using namespace korvanta;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage:\n"
    "  korvanta compress INPUT OUTPUT.cmp [--ratio R | --quality Q] [--kind bmp|tiff]\n"
    "  korvanta decompress INPUT.cmp OUTPUT\n"
    "  korvanta info INPUT.cmp [--json]\n"
    "  korvanta thumbnail INPUT.cmp OUTPUT.bmp\n"
    "  korvanta mem-compress --width W --height H --bands 1|3 [--ratio R | --quality Q] INPUT.raw OUTPUT\n"
    "  korvanta mem-decompress INPUT OUTPUT.raw\n"
    "\n"
    "Options:\n"
    "  --ratio R      compression ratio, a number of at least 1 (default 1: lossless)\n"
    "  --quality Q    quality level, a whole number from 1 to 10 (10: lossless)\n"
    "  --kind K       source file kind, bmp or tiff (default: from the file's first bytes)\n"
    "  --threads N    worker threads, 0 to 1024 (default 0: all cores; 1: no extra threads)\n"
    "  --force        replace the input file itself when it is also the output\n"
    "  --quiet        print nothing but errors\n"
    "  --json         info as JSON\n"
    "  --             ends the options: later arguments are file names even when they start with '-'\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 done, 1 failed (input or output at fault), 2 usage error.\n";

struct Args {
  std::string command;
  std::vector<std::string> files;
  bool haveRatio = false, haveQuality = false;
  float value = 1.0f;
  int kind = -1;
  uint32_t threads = 0;
  bool quiet = false;
  bool json = false;
  bool force = false;
  long width = 0, height = 0, bands = 0;
};

// The options each subcommand takes, besides --quiet, --help and --version.
struct CommandOptions {
  const char* command;
  std::vector<std::string> options;
};

const CommandOptions kCommandOptions[] = {
    {"compress", {"--ratio", "--quality", "--kind", "--threads", "--force"}},
    {"decompress", {"--threads", "--force"}},
    {"info", {"--json"}},
    {"thumbnail", {"--force"}},
    {"mem-compress", {"--width", "--height", "--bands", "--ratio", "--quality", "--threads", "--force"}},
    {"mem-decompress", {"--threads", "--force"}},
};

const char* const kValueOptions[] = {"--ratio", "--quality", "--kind", "--threads", "--width", "--height", "--bands"};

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

// A compression ratio: finite and at least 1, also once narrowed to the codec's float.
bool ParseRatio(const char* s, float* out) {
  float f;
  if (!ParseFloat(s, &f) || !std::isfinite(f) || !(f >= 1.0f)) return false;
  *out = f;
  return true;
}

// A quality level: a whole number from 1 to 10 (the codec would truncate a fraction).
bool ParseQuality(const char* s, float* out) {
  long n;
  if (!ParseLong(s, &n) || n < 1 || n > 10) return false;
  *out = float(n);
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

// Writes a whole output; on failure names the output and the system's reason.
int WriteOutput(const std::string& path, const uint8_t* data, size_t size) {
  int error = 0;
  if (WriteFileAtomically(path.c_str(), data, size, &error)) return kExitOk;
  return Fail(path, std::string("cannot be written: ") + std::strerror(error ? error : EIO));
}

// Refuses an output that is the input itself, unless --force.
bool SameFile(const std::string& in, const std::string& out) {
  struct stat a, b;
  return stat(in.c_str(), &a) == 0 && stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int RefuseSameFile(const Args& a) {
  if (a.force || a.files.size() != 2 || !SameFile(a.files[0], a.files[1])) return kExitOk;
  return Fail(a.files[1], "is the input file itself (give --force to replace it)");
}

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started after it, and
// waits for them on a thread of its own. When one comes, this process's temporaries for output are
// removed and the process ends by that signal.
void GuardOutput(const std::string& output) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set, output]() {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    AtomicOutputFile::RemoveTemporaries(output.c_str());
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  }).detach();
}

// Reports a failed file form: the output's reason when the output was at fault, else the input's.
int FailFileForm(const Args& a, int targetError, const char* inputReason) {
  std::fputs("\n", stdout);
  if (targetError) return Fail(a.files[1], std::string("cannot be written: ") + std::strerror(targetError));
  return Fail(a.files[0], inputReason);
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

// The size of a regular file; -1 for anything else (a FIFO is never opened to find out).
long FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return long(st.st_size);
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
  int32_t targetError = 0;
  KorvantaOptions o = MakeOptions(a, &progress);
  o.targetError = &targetError;
  KorvantaCompressStats stats{};
  if (!KorvantaCompressImageFileEx(in.c_str(), out.c_str(), a.value, a.haveQuality ? 1 : 0, kind, &o, &stats))
    return FailFileForm(a, targetError, "compression failed (unreadable, unsupported or damaged image)");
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
  int32_t targetError = 0;
  KorvantaOptions o = MakeOptions(a, &progress);
  o.targetError = &targetError;
  if (!KorvantaDecompressImageFileEx(a.files[0].c_str(), a.files[1].c_str(), &o))
    return FailFileForm(a, targetError, "decompression failed (not a compressed file, or damaged)");
  const long outSize = FileSize(a.files[1]);
  if (!a.quiet && outSize >= 0) std::printf("%s -> %s: %ld bytes\n", a.files[0].c_str(), a.files[1].c_str(), outSize);
  if (!a.quiet && outSize < 0) std::printf("%s -> %s\n", a.files[0].c_str(), a.files[1].c_str());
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
  if (WriteOutput(a.files[1], bmp.data(), bmp.size()) != kExitOk) return kExitFailed;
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
  if (WriteOutput(a.files[1], stream.data(), length) != kExitOk) return kExitFailed;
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
  if (WriteOutput(a.files[1], raw.data(), raw.size()) != kExitOk) return kExitFailed;
  if (!a.quiet)
    std::printf("%s -> %s: %u x %u, %u band(s)\n", a.files[0].c_str(), a.files[1].c_str(), h.width, h.height,
                h.colour ? 3 : 1);
  return kExitOk;
}

bool TakesValue(const std::string& option) {
  for (const char* o : kValueOptions)
    if (option == o) return true;
  return false;
}

// Checks an option's value and stores it in a.
int ApplyOption(const std::string& name, const char* v, Args* a) {
  long n = 0;
  if (name == "--ratio") {
    if (!ParseRatio(v, &a->value)) return Usage("--ratio needs a finite number of at least 1");
    a->haveRatio = true;
  } else if (name == "--quality") {
    if (!ParseQuality(v, &a->value)) return Usage("--quality needs a whole number from 1 to 10");
    a->haveQuality = true;
  } else if (name == "--kind") {
    if (std::strcmp(v, "bmp") == 0) a->kind = KORVANTA_KIND_BMP;
    else if (std::strcmp(v, "tiff") == 0) a->kind = KORVANTA_KIND_TIFF;
    else return Usage("--kind needs bmp or tiff");
  } else if (name == "--threads") {
    if (!ParseLong(v, &n) || n < 0 || n > 1024) return Usage("--threads needs a whole number from 0 to 1024");
    a->threads = uint32_t(n);
  } else if (name == "--width" || name == "--height" || name == "--bands") {
    if (!ParseLong(v, &n)) return Usage(("bad value for " + name).c_str());
    (name == "--width" ? a->width : name == "--height" ? a->height : a->bands) = n;
  } else if (name == "--quiet" || name == "-q") {
    a->quiet = true;
  } else if (name == "--json") {
    a->json = true;
  } else if (name == "--force") {
    a->force = true;
  }
  return kExitOk;
}

bool CommandTakes(const std::string& command, const std::string& option) {
  if (option == "--quiet" || option == "-q") return true;
  for (const CommandOptions& c : kCommandOptions)
    if (command == c.command)
      for (const std::string& o : c.options)
        if (option == o) return true;
  return false;
}

bool KnownCommand(const std::string& command) {
  for (const CommandOptions& c : kCommandOptions)
    if (command == c.command) return true;
  return false;
}

// Parses the command line into a; returns an exit status when the run ends here, -1 to go on.
int ParseArgs(int argc, char** argv, Args* a) {
  std::vector<std::pair<std::string, const char*>> options;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (endOfOptions || arg == "-" || arg.empty() || arg[0] != '-') {
      if (a->command.empty())
        a->command = arg;
      else
        a->files.push_back(arg);
    } else if (arg == "--") {
      endOfOptions = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--version") {
      std::printf("korvanta %s\n", KorvantaVersion());
      return kExitOk;
    } else if (TakesValue(arg)) {
      if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
      options.emplace_back(arg, argv[++i]);
    } else if (arg == "--quiet" || arg == "-q" || arg == "--json" || arg == "--force") {
      options.emplace_back(arg, nullptr);
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (a->command.empty()) return Usage("no command given");
  if (!KnownCommand(a->command)) return Usage(("unknown command " + a->command).c_str());
  for (const auto& o : options) {
    if (!CommandTakes(a->command, o.first)) return Usage((a->command + " does not take " + o.first).c_str());
    const int status = ApplyOption(o.first, o.second, a);
    if (status != kExitOk) return status;
  }
  if (a->haveRatio && a->haveQuality) return Usage("give --ratio or --quality, not both");
  return -1;
}

int Run(const Args& a) {
  if (a.command == "info") return Info(a);
  const int refused = RefuseSameFile(a);
  if (refused != kExitOk) return refused;
  if (a.files.size() == 2) GuardOutput(a.files[1]);
  if (a.command == "compress") return Compress(a);
  if (a.command == "decompress") return Decompress(a);
  if (a.command == "thumbnail") return Thumbnail(a);
  if (a.command == "mem-compress") return MemCompress(a);
  return MemDecompress(a);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  const int status = ParseArgs(argc, argv, &a);
  return status >= 0 ? status : Run(a);
}
