// korvanta: compress and decompress images from the command line.
#include <pthread.h>
#include <signal.h>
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
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "codec/atomic_file.h"
#include "codec/compressed_format.h"
#include "korvanta/korvanta.h"
#include "korvanta/memory_stream.h"
#include "korvanta/rate_control.h"
#ifdef KORVANTA_WITH_IMPORT
#include "korvanta/import.h"
#endif

namespace korvanta_cli {

namespace {

// Turns a command line into a codec call, and the outcome into printed lines and an exit status.
// ParseArgs gathers the options, applies them to Args once the command is known, and returns -1 to
// go on. Run then refuses an output that is the input, starts the signal thread and picks the
// command. Compress and Decompress let the library work from file to file, whereas the mem-
// commands hold raster and stream in memory and write the result through WriteOutput. Status
// values are passed up by return, and the function that finds a failure is the one that prints it.
const char kUsage[] =
    "Usage:\n"
    "  korvanta compress INPUT OUTPUT.cmp [--ratio R | --quality Q | TARGET] [--kind bmp|tiff] [--drop-alpha]\n"
    "  korvanta decompress INPUT.cmp OUTPUT [--format png|tiff|bmp]\n"
    "  korvanta info INPUT.cmp [--json]\n"
    "  korvanta thumbnail INPUT.cmp OUTPUT.bmp\n"
    "  korvanta extract INPUT.cmp OUTPUT --window X,Y,W,H [--level L]\n"
    "  korvanta mem-compress --width W --height H --bands 1|3 [--ratio R | --quality Q | TARGET] INPUT.raw OUTPUT\n"
    "  korvanta mem-decompress INPUT OUTPUT.raw\n"
    "\n"
    "Options:\n"
    "  --ratio R      compression ratio, a number of at least 1 (default 1: lossless)\n"
    "  --quality Q    quality level, a whole number from 1 to 10 (10: lossless)\n"
    "  TARGET         rate control, bytes spent where they buy the most quality, one of:\n"
    "  --target-size BYTES  whole output at most BYTES long\n"
    "  --target-bpp X       whole output at most X bits per pixel\n"
    "  --target-psnr DB     PSNR of at least DB and at most 0.1 dB more\n"
    "  --kind K       source file kind, bmp or tiff (default: from the file's first bytes; other TIFFs,\n"
    "                 PNG, JPEG and PNM files are decoded first)\n"
    "  --drop-alpha   drop an alpha channel instead of refusing the image\n"
    "  --format F     decompress to png, tiff or bmp (default: from OUTPUT's extension, else as stored)\n"
    "  --threads N    worker threads, 0 to 1024 (default 0: all cores; 1: no extra threads)\n"
    "  --force        replace the input file itself when it is also the output\n"
    "  --quiet        print nothing but errors\n"
    "  --json         info as JSON\n"
    "  --window X,Y,W,H  extract: the window, in the level's pixels, from the top left\n"
    "  --level L      extract: 0 full resolution, 1..5 halved L times (default 0)\n"
    "  --             ends the options: later arguments are file names even when they start with '-'\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 done, 1 failed (input or output at fault), 2 usage error.\n";

struct Args {
  std::string command;
  std::vector<std::string> files;
  bool haveRatio = false, haveQuality = false;
  // Shared by --ratio and --quality; haveQuality tells which scale it is on. With neither given it
  // stays at ratio 1, the lossless setting.
  float value = 1.0f;
  // Negative means not given, here and in format: the kind is then read from the file and the
  // format taken from the output's name.
  int kind = -1;
  uint32_t threads = 0;
  bool quiet = false;
  bool json = false;
  std::string window, level;
  bool force = false;
  // Zero doubles as "not given"; MemCompress refuses it.
  long width = 0, height = 0, bands = 0;
  // A count rather than a flag, so that ParseArgs can refuse two targets on one command line.
  int targets = 0;  // rate-control targets given
  KorvantaRateOptions rate{};
  bool dropAlpha = false;
  int format = -1;
};

// The options each subcommand takes, besides --quiet, --help and --version.
struct CommandOptions {
  const char* command;
  std::vector<std::string> options;
};

// This table also defines which commands exist: KnownCommand refuses a name that is not listed. A
// new command needs an entry here and a branch in Run, which otherwise treats it as
// mem-decompress.
const CommandOptions kCommandOptions[] = {
    {"compress",
     {"--ratio", "--quality", "--target-size", "--target-bpp", "--target-psnr", "--kind", "--drop-alpha", "--threads",
      "--force"}},
    {"decompress", {"--format", "--threads", "--force"}},
    {"info", {"--json"}},
    {"thumbnail", {"--force"}},
    {"extract", {"--window", "--level", "--force"}},
    {"mem-compress",
     {"--width", "--height", "--bands", "--ratio", "--quality", "--target-size", "--target-bpp", "--target-psnr",
      "--threads", "--force"}},
    {"mem-decompress", {"--threads", "--force"}},
};

// Options that consume the next argument. A new one has to be added here, to its commands in
// kCommandOptions and to ApplyOption; left out here, ParseArgs calls it unknown.
const char* const kValueOptions[] = {"--ratio", "--quality", "--target-size", "--target-bpp", "--target-psnr",
                                     "--kind",  "--format",  "--threads",     "--width",      "--height",
                                     "--bands", "--window",  "--level"};

}  // namespace

// Prints the message and the whole usage text, and returns 2 so that a caller can write "return
// Usage(...)". Like Fail, it stands outside the unnamed namespace because the inspect commands
// link to it.
int Usage(const char* message) {
  std::fprintf(stderr, "korvanta: %s\n%s", message, kUsage);
  return kExitUsage;
}

int Fail(const std::string& file, const std::string& reason) {
  // Standard output is buffered and standard error is not, so without the flush the error could
  // appear ahead of lines printed before it.
  std::fflush(stdout);
  std::fprintf(stderr, "korvanta: %s: %s\n", file.c_str(), reason.c_str());
  return kExitFailed;
}

namespace {

using namespace korvanta;

// Copies only what the inspect commands read. --force is not among it, since Run has dealt with it
// by the time they start.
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
  // The whole string has to be the number: an empty string, trailing text as in "10x", a range
  // error as in "1e999", and the words inf and nan are all refused.
  if (!*s || *end || errno || !std::isfinite(v)) return false;
  *out = float(v);
  return true;
}

bool ParseLong(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  // Base 10 is fixed, so "010" is ten and "0x10" is refused at the x. A leading minus is accepted
  // here, which leaves the range to the callers.
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || errno) return false;
  *out = v;
  return true;
}

