// info, thumbnail and extract: the subcommands that read a compressed file through the reader.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cli/commands.h"
#include "codec/atomic_file.h"
#include "codec/compressed_reader.h"
#include "codec/window_extract.h"
#include "common/byte_order.h"
#include "imagefile/image_file.h"

namespace korvanta_cli {

namespace {

using namespace korvanta;

// Carries out info, thumbnail and extract on top of a CompressedReader. Each Impl function checks
// its arguments, opens the input through OpenReader and then works from the reader's description
// or hands the reader on, returning what Usage or Fail gives when something is wrong. Info prints
// the description as text or as one JSON object, thumbnail wraps the stored pixels in a BMP, and
// extract passes its window to ExtractWindow. The public commands run their Impl through Guarded,
// so an exception ends as an exit status. The description is used by reference, so the reader has
// to outlive it.
const char* FormatName(const CompressedDescription& d) {
  if (d.memoryForm) return "memory stream";
  switch (d.sourceFormat) {
    case kFormatBmp:
      return "BMP";
    case kFormatTiff:
      return "TIFF";
    case kFormatGeoTiff:
      return "GeoTIFF";
    default:
      return "unknown";
  }
}

// A JSON string literal of s: quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Opens the file with the reader: the header and the directory only. On failure the exit status is in *status.
std::unique_ptr<CompressedReader> OpenReader(const std::string& path, int* status) {
  KorvantaStatus s = KORVANTA_STATUS_OK;
  std::unique_ptr<ByteSource> source = OpenFileSource(path.c_str(), &s);
  // The reason comes from errno, so nothing that could change it may be put between the failed
  // open and this test.
  if (!source) {
    *status = Fail(path, std::strerror(errno));
    return nullptr;
  }
  std::unique_ptr<CompressedReader> reader;
  std::string why;
  // Ownership of the source passes to Open, so it must not be used afterwards. Callers judge by
  // the returned pointer and look at *status only when that is null.
  s = CompressedReader::Open(std::move(source), 16, &reader, &why);
  if (s != KORVANTA_STATUS_OK) *status = Fail(path, why);
  return reader;
}

void PrintInfoJson(const std::string& path, const CompressedDescription& d) {
  // The memory form is tested first, so it reports "none" whatever valueMode holds.
  const char* mode = d.memoryForm ? "none" : d.valueMode ? "quality" : "ratio";
  const TileGrid& g = d.grid;
  // Nine significant digits are enough to read the same float back. This call ends in a comma, and
  // one of the two branches below has to close the object.
  std::printf(
      "{\"file\":%s,\"size\":%llu,\"source_format\":\"%s\",\"width\":%u,\"height\":%u,\"bands\":%u,"
      "\"bits_per_pixel\":%u,\"value_mode\":\"%s\",\"value\":%.9g,\"tile_width\":%u,\"tile_height\":%u,"
      "\"extra_columns\":%u,\"extra_rows\":%u,\"tile_count\":%llu,\"coded_bytes\":%llu,\"min_block\":%u,"
      "\"max_block\":%u,\"header_block_size\":%zu,",
      JsonString(path).c_str(), static_cast<unsigned long long>(d.sourceSize), FormatName(d), d.width, d.height,
      d.bands, d.bitsPerPixel, mode, double(d.value), g.tileWidth(), g.tileHeight(), g.extraColumns(), g.extraRows(),
      static_cast<unsigned long long>(g.RecordCount()), static_cast<unsigned long long>(d.codedBytes), d.minBlock,
      d.maxBlock, d.headerBlock.size());
  // A damaged thumbnail is reported as false with an extra key and no dimensions, so a consumer
  // testing only "thumbnail" will not try to use it.
  if (d.thumbnail == ThumbnailState::kDamaged)
    std::printf("\"thumbnail\":false,\"thumbnail_damaged\":true}\n");
  else
    std::printf("\"thumbnail\":%s,\"thumb_width\":%u,\"thumb_height\":%u}\n",
                d.thumbnail == ThumbnailState::kPresent ? "true" : "false", g.TiledWidthAt(kThumbnailLevel),
                g.HeightAt(kThumbnailLevel));
}

void PrintInfoText(const std::string& path, const CompressedDescription& d) {
  const TileGrid& g = d.grid;
  std::printf("file:          %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(d.sourceSize));
  std::printf("source format: %s\n", FormatName(d));
  std::printf("image:         %u x %u, %u band(s), %u bits per pixel\n", d.width, d.height, d.bands, d.bitsPerPixel);
  // For the memory form only lossless or lossy is shown; the other forms show the setting with its
  // value.
  if (d.memoryForm)
    std::printf("setting:       %s\n", d.lossless ? "lossless" : "lossy");
  else
    std::printf("setting:       %s %g\n", d.valueMode ? "quality" : "ratio", double(d.value));
  std::printf("tiling:        %u x %u tiles (+%u columns, +%u rows in the last), %llu coded blocks\n", g.tileWidth(),
              g.tileHeight(), g.extraColumns(), g.extraRows(), static_cast<unsigned long long>(g.RecordCount()));
  std::printf("coded blocks:  %llu bytes in all, %u to %u bytes each\n", static_cast<unsigned long long>(d.codedBytes),
              d.minBlock, d.maxBlock);
  std::printf("header block:  %zu bytes\n", d.headerBlock.size());
  if (d.thumbnail == ThumbnailState::kDamaged)
    std::printf("thumbnail:     damaged\n");
  else
    std::printf("thumbnail:     %s (%u x %u)\n", d.thumbnail == ThumbnailState::kPresent ? "present" : "none",
                g.TiledWidthAt(kThumbnailLevel), g.HeightAt(kThumbnailLevel));
}

// A BMP file of the stored thumbnail, whose rows are already bottom row first and B, G, R.
std::vector<uint8_t> ThumbnailBmp(const CompressedDescription& d, const std::vector<uint8_t>& stored) {
  const uint32_t bands = d.bands;
  const size_t rowBytes = size_t(d.thumbWidth) * bands;
  // BMP rows are padded to a multiple of four bytes: a width of 33 in three bands is 99 bytes of
  // pixels and a stride of 100.
  const uint32_t stride = uint32_t((rowBytes + 3) & ~size_t(3));
  // A one-band BMP needs a palette, which puts its pixels at 54 + 1024 = 1078; with three bands
  // they start at 54.
  const uint32_t palette = bands == 1 ? 256 : 0;
  const uint32_t offset = 54 + 4 * palette;
  // The zero fill supplies the row padding, the fourth byte of the palette entries and the header
  // fields not set below, among them the compression field, where 0 means uncompressed.
  std::vector<uint8_t> bmp(offset + size_t(stride) * d.thumbHeight, 0);
  PutLE16(bmp.data(), 0x4D42);
  PutLE32(bmp.data() + 2, uint32_t(bmp.size()));
  PutLE32(bmp.data() + 10, offset);
  PutLE32(bmp.data() + 14, 40);
  PutLE32(bmp.data() + 18, d.thumbWidth);
  // A positive height declares the bottom row first, the order the stored rows already have, so
  // they are copied without flipping.
  PutLE32(bmp.data() + 22, d.thumbHeight);
  PutLE16(bmp.data() + 26, 1);
  PutLE16(bmp.data() + 28, uint16_t(bands * 8));
  PutLE32(bmp.data() + 34, stride * d.thumbHeight);
  for (uint32_t i = 0; i < palette; ++i) {
    uint8_t* e = bmp.data() + 54 + 4 * i;
    e[0] = e[1] = e[2] = uint8_t(i);
  }
  // The source rows are packed and the target rows padded, so the two advance by different
  // amounts; stored must hold rowBytes times thumbHeight bytes.
  for (uint32_t y = 0; y < d.thumbHeight; ++y)
    std::memcpy(bmp.data() + offset + size_t(y) * stride, stored.data() + rowBytes * y, rowBytes);
  return bmp;
}

bool WriteAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  AtomicOutputFile out;
  if (!out.Open(path.c_str())) return false;
  // A short write returns before Commit is reached. The caller takes the reason from errno.
  if (std::fwrite(bytes.data(), 1, bytes.size(), out.file()) != bytes.size()) return false;
  return out.Commit();
}

bool ParseNumbers(const std::string& text, uint32_t* values, size_t n) {
  const char* p = text.c_str();
  for (size_t i = 0; i < n; ++i) {
    // strtoul itself would accept spaces and a sign, and would wrap "-1" to a huge value, so a
    // digit is demanded first.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(p, &end, 10);
    // unsigned long may be 64 bits wide, so a value can parse without error and still not fit.
    if (errno != 0 || v > UINT32_MAX) return false;
    values[i] = uint32_t(v);
    p = end;
    if (i + 1 < n && *p++ != ',') return false;
  }
  // Exactly n numbers must fill the text: "0,0,256" fails at the missing comma and "1,2,3,4,"
  // fails here. On failure some of values may already be written.
  return *p == '\0';
}

int InfoImpl(const InspectArgs& a) {
  if (a.files.size() != 1) return Usage("info needs INPUT.cmp");
  int status = kExitOk;
  std::unique_ptr<CompressedReader> reader = OpenReader(a.files[0], &status);
  if (!reader) return status;
  if (a.json)
    PrintInfoJson(a.files[0], reader->description());
  else
    PrintInfoText(a.files[0], reader->description());
  return kExitOk;
}

int ThumbnailImpl(const InspectArgs& a) {
  if (a.files.size() != 2) return Usage("thumbnail needs INPUT.cmp and OUTPUT.bmp");
  int status = kExitOk;
  std::unique_ptr<CompressedReader> reader = OpenReader(a.files[0], &status);
  if (!reader) return status;
  const CompressedDescription& d = reader->description();
  // None and damaged get separate messages, and both return before any output is opened.
  if (d.thumbnail == ThumbnailState::kNone) return Fail(a.files[0], "has no thumbnail");
  if (d.thumbnail == ThumbnailState::kDamaged)
    return Fail(a.files[0], "thumbnail is damaged (its size or position does not fit the file)");
  std::vector<uint8_t> stored;
  if (reader->ReadStoredThumbnail(&stored) != KORVANTA_STATUS_OK) return Fail(a.files[0], "cannot read the thumbnail");
  if (!WriteAtomically(a.files[1], ThumbnailBmp(d, stored))) return Fail(a.files[1], std::strerror(errno));
  if (!a.quiet) std::printf("%s: %u x %u thumbnail\n", a.files[1].c_str(), d.thumbWidth, d.thumbHeight);
  return kExitOk;
}

int ExtractImpl(const InspectArgs& a) {
  if (a.files.size() != 2) return Usage("extract needs INPUT.cmp and OUTPUT");
  uint32_t window[4] = {0, 0, 0, 0};
  uint32_t level = 0;
  // Without --window the text is empty and fails the digit test, so this also catches the missing
  // option.
  if (!ParseNumbers(a.window, window, 4)) return Usage("extract needs --window X,Y,W,H");
  if (!a.level.empty() && (!ParseNumbers(a.level, &level, 1) || level > kThumbnailLevel))
    return Usage("--level needs 0 to 5");
  int status = kExitOk;
  std::unique_ptr<CompressedReader> reader = OpenReader(a.files[0], &status);
  if (!reader) return status;
  std::string why;
  const Window w{window[0], window[1], window[2], window[3]};
  if (ExtractWindow(*reader, w, level, a.files[1].c_str(), &why) != KORVANTA_STATUS_OK) return Fail(a.files[0], why);
  if (!a.quiet) std::printf("%s: %u x %u window at level %u\n", a.files[1].c_str(), w.width, w.height, level);
  return kExitOk;
}

// Runs a subcommand; an allocation failure or any other exception becomes exit status 1. The
// message is written without allocating.
template <typename Fn>
int Guarded(const InspectArgs& a, Fn fn) {
  const char* reason = "unexpected failure";
  try {
    return fn(a);
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (...) {
  }
  // What the command already printed goes out ahead of the message. Fail is not called because its
  // std::string parameters could allocate and throw again.
  std::fflush(stdout);
  std::fprintf(stderr, "korvanta: %s: %s\n", a.files.empty() ? "korvanta" : a.files[0].c_str(), reason);
  return kExitFailed;
}

}  // namespace

int InfoCommand(const InspectArgs& a) { return Guarded(a, InfoImpl); }
int ThumbnailCommand(const InspectArgs& a) { return Guarded(a, ThumbnailImpl); }
int ExtractCommand(const InspectArgs& a) { return Guarded(a, ExtractImpl); }

}  // namespace korvanta_cli