// A compression ratio: finite and at least 1, also once narrowed to the codec's float.
bool ParseRatio(const char* s, float* out) {
  float f;
  // The limit is tested on the narrowed float, the value the codec gets: 0.99999999 rounds to 1
  // and is accepted.
  if (!ParseFloat(s, &f) || !std::isfinite(f) || !(f >= 1.0f)) return false;
  *out = f;
  return true;
}

// A quality level: a whole number from 1 to 10 (the codec would truncate a fraction).
bool ParseQuality(const char* s, float* out) {
  long n;
  // "7.5" is refused because strtol stops at the dot and leaves text behind.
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
  // fread returns 0 both at the end and on an error, so the error flag tells them apart, and it
  // must be read before the file is closed. On false, data may hold a part of the file.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Writes a whole output; on failure names the output and the system's reason.
int WriteOutput(const std::string& path, const uint8_t* data, size_t size) {
  int error = 0;
  // The failure is printed here, so a caller only has to pass on the exit status. When no system
  // error was recorded, EIO stands in for the reason.
  if (WriteFileAtomically(path.c_str(), data, size, &error)) return kExitOk;
  return Fail(path, std::string("cannot be written: ") + std::strerror(error ? error : EIO));
}

// Refuses an output that is the input itself, unless --force.
bool SameFile(const std::string& in, const std::string& out) {
  struct stat a, b;
  // Device and inode are compared rather than names, so "a.cmp", "./a.cmp" and a link to it all
  // count as one file. If either stat fails, as for an output that does not exist yet, the files
  // count as different.
  return stat(in.c_str(), &a) == 0 && stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int RefuseSameFile(const Args& a) {
  // A wrong number of files passes here so that the command itself can answer with its usage
  // message.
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
  // Has to run before any worker starts, because threads inherit the mask. If blocking fails, no
  // thread is started and the signals keep their present effect.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  // The thread is detached and outlives this call, so it holds its own copies of the set and the
  // output name.
  std::thread([set, output]() {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    AtomicOutputFile::RemoveTemporaries(output.c_str());
    // Order matters: the default action is restored, the signal is unblocked in this thread, and
    // raise then delivers it here. The parent process thus sees a death by signal rather than an
    // ordinary exit.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // Reached only if raise returns. It gives the shell's form of the status, 130 for SIGINT (2),
    // and skips exit handlers while other threads may still be running.
    _exit(128 + sig);
  }).detach();
}

// Reports a failed file form: the output's reason when the output was at fault, else the input's.
int FailFileForm(const Args& a, int targetError, const char* inputReason) {
  std::fputs("\n", stdout);
  // A nonzero targetError was filled in by the library through the options and puts the blame on
  // the output file; zero leaves it with the input.
  if (targetError) return Fail(a.files[1], std::string("cannot be written: ") + std::strerror(targetError));
  return Fail(a.files[0], inputReason);
}

// A local of the command that runs. The options keep a pointer to it, so it must live until the
// codec call returns.
struct Progress {
  const char* label;
  bool shown = false;
};

void ShowProgress(void* user, uint32_t done, uint32_t total) {
  Progress* p = static_cast<Progress*>(user);
  // The carriage return makes each report overwrite the last one. The line is ended only when done
  // reaches total.
  std::fprintf(stderr, "\r%s: tile row %u of %u", p->label, done, total);
  if (done == total) std::fputc('\n', stderr);
  p->shown = true;
}

KorvantaOptions MakeOptions(const Args& a, Progress* progress) {
  KorvantaOptions o{};
  o.threads = a.threads;
  // Progress is shown only when standard error is a terminal, which keeps the rewritten line out
  // of logs. Otherwise the callback stays null from the value-initialisation.
  if (!a.quiet && isatty(STDERR_FILENO)) {
    o.progress = ShowProgress;
    o.progressUser = progress;
  }
  return o;
}

// Tells the kind from the first bytes. It returns -1 when the file cannot be opened, with errno
// still set for the caller, and -2 when it opens but is neither BMP nor TIFF.
int DetectKind(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  uint8_t b[4] = {0, 0, 0, 0};
  const size_t n = std::fread(b, 1, 4, f);
  std::fclose(f);
  // The count is checked so that a file of one byte, or none, is judged by what was read and not
  // by the zero fill.
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return KORVANTA_KIND_BMP;
  // TIFF files start with II for little-endian or MM for big-endian order; the rest of the
  // signature is not looked at.
  if (n >= 2 && ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) return KORVANTA_KIND_TIFF;
  return -2;
}

void ReportExactness(const Args& a, const KorvantaCompressStats& s) {
  // Exact comparison works because 1 and 10 are exact as floats and ParseQuality yields whole
  // numbers only. A ratio of 10 is lossy, so the scale has to be known first.
  const bool lossless = a.haveQuality ? a.value == 10.0f : a.value == 1.0f;
  if (a.quiet || !lossless) return;
  if (s.inexactBlocks == 0) {
    std::printf("lossless: all %u tile blocks are exact\n", s.blockCount);
  } else {
    std::printf(
        "lossless setting, but %u of %u tile blocks are not exact (%u reached the byte budget, %u have a band "
        "with more than ten bit-planes)\n",
        s.inexactBlocks, s.blockCount, s.budgetBlocks, s.planeBlocks);
  }
}

// The size of a regular file; -1 for anything else (a FIFO is never opened to find out).
long FileSize(const std::string& path) {
  struct stat st;
  // Callers have to expect -1, for example when the output is a pipe.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return long(st.st_size);
}

// Rate control: prints the size and the exact PSNR reached; an unreachable target fails with 1.
int ReportRate(const Args& a, KorvantaStatus status, const KorvantaRateStats& stats, const std::string& in,
               const std::string& out, uint64_t inSize) {
  if (status != KORVANTA_STATUS_OK) {
    std::fputs("\n", stdout);
    return Fail(in, std::string("rate-controlled compression failed: ") + KorvantaStatusText(status));
  }
  // Has to come before stats is used: in quiet mode the library was given no place for statistics,
  // so they are still zero.
  if (a.quiet) return kExitOk;
  std::printf("%s: %llu bytes -> %s: %llu bytes\n", in.c_str(), static_cast<unsigned long long>(inSize), out.c_str(),
              static_cast<unsigned long long>(stats.compress.compressedBytes));
  // Without any error the mean squared error is 0 and the PSNR infinite, so the exact case gets
  // its own wording.
  if (std::isinf(stats.psnr))
    std::printf("rate control: PSNR infinite (exact), %u coding pass(es)\n", stats.codingPasses);
  else
    std::printf("rate control: PSNR %.6f dB (MSE %.6f), %u coding pass(es)\n", stats.psnr, stats.meanSquaredError,
                stats.codingPasses);
  return kExitOk;
}

KorvantaRateOptions MakeRateOptions(const Args& a, Progress* progress) {
  const KorvantaOptions o = MakeOptions(a, progress);
  // Starts from the parsed options, which already hold the target. Thread count and progress are
  // taken from MakeOptions, so the quiet and terminal rules are the same with and without a
  // target.
  KorvantaRateOptions r = a.rate;
  r.size = sizeof r;
  r.threads = o.threads;
  r.progress = o.progress;
  r.progressUser = o.progressUser;
  return r;
}
// Declared early because CompressImported calls it ahead of its definition.
int ReportCompressed(const Args& a, const KorvantaCompressStats& stats);

#ifdef KORVANTA_WITH_IMPORT
// Files the built-in readers refuse: decoded by the import module and stored as TIFF or BMP.
int CompressImported(const Args& a) {
  Progress progress{"compress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  KorvantaCompressStats stats{};
  KorvantaImportOptions io{};
  io.dropAlpha = a.dropAlpha ? 1 : 0;
  // Receives the reason for a failure as text. It is printed only when the call does not return
  // OK.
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
  // An explicit --kind skips the detection and with it the import path, so the file goes straight
  // to the built-in reader of that kind.
  if (kind < 0) {
    kind = DetectKind(in);
    if (kind == -1) return Fail(in, std::strerror(errno));
#ifdef KORVANTA_WITH_IMPORT
    // Rate control reads through the built-in readers only (as the library's rate entry points do).
    if (kind != KORVANTA_KIND_BMP && a.targets == 0 && !KorvantaBuiltinAccepts(in.c_str(), kind))
      return CompressImported(a);
#endif
    // Reached by a PNG, for example, when a rate-control target is given or the build lacks the
    // import module.
    if (kind == -2) return Fail(in, "not a BMP or TIFF file (use --kind to force one)");
  }
  Progress progress{"compress"};
  if (a.targets != 0) {
    const KorvantaRateOptions r = MakeRateOptions(a, &progress);
    KorvantaRateStats rs{};
    rs.size = sizeof rs;
    // Quiet, nothing reports the PSNR reached: a size target need not work it out.
    const KorvantaStatus st = KorvantaCompressImageFileRate(in.c_str(), out.c_str(), kind, &r, a.quiet ? nullptr : &rs);
    return ReportRate(a, st, rs, in, out, uint64_t(FileSize(in)));
  }
  int32_t targetError = 0;
  KorvantaOptions o = MakeOptions(a, &progress);
  // The library reports an error on the output side through this pointer, which lets FailFileForm
  // name the right file.
  o.targetError = &targetError;
  KorvantaCompressStats stats{};
  if (!KorvantaCompressImageFileEx(in.c_str(), out.c_str(), a.value, a.haveQuality ? 1 : 0, kind, &o, &stats))
    return FailFileForm(a, targetError, "compression failed (unreadable, unsupported or damaged image)");
  return ReportCompressed(a, stats);
}

// Closes both the built-in and the imported path with the same lines: the sizes first, then
// whether a lossless setting was met.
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
  // --format wins over the output's extension. A negative result means no known format, and then
  // the file is written as it was stored.
  const int32_t format = a.format >= 0 ? a.format : KorvantaFormatFromName(a.files[1].c_str());
  const int32_t stored = KorvantaStoredFormat(a.files[0].c_str());
  // Conversion is used only when both formats are known and differ: a stored TIFF written to
  // out.png is converted, one written to out.tif is not. The numbers set by --format must
  // therefore match those of KorvantaStoredFormat.
  if (format >= 0 && stored >= 0 && format != stored) return DecompressConverted(a, format);
#else
  if (a.format >= 0) return Usage("this build has no format conversion");
#endif
  Progress progress{"decompress"};
  int32_t targetError = 0;
  KorvantaOptions o = MakeOptions(a, &progress);
  o.targetError = &targetError;
  if (!KorvantaDecompressImageFileEx(a.files[0].c_str(), a.files[1].c_str(), &o))
    return FailFileForm(a, targetError, "decompression failed (not a compressed file, or damaged)");
  // -1 means the output is not a regular file; the size is then left out of the report.
  const long outSize = FileSize(a.files[1]);
  if (!a.quiet && outSize >= 0) std::printf("%s -> %s: %ld bytes\n", a.files[0].c_str(), a.files[1].c_str(), outSize);
  if (!a.quiet && outSize < 0) std::printf("%s -> %s\n", a.files[0].c_str(), a.files[1].c_str());
  return kExitOk;
}

int MemCompress(const Args& a) {
  if (a.files.size() != 2) return Usage("mem-compress needs INPUT.raw and OUTPUT");
  // The library takes 32-bit signed sizes while long can be wider, so the upper limit keeps the
  // casts below from cutting a value.
  if (a.width <= 0 || a.height <= 0 || a.width > INT32_MAX || a.height > INT32_MAX)
    return Usage("mem-compress needs --width and --height above 0");
  if (a.bands != 1 && a.bands != 3) return Usage("mem-compress needs --bands 1 or 3");
  std::vector<uint8_t> raw;
  if (!ReadWholeFile(a.files[0], &raw)) return Fail(a.files[0], std::strerror(errno));
  // Cannot overflow: both sides are below 2^31, so the product with three bands stays under 3 x
  // 2^62. A 640 x 480 image in three bands needs 921,600 bytes.
  const uint64_t expected = uint64_t(a.width) * uint64_t(a.height) * uint64_t(a.bands);
  // A raw file has no header, so its length is the only check on the sizes given. One that is too
  // long is refused as well as one that is too short.
  if (raw.size() != expected)
    return Fail(a.files[0],
                "holds " + std::to_string(raw.size()) + " bytes, the image needs " + std::to_string(expected));
  // The buffer is allocated at the bound and length later says how much of it was used. The bound
  // has to fit 32 bits because the capacity is passed as uint32_t.
  const uint64_t bound = KorvantaMemoryStreamBound(int32_t(a.height), int32_t(a.width), int32_t(a.bands));
  if (bound == 0 || bound > UINT32_MAX) return Fail(a.files[0], "image too large for the memory form");
  std::vector<uint8_t> stream(static_cast<size_t>(bound));
  uint32_t length = 0;
  Progress progress{"mem-compress"};
  if (a.targets != 0) {
    const KorvantaRateOptions r = MakeRateOptions(a, &progress);
    KorvantaRateStats rs{};
    rs.size = sizeof rs;
    // The height goes before the width in these calls; swapping them would still compile.
    const KorvantaStatus st = KorvantaCompressImageMemoryRate(
        raw.data(), int32_t(a.height), int32_t(a.width), a.bands == 3 ? 24 : 8, int32_t(a.bands), stream.data(),
        uint32_t(stream.size()), &length, &r, a.quiet ? nullptr : &rs);
    // The output is written before success is reported. A failed status skips the write and is
    // printed by ReportRate, while a failed write has already been printed by WriteOutput.
    if (st == KORVANTA_STATUS_OK && WriteOutput(a.files[1], stream.data(), length) != kExitOk) return kExitFailed;
    return ReportRate(a, st, rs, a.files[0], a.files[1], raw.size());
  }
  const KorvantaOptions o = MakeOptions(a, &progress);
  KorvantaCompressStats stats{};
  if (!KorvantaCompressImageMemoryEx(raw.data(), int32_t(a.height), int32_t(a.width), a.bands == 3 ? 24 : 8,
                                     int32_t(a.bands), stream.data(), uint32_t(stream.size()), &length, a.value,
                                     a.haveQuality ? 1 : 0, &o, &stats))
    return Fail(a.files[0], "compression failed");
  if (WriteOutput(a.files[1], stream.data(), length) != kExitOk) return kExitFailed;
  if (!a.quiet)
    std::printf("%s: %zu bytes -> %s: %u bytes\n", a.files[0].c_str(), raw.size(), a.files[1].c_str(), length);
  ReportExactness(a, stats);
  return kExitOk;
}

// Separates the messages MemDecompress gives: kReadError takes the system's reason, kNotStream
// fails the header test or is too large, and kDamaged passes the header test but is inconsistent
// or cut short.
enum class StreamLoad { kOk, kReadError, kNotStream, kDamaged };

// Appends bytes from f until data holds n (false at the end of the input or on an error), so that
// what is held never exceeds what the input really has.
bool ReadUpTo(FILE* f, uint64_t n, std::vector<uint8_t>* data) {
  uint8_t buf[65536];
  while (data->size() < n) {
    // n is the total wanted, counting what data already holds, so successive calls with a growing
    // n go on where the last one stopped. From empty, 100,000 bytes arrive as 65,536 and then
    // 34,464.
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
  // Closes the file on all the return paths below.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
  uint64_t length = UINT32_MAX;  // the most a stream can be, when the input's size is not known
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    if (uint64_t(st.st_size) > UINT32_MAX) return StreamLoad::kNotStream;
    length = uint64_t(st.st_size);
  }
  // A short read can be an error or the end of the input; only in the second case is the caller's
  // verdict used.
  auto shortRead = [&](StreamLoad atEnd) { return std::ferror(f) ? StreamLoad::kReadError : atEnd; };
  stream->clear();
  // The whole header must be in the buffer before it is decoded on the next line.
  if (!ReadUpTo(f, kMemoryHeaderSize, stream)) return shortRead(StreamLoad::kNotStream);
  const MemoryStreamHeader h = ReadMemoryStreamHeader(stream->data());
  // Widening the first factor makes the product 64 bits: 65,536 x 65,536 grey comes to 2^32 and is
  // refused by the 2^31 limit, where 32 bits would wrap to 0.
  const uint64_t bytes = uint64_t(h.height) * h.width * (h.colour ? 3 : 1);
  if (h.marker != kStreamMarker || bytes == 0 || bytes > (uint64_t(1) << 31)) return StreamLoad::kNotStream;
  KorvantaStreamLayout layout;
  // Reading goes in three steps. This check sees the header alone and yields prefixBytes; the
  // second sees that prefix and yields streamBytes. Bytes beyond streamBytes are never read.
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
    case StreamLoad::kOk:
      break;
    case StreamLoad::kReadError:
      return Fail(a.files[0], std::strerror(errno));
    case StreamLoad::kNotStream:
      return Fail(a.files[0], "not a memory stream");
    case StreamLoad::kDamaged:
      return Fail(a.files[0], "decompression failed (damaged stream)");
  }
  // The raster is sized only for a stream known to be consistent.
  const MemoryStreamHeader h = ReadMemoryStreamHeader(stream.data());
  // The same product LoadMemoryStream has limited to 2^31, so the raster's size fits the uint32_t
  // passed below.
  const uint64_t bytes = uint64_t(h.height) * h.width * (h.colour ? 3 : 1);
  std::vector<uint8_t> raw(static_cast<size_t>(bytes));
  Progress progress{"mem-decompress"};
  const KorvantaOptions o = MakeOptions(a, &progress);
  // Decoding can still fail on a stream whose layout was accepted; the output is opened only after
  // it succeeds.
  if (!KorvantaDecompressImageMemoryEx(stream.data(), uint32_t(stream.size()), raw.data(), uint32_t(raw.size()), &o))
    return Fail(a.files[0], "decompression failed (damaged stream)");
  if (WriteOutput(a.files[1], raw.data(), raw.size()) != kExitOk) return kExitFailed;
  if (!a.quiet)
    std::printf("%s -> %s: %u x %u, %u band(s)\n", a.files[0].c_str(), a.files[1].c_str(), h.width, h.height,
                h.colour ? 3 : 1);
  return kExitOk;
}

// Asked while the command may still be unknown, so that an option's value is not mistaken for the
// command or a file name.
bool TakesValue(const std::string& option) {
  for (const char* o : kValueOptions)
    if (option == o) return true;
  return false;
}

// Rate-control targets: finite and above zero; a size is a whole number of bytes.
int ApplyTarget(const std::string& name, const char* v, Args* a) {
  char* end = nullptr;
  errno = 0;
  const double t = std::strtod(v, &end);
  // Written as !(t > 0) so that it would also hold for a NaN.
  if (!*v || *end || errno || !std::isfinite(t) || !(t > 0)) return Usage((name + " needs a number above 0").c_str());
  if (name == "--target-size") {
    // The limit lies just under 2^64, about 1.845e19, which keeps the conversion to uint64_t
    // defined. As the text is read as a double, "1e6" is accepted as 1,000,000 bytes and "1.5" is
    // not.
    if (t != std::floor(t) || t >= 1.8e19) return Usage("--target-size needs a whole number of bytes");
    a->rate.targetBytes = uint64_t(t);
  } else {
    (name == "--target-bpp" ? a->rate.targetBitsPerPixel : a->rate.targetPsnr) = t;
  }
  ++a->targets;
  return kExitOk;
}

// Checks an option's value and stores it in a.
int ApplyOption(const std::string& name, const char* v, Args* a) {
  // v is null for the options without a value, so their branches must not touch it.
  long n = 0;
  if (name == "--ratio") {
    if (!ParseRatio(v, &a->value)) return Usage("--ratio needs a finite number of at least 1");
    a->haveRatio = true;
  } else if (name == "--quality") {
    if (!ParseQuality(v, &a->value)) return Usage("--quality needs a whole number from 1 to 10");
    a->haveQuality = true;
  } else if (name == "--kind") {
    if (std::strcmp(v, "bmp") == 0)
      a->kind = KORVANTA_KIND_BMP;
    else if (std::strcmp(v, "tiff") == 0)
      a->kind = KORVANTA_KIND_TIFF;
    else
      return Usage("--kind needs bmp or tiff");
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
  } else if (name == "--drop-alpha") {
    a->dropAlpha = true;
  } else if (name == "--format") {
    // The numbers 0, 1 and 2 are compared with the library's format numbers in Decompress and
    // handed to its export call, so they cannot be chosen freely.
    if (std::strcmp(v, "bmp") == 0)
      a->format = 0;
    else if (std::strcmp(v, "tiff") == 0)
      a->format = 1;
    else if (std::strcmp(v, "png") == 0)
      a->format = 2;
    else
      return Usage("--format needs png, tiff or bmp");
  } else if (name == "--window" || name == "--level") {
    (name == "--window" ? a->window : a->level) = v;
  } else if (name == "--target-size" || name == "--target-bpp" || name == "--target-psnr") {
    return ApplyTarget(name, v, a);
  }
  // A name without a branch above also ends here, so an option listed in the tables but not
  // handled would be accepted without effect.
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
  // Options wait here until the command is known, so they may also stand before it, as in
  // "korvanta --ratio 10 compress a b". The values point into argv, which lasts for the whole run.
  std::vector<std::pair<std::string, const char*>> options;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument count as plain words. The first plain word is the command,
    // even after "--".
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
      // The next argument is taken whatever it looks like: in "--ratio --quiet" the value is
      // "--quiet", which ParseRatio then refuses.
      options.emplace_back(arg, argv[++i]);
    } else if (arg == "--quiet" || arg == "-q" || arg == "--json" || arg == "--force" || arg == "--drop-alpha") {
      options.emplace_back(arg, nullptr);
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (a->command.empty()) return Usage("no command given");
  if (!KnownCommand(a->command)) return Usage(("unknown command " + a->command).c_str());
  for (const auto& o : options) {
    if (!CommandTakes(a->command, o.first)) return Usage((a->command + " does not take " + o.first).c_str());
    // Applied in command-line order, so the last of two --threads wins. A target given twice is
    // counted twice and refused below.
    const int status = ApplyOption(o.first, o.second, a);
    if (status != kExitOk) return status;
  }
  // Both options write the same value field, so giving both would leave the number of one on the
  // scale of the other.
  if (a->haveRatio && a->haveQuality) return Usage("give --ratio or --quality, not both");
  if (a->targets > 1 || (a->targets != 0 && (a->haveRatio || a->haveQuality)))
    return Usage("give one of --ratio, --quality, --target-size, --target-bpp, --target-psnr");
  // Exit statuses are zero or more, which leaves -1 free to mean that the run goes on.
  return -1;
}

int Run(const Args& a) {
  // info writes no file, so it needs neither the same-file test nor the signal thread.
  if (a.command == "info") return InfoCommand(ToInspect(a));
  const int refused = RefuseSameFile(a);
  if (refused != kExitOk) return refused;
  // Comes before the command so that its worker threads inherit the blocked signals, and only when
  // there is an output name to guard.
  if (a.files.size() == 2) GuardOutput(a.files[1]);
  if (a.command == "compress") return Compress(a);
  if (a.command == "decompress") return Decompress(a);
  if (a.command == "thumbnail") return ThumbnailCommand(ToInspect(a));
  if (a.command == "extract") return ExtractCommand(ToInspect(a));
  if (a.command == "mem-compress") return MemCompress(a);
  // ParseArgs lets only known commands through, so mem-decompress is the one left.
  return MemDecompress(a);
}

}  // namespace
}  // namespace korvanta_cli

int main(int argc, char** argv) {
  using namespace korvanta_cli;
  Args a;
  const int status = ParseArgs(argc, argv, &a);
  // Zero also ends the run here: --help and --version return it without a command being carried
  // out.
  return status >= 0 ? status : Run(a);
}
