// The status-returning entry points: what each failure reports, the options' size rule and the
// message sink, against the classic forms' results and standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "korvanta/korvanta.h"
#include "korvanta/rate_control.h"
#include "tests/tiff/tiff_builder.h"
#include "tests/unit/test_support.h"

namespace {

using kvtest::TempDir;

// These texts are compared byte for byte with what the library emits, including the absence of a
// line end.
const char kBmpRefusal[] = "对不起，目前还不支持这种图象!";
const char kTiffRefusal[] = "取不出图象数据!";

// Standard output, redirected to a temporary file from construction until Text().
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text still waiting in the stdio buffer belongs to the real output; without this flush it
    // would end up in the capture.
    std::fflush(stdout);
    // Keeps the real output so that Text() can put it back. Captures that overlap would have to
    // end in reverse order, so the tests finish one before starting the next.
    saved_ = dup(1);
    file_ = std::tmpfile();
    if (saved_ < 0 || !file_ || dup2(fileno(file_), 1) < 0) std::abort();
  }
  // Restores standard output also when a test returns early and never calls Text().
  ~StdoutCapture() { Text(); }
  std::string Text() {
    // The capture has already ended, so a second call, such as the destructor's, just returns the
    // kept text.
    if (file_ == nullptr) return text_;
    // Must come before dup2: what is still buffered belongs in the temporary file, not in the
    // restored output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    // The writes through descriptor 1 moved the shared file position to the end, so reading has to
    // go back to the start.
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    // Marks the capture as ended; the check at the top of Text() relies on it.
    file_ = nullptr;
    return text_;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
  std::string text_;
};

// What a message sink was given: the texts joined together, and the number of calls, which shows
// whether a message came in one piece.
struct Received {
  std::string text;
  int calls = 0;
};

// The user pointer must be a Received that outlives the coding call. The text is copied, so it
// need not stay valid after the return.
void Collect(void* user, const char* text) {
  Received* r = static_cast<Received*>(user);
  r->text += text;
  ++r->calls;
}

// The braces set every field to zero, and size must then be filled in, because the library refuses
// options whose size is too small. No sink is set, so the caller adds one where messages matter.
KorvantaCodecOptions Options() {
  KorvantaCodecOptions o{};
  o.size = sizeof o;
  o.threads = 1;
  return o;
}

// Rate control to 30 dB on one thread, its texts to messages.
KorvantaRateOptions RateOptions(Received* messages) {
  KorvantaRateOptions o{};
  o.size = sizeof o;
  o.threads = 1;
  o.targetPsnr = 30.0;
  o.message = Collect;
  o.messageUser = messages;
  return o;
}

// A grey TIFF that opens and reads its first tile row, but whose strip of rows 500 to 599 holds half
// its bytes.
std::vector<uint8_t> ShortStripTiff() {
  kvtiff::TestTiff t;
  t.width = 64;
  t.height = 600;
  t.rowsPerStrip = 100;
  kvtiff::FillPattern(t);
  // 279 is TIFF's StripByteCounts tag. The builder's own entry is left out so that the one made
  // below can take its place.
  t.omit.insert(279);
  // Field type 4 is a 32-bit LONG, and there is one value for each of the six strips of 100 rows.
  kvtiff::RawEntry counts{279, 4, 6, {}};
  for (uint32_t strip = 0; strip < 6; ++strip) {
    // A full strip has 100 x 64 = 6400 bytes; the last one claims 3200, so the shortage shows only
    // after the earlier strips have been read.
    const uint32_t bytes = strip == 5 ? 50 * 64 : 100 * 64;
    // The values are stored as raw bytes, lowest first: 6400 is 0x1900 and becomes 00 19 00 00.
    for (int shift = 0; shift < 32; shift += 8) counts.values.push_back(uint8_t(bytes >> shift));
  }
  t.extra.push_back(counts);
  return kvtiff::BuildTiff(t);
}

// The inputs the cases use, made once per test in a private folder.
struct Inputs {
  // Must stay the first member: members are initialised in the order of declaration, and the paths
  // below are built from it.
  TempDir dir;
  std::string bmp = dir / "in.bmp";
  std::string bmp16 = dir / "sixteen.bmp";     // 16 bits per pixel: valid, refused by the BMP reader
  std::string tiff48 = dir / "rgb16.tif";      // three 16-bit samples: valid, refused by the TIFF reader
  std::string shortStrip = dir / "short.tif";  // rows 500 to 599 in a strip cut short
  std::string text = dir / "notes.txt";
  std::string cmp = dir / "good.cmp";
  std::string cut = dir / "cut.cmp";        // the compressed file without its last half
  std::string stream = dir / "stream.bin";  // a memory stream, not a compressed file
  std::string folder = dir / "folder";
  std::string full = dir / "full";  // a private full device
  // Stays false where a device node cannot be made; the cases that use the full device are then
  // skipped.
  bool haveFull = false;

  Inputs() {
    kvtest::WriteFile(bmp, kvtest::MakeBmp(64, 48, 8));
    kvtest::WriteFile(bmp16, kvtest::MakeBmp(40, 30, 16));
    kvtiff::TestTiff t;
    t.width = 20;
    t.height = 12;
    t.bitsPerSample = 16;
    t.samplesPerPixel = 3;
    t.photometric = 2;
    kvtiff::FillPattern(t);
    kvtest::WriteFile(tiff48, kvtiff::BuildTiff(t));
    kvtest::WriteFile(shortStrip, ShortStripTiff());
    const std::string words(100, 'x');  // longer than any image header
    kvtest::WriteFile(text, std::vector<uint8_t>(words.begin(), words.end()));
    // A constructor cannot use ASSERT, and the tests mean nothing without these files, so a failed
    // setup stops the program.
    if (CompressImageFile(bmp.c_str(), cmp.c_str(), 4.0f, 0, KORVANTA_KIND_BMP) != 1) std::abort();
    std::vector<uint8_t> c = kvtest::ReadFile(cmp);
    c.resize(c.size() / 2);
    kvtest::WriteFile(cut, c);
    const std::vector<uint8_t> raster = kvtest::MakeRaster(64, 48, 1);
    // The library takes height before width, while the test helpers take width first: 48, 64 here
    // is the same image as MakeRaster(64, 48, 1).
    std::vector<uint8_t> s(KorvantaMemoryStreamBound(48, 64, 1));
    uint32_t length = 0;
    if (!CompressImageMemory(raster.data(), 48, 64, 8, 1, s.data(), uint32_t(s.size()), &length, 4.0f, 0)) std::abort();
    // The buffer was made for the worst case; only the bytes really used make up the stream.
    s.resize(length);
    kvtest::WriteFile(stream, s);
    mkdir(folder.c_str(), 0755);
    haveFull = mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
  }
};

// The expected targetError is an errno value, or 0 when the target is not to blame, as with a
// source that cannot be read.
struct FileCase {
  const char* name;
  std::string source;
  std::string target;
  int32_t kind;  // compression only
  KorvantaStatus want;
  int targetError;
};

// Runs a compression or decompression case through the new form and the extended and classic forms.
void CheckFileCases(const Inputs& in, const std::vector<FileCase>& cases, bool compress) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target == in.full && !in.haveFull) continue;
    KorvantaCodecOptions o = Options();
    // Set to a value that no case expects, so the call has to write the field even when the answer
    // is 0.
    o.targetError = -1;
    Received messages;
    o.message = Collect;  // the refusals' texts are not this test's concern
    o.messageUser = &messages;
    const KorvantaStatus s =
        compress ? KorvantaCompressFile(c.source.c_str(), c.target.c_str(), 4.0f, 0, c.kind, &o, nullptr)
                 : KorvantaDecompressFile(c.source.c_str(), c.target.c_str(), &o);
    EXPECT_EQ(s, c.want) << KorvantaStatusText(s);
    EXPECT_EQ(o.targetError, c.targetError);
    const bool ok = c.want == KORVANTA_STATUS_OK;
    // The folder and the device belong to the fixture and serve several cases, so they are neither
    // removed nor expected to be missing after a failure.
    const bool existing = c.target == in.folder || c.target == in.full;
    if (!ok && !existing) {
      EXPECT_FALSE(kvtest::FileExists(c.target));  // a failed run leaves nothing behind
    }
    // Each form must start without a target, or a file left by the one before could hide a form
    // that writes nothing.
    if (!existing) std::remove(c.target.c_str());
    // The older forms are given no sink here, so their refusals go to standard output and are
    // swallowed. The capture ends before the checks, so that failure reports stay visible.
    StdoutCapture quiet;
    int32_t exError = -1;
    KorvantaOptions ex{};
    ex.threads = 1;
    ex.targetError = &exError;
    const int32_t exResult =
        compress ? KorvantaCompressImageFileEx(c.source.c_str(), c.target.c_str(), 4.0f, 0, c.kind, &ex, nullptr)
                 : KorvantaDecompressImageFileEx(c.source.c_str(), c.target.c_str(), &ex);
    if (!existing) std::remove(c.target.c_str());
    const int32_t classic = compress ? CompressImageFile(c.source.c_str(), c.target.c_str(), 4.0f, 0, c.kind)
                                     : DecompressImageFile(c.source.c_str(), c.target.c_str());
    quiet.Text();
    // The older forms know only 1 for success and 0 for failure. The extended one also reports the
    // target's error, which must match that of the new form.
    EXPECT_EQ(exResult, ok ? 1 : 0);
    EXPECT_EQ(exError, c.targetError);
    EXPECT_EQ(classic, ok ? 1 : 0);
    if (!existing) std::remove(c.target.c_str());
  }
}

TEST(CodecStatus, FileCompressionSaysWhatWentWrong) {
  Inputs in;
  const std::string out = in.dir / "out.cmp";
  CheckFileCases(in,
                 {
                     {"BMP source", in.bmp, out, KORVANTA_KIND_BMP, KORVANTA_STATUS_OK, 0},
                     {"missing source", in.dir / "missing.bmp", out, KORVANTA_KIND_BMP, KORVANTA_STATUS_IO_ERROR, 0},
                     {"a folder as source", in.folder, out, KORVANTA_KIND_BMP, KORVANTA_STATUS_IO_ERROR, 0},
                     {"16-bit BMP", in.bmp16, out, KORVANTA_KIND_BMP, KORVANTA_STATUS_UNSUPPORTED, 0},
                     {"16-bit RGB TIFF", in.tiff48, out, KORVANTA_KIND_TIFF, KORVANTA_STATUS_UNSUPPORTED, 0},
                     {"not an image", in.text, out, KORVANTA_KIND_BMP, KORVANTA_STATUS_UNSUPPORTED, 0},
                     {"unknown kind", in.bmp, out, 7, KORVANTA_STATUS_INVALID_ARGUMENT, 0},
                     {"empty target path", in.bmp, "", KORVANTA_KIND_BMP, KORVANTA_STATUS_INVALID_ARGUMENT, 0},
                     {"a folder as target", in.bmp, in.folder, KORVANTA_KIND_BMP, KORVANTA_STATUS_IO_ERROR, EISDIR},
                     {"target in a missing folder", in.bmp, in.dir / "no/out.cmp", KORVANTA_KIND_BMP,
                      KORVANTA_STATUS_IO_ERROR, ENOENT},
                     {"full device as target", in.bmp, in.full, KORVANTA_KIND_BMP, KORVANTA_STATUS_IO_ERROR, ENOSPC},
                 },
                 true);
}

// The rate-controlled file form reports each failure as the plain file form does, and leaves no target.
TEST(CodecStatus, RateFileFormSaysWhatThePlainFormSays) {
  Inputs in;
  const std::string out = in.dir / "out.cmp";
  // The same source, target and kind go through both forms and must give the same status. The
  // shortened TIFF strip covers a failure that appears only in the middle of reading.
  struct Case {
    const char* name;
    std::string source, target;
    int32_t kind;
    KorvantaStatus want;
  } cases[] = {
      {"BMP source", in.bmp, out, KORVANTA_KIND_BMP, KORVANTA_STATUS_OK},
      {"unknown kind", in.bmp, out, 7, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"empty target path", in.bmp, "", KORVANTA_KIND_BMP, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"missing source", in.dir / "missing.bmp", out, KORVANTA_KIND_BMP, KORVANTA_STATUS_IO_ERROR},
      {"16-bit BMP", in.bmp16, out, KORVANTA_KIND_BMP, KORVANTA_STATUS_UNSUPPORTED},
      {"TIFF strip cut short past the first tile row", in.shortStrip, out, KORVANTA_KIND_TIFF, KORVANTA_STATUS_DAMAGED},
      {"target in a missing folder", in.bmp, in.dir / "no/out.cmp", KORVANTA_KIND_BMP, KORVANTA_STATUS_IO_ERROR},
      {"a folder as target", in.bmp, in.folder, KORVANTA_KIND_BMP, KORVANTA_STATUS_IO_ERROR},
      {"full device as target", in.bmp, in.full, KORVANTA_KIND_BMP, KORVANTA_STATUS_IO_ERROR},
  };
  // One sink serves both forms. Its content is not checked; it keeps the refusals off standard
  // output.
  Received messages;
  KorvantaRateOptions rate = RateOptions(&messages);
  KorvantaCodecOptions plain = Options();
  plain.message = Collect;
  plain.messageUser = &messages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target == in.full && !in.haveFull) continue;
    const bool existing = c.target == in.folder || c.target == in.full;
    const KorvantaStatus plainStatus =
        KorvantaCompressFile(c.source.c_str(), c.target.c_str(), 4.0f, 0, c.kind, &plain, nullptr);
    // Without this, the file from the plain form would satisfy the existence check meant for the
    // rate form.
    if (!existing) std::remove(c.target.c_str());
    const KorvantaStatus rateStatus =
        KorvantaCompressImageFileRate(c.source.c_str(), c.target.c_str(), c.kind, &rate, nullptr);
    EXPECT_EQ(plainStatus, c.want) << KorvantaStatusText(plainStatus);
    EXPECT_EQ(rateStatus, c.want) << KorvantaStatusText(rateStatus);
    if (!existing) {
      EXPECT_EQ(kvtest::FileExists(c.target), c.want == KORVANTA_STATUS_OK);
      std::remove(c.target.c_str());
    }
  }
}

TEST(CodecStatus, FileDecompressionSaysWhatWentWrong) {
  // The cases pass kind 0, which decompression does not use. The status separates a file that is
  // no compressed file at all (a BMP, a memory stream) from one that is recognised but cut short.
  Inputs in;
  const std::string out = in.dir / "out.bmp";
  CheckFileCases(in,
                 {
                     {"compressed file", in.cmp, out, 0, KORVANTA_STATUS_OK, 0},
                     {"missing source", in.dir / "missing.cmp", out, 0, KORVANTA_STATUS_IO_ERROR, 0},
                     {"a folder as source", in.folder, out, 0, KORVANTA_STATUS_IO_ERROR, 0},
                     {"an image, not compressed", in.bmp, out, 0, KORVANTA_STATUS_NOT_COMPRESSED, 0},
                     {"a memory stream", in.stream, out, 0, KORVANTA_STATUS_NOT_COMPRESSED, 0},
                     {"cut short", in.cut, out, 0, KORVANTA_STATUS_DAMAGED, 0},
                     {"a folder as target", in.cmp, in.folder, 0, KORVANTA_STATUS_IO_ERROR, EISDIR},
                     {"full device as target", in.cmp, in.full, 0, KORVANTA_STATUS_IO_ERROR, ENOSPC},
                 },
                 false);
}

TEST(CodecStatus, NullPathsAreInvalidArguments) {
  Inputs in;
  const std::string out = in.dir / "out";
  EXPECT_EQ(KorvantaCompressFile(nullptr, out.c_str(), 1.0f, 0, KORVANTA_KIND_BMP, nullptr, nullptr),
            KORVANTA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(KorvantaCompressFile(in.bmp.c_str(), nullptr, 1.0f, 0, KORVANTA_KIND_BMP, nullptr, nullptr),
            KORVANTA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(KorvantaDecompressFile(nullptr, out.c_str(), nullptr), KORVANTA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(KorvantaDecompressFile(in.cmp.c_str(), nullptr, nullptr), KORVANTA_STATUS_INVALID_ARGUMENT);
  // One name serves both calls that had a usable target, so a single check shows that neither
  // created it.
  EXPECT_FALSE(kvtest::FileExists(out));
}

TEST(CodecStatus, MemoryCompressionSaysWhatWentWrong) {
  const std::vector<uint8_t> grey = kvtest::MakeRaster(64, 48, 1);
  std::vector<uint8_t> dest(KorvantaMemoryStreamBound(48, 64, 1));
  uint32_t fits = 0;
  // This first run has room for the worst case and finds the exact length; the cases then offer
  // just that much, or one byte less.
  ASSERT_EQ(KorvantaCompressMemory(grey.data(), 48, 64, 8, 1, dest.data(), uint32_t(dest.size()), &fits, 4.0f, 0,
                                   nullptr, nullptr),
            KORVANTA_STATUS_OK);
  // Most cases change one thing against the good call. The two-band case halves the height, since
  // 24 x 64 x 2 is the same 3072 bytes as 48 x 64, so only the number of bands is at fault.
  struct Case {
    const char* name;
    const uint8_t* source;
    int32_t height, width, bitsPerPixel, bands;
    uint8_t* dest;
    uint32_t capacity;
    // False passes a null pointer for the length result.
    bool length;
    KorvantaStatus want;
  } cases[] = {
      {"exact room", grey.data(), 48, 64, 8, 1, dest.data(), fits, true, KORVANTA_STATUS_OK},
      {"one byte short", grey.data(), 48, 64, 8, 1, dest.data(), fits - 1, true, KORVANTA_STATUS_BUFFER_TOO_SMALL},
      {"no room for the header", grey.data(), 48, 64, 8, 1, dest.data(), 10, true, KORVANTA_STATUS_BUFFER_TOO_SMALL},
      {"null source", nullptr, 48, 64, 8, 1, dest.data(), fits, true, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"null destination", grey.data(), 48, 64, 8, 1, nullptr, fits, true, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"null length", grey.data(), 48, 64, 8, 1, dest.data(), fits, false, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"zero width", grey.data(), 48, 0, 8, 1, dest.data(), fits, true, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"negative height", grey.data(), -48, 64, 8, 1, dest.data(), fits, true, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"two bands", grey.data(), 24, 64, 8, 2, dest.data(), fits, true, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"colour depth, one band", grey.data(), 48, 64, 24, 1, dest.data(), fits, true, KORVANTA_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value: a failed call must leave the caller's length as it was.
    uint32_t length = 12345;
    const KorvantaStatus s =
        KorvantaCompressMemory(c.source, c.height, c.width, c.bitsPerPixel, c.bands, c.dest, c.capacity,
                               c.length ? &length : nullptr, 4.0f, 0, nullptr, nullptr);
    EXPECT_EQ(s, c.want) << KorvantaStatusText(s);
    EXPECT_EQ(length, s == KORVANTA_STATUS_OK ? fits : 12345u);
    EXPECT_EQ(CompressImageMemory(c.source, c.height, c.width, c.bitsPerPixel, c.bands, c.dest, c.capacity,
                                  c.length ? &length : nullptr, 4.0f, 0),
              s == KORVANTA_STATUS_OK ? 1 : 0);
  }
}

TEST(CodecStatus, MemoryDecompressionSaysWhatWentWrong) {
  const std::vector<uint8_t> colour = kvtest::MakeRaster(40, 30, 3);
  std::vector<uint8_t> stream(KorvantaMemoryStreamBound(30, 40, 3));
  uint32_t length = 0;
  // Ratio 1 with mode 0 is lossless, which is what allows the exact comparison at the end.
  ASSERT_EQ(CompressImageMemory(colour.data(), 30, 40, 24, 3, stream.data(), uint32_t(stream.size()), &length, 1.0f, 0),
            1);
  std::vector<uint8_t> image(colour.size());
  const uint32_t room = uint32_t(image.size());
  const std::vector<uint8_t> text(200, 'x');
  struct Case {
    const char* name;
    const uint8_t* source;
    uint32_t length;
    uint8_t* dest;
    uint32_t capacity;
    KorvantaStatus want;
  } cases[] = {
      {"whole stream", stream.data(), length, image.data(), room, KORVANTA_STATUS_OK},
      {"not a stream", text.data(), uint32_t(text.size()), image.data(), room, KORVANTA_STATUS_NOT_COMPRESSED},
      {"cut short", stream.data(), length - 1, image.data(), room, KORVANTA_STATUS_DAMAGED},
      {"one byte short", stream.data(), length, image.data(), room - 1, KORVANTA_STATUS_BUFFER_TOO_SMALL},
      {"null source", nullptr, length, image.data(), room, KORVANTA_STATUS_INVALID_ARGUMENT},
      {"null destination", stream.data(), length, nullptr, room, KORVANTA_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KorvantaStatus s = KorvantaDecompressMemory(c.source, c.length, c.dest, c.capacity, nullptr);
    EXPECT_EQ(s, c.want) << KorvantaStatusText(s);
    EXPECT_EQ(DecompressImageMemory(c.source, c.length, c.dest, c.capacity, 0, 0), s == KORVANTA_STATUS_OK ? 1 : 0);
  }
  // Checked after all cases, several of which failed with this same buffer as their destination;
  // the image from the first case must still be intact.
  EXPECT_TRUE(image == colour);
  EXPECT_STREQ(KorvantaStatusText(KORVANTA_STATUS_BUFFER_TOO_SMALL), "destination too small");
}

// A newer caller's options: the layout known here followed by fields added later.
struct NewerOptions {
  // Must come first, because the library receives a pointer to this part together with the size of
  // the whole struct.
  KorvantaCodecOptions known;
  uint64_t later[4];
};

// Options smaller than the first layout are refused by every form; a larger size is read as far as
// its fields are known.
TEST(CodecStatus, OptionsSizeIsChecked) {
  Inputs in;
  const std::string out = in.dir / "out";
  const std::vector<uint8_t> grey = kvtest::MakeRaster(64, 48, 1);
  std::vector<uint8_t> dest(KorvantaMemoryStreamBound(48, 64, 1));
  std::vector<uint8_t> image(grey.size());
  uint32_t length = 0;
  // The order matters: the last call decodes the stream that the third one leaves in dest and
  // length. With refused options nothing is coded and length stays 0, but the size check must
  // still be what answers.
  auto all = [&](KorvantaCodecOptions* o) {
    std::vector<KorvantaStatus> s;
    s.push_back(KorvantaCompressFile(in.bmp.c_str(), out.c_str(), 1.0f, 0, KORVANTA_KIND_BMP, o, nullptr));
    s.push_back(KorvantaDecompressFile(in.cmp.c_str(), out.c_str(), o));
    s.push_back(KorvantaCompressMemory(grey.data(), 48, 64, 8, 1, dest.data(), uint32_t(dest.size()), &length, 1.0f, 0,
                                       o, nullptr));
    s.push_back(KorvantaDecompressMemory(dest.data(), length, image.data(), uint32_t(image.size()), o));
    return s;
  };
  // No size at all, a size that ends before targetError, and one byte less than the full layout.
  for (uint32_t size :
       {0u, uint32_t(offsetof(KorvantaCodecOptions, targetError)), uint32_t(sizeof(KorvantaCodecOptions) - 1)}) {
    SCOPED_TRACE(size);
    KorvantaCodecOptions o = Options();
    o.size = size;
    EXPECT_EQ(all(&o), std::vector<KorvantaStatus>(4, KORVANTA_STATUS_INVALID_ARGUMENT));
  }
  // Null options are allowed and mean the defaults.
  EXPECT_EQ(all(nullptr), std::vector<KorvantaStatus>(4, KORVANTA_STATUS_OK));
  EXPECT_TRUE(image == grey);

  NewerOptions newer{};
  // Larger than the layout the library knows, as a program built against later headers would pass.
  newer.known.size = sizeof newer;
  newer.known.threads = 2;
  Received messages;
  newer.known.message = Collect;
  newer.known.messageUser = &messages;
  EXPECT_EQ(all(&newer.known), std::vector<KorvantaStatus>(4, KORVANTA_STATUS_OK));
  newer.known.targetError = -1;
  // Both source and target are unusable here. The source is judged first, so the status is about
  // the image and targetError is set back to 0.
  EXPECT_EQ(
      KorvantaCompressFile(in.bmp16.c_str(), in.folder.c_str(), 1.0f, 0, KORVANTA_KIND_BMP, &newer.known, nullptr),
      KORVANTA_STATUS_UNSUPPORTED);
  EXPECT_EQ(newer.known.targetError, 0);
  // An exact match also shows that the four successful calls before sent no message.
  EXPECT_EQ(messages.text, kBmpRefusal);
  EXPECT_EQ(KorvantaDecompressFile(in.cmp.c_str(), in.folder.c_str(), &newer.known), KORVANTA_STATUS_IO_ERROR);
  EXPECT_EQ(newer.known.targetError, EISDIR);
}

// The sink gets exactly what the classic form prints, and standard output nothing.
TEST(CodecStatus, MessagesGoToTheSinkInsteadOfStandardOutput) {
  Inputs in;
  const std::string out = in.dir / "out.cmp";
  struct Case {
    std::string source;
    int32_t kind;
    const char* text;
  } cases[] = {
      {in.bmp16, KORVANTA_KIND_BMP, kBmpRefusal},
      {in.tiff48, KORVANTA_KIND_TIFF, kTiffRefusal},
      {in.text, KORVANTA_KIND_BMP, "打开的不是 BMP 文件！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StdoutCapture classicOutput;
    const int32_t classic = CompressImageFile(c.source.c_str(), out.c_str(), 1.0f, 0, c.kind);
    // Ends the capture before the first check, so that a failure report goes to the real output.
    const std::string printed = classicOutput.Text();
    EXPECT_EQ(classic, 0);
    EXPECT_EQ(printed, c.text);

    Received messages;
    KorvantaCodecOptions o = Options();
    o.message = Collect;
    o.messageUser = &messages;
    StdoutCapture sinkOutput;
    const KorvantaStatus s = KorvantaCompressFile(c.source.c_str(), out.c_str(), 1.0f, 0, c.kind, &o, nullptr);
    EXPECT_EQ(sinkOutput.Text(), "");
    EXPECT_EQ(s, KORVANTA_STATUS_UNSUPPORTED);
    EXPECT_EQ(messages.text, printed);
    // The whole text has to arrive in one call, not in pieces.
    EXPECT_EQ(messages.calls, 1);

    StdoutCapture defaultOutput;
    // Without options there is no sink, and the new form prints to standard output just as the
    // classic one does.
    EXPECT_EQ(KorvantaCompressFile(c.source.c_str(), out.c_str(), 1.0f, 0, c.kind, nullptr, nullptr),
              KORVANTA_STATUS_UNSUPPORTED);
    EXPECT_EQ(defaultOutput.Text(), printed);
  }
}

// The rate forms take the sink too; an older caller's options, which end before it, stay valid.
TEST(CodecStatus, RateOptionsCarryTheSinkAndAcceptTheOlderSize) {
  Inputs in;
  const std::string out = in.dir / "out.cmp";
  Received messages;
  KorvantaRateOptions o = RateOptions(&messages);
  StdoutCapture withSink;
  EXPECT_EQ(KorvantaCompressImageFileRate(in.bmp16.c_str(), out.c_str(), KORVANTA_KIND_BMP, &o, nullptr),
            KORVANTA_STATUS_UNSUPPORTED);
  EXPECT_EQ(withSink.Text(), "");
  EXPECT_EQ(messages.text, kBmpRefusal);

  // The size of the layout before the sink was added. The message fields are still set in memory
  // but lie beyond the stated size, so the library must ignore them and print instead.
  o.size = uint32_t(offsetof(KorvantaRateOptions, message));
  StdoutCapture older;
  const KorvantaStatus refused =
      KorvantaCompressImageFileRate(in.bmp16.c_str(), out.c_str(), KORVANTA_KIND_BMP, &o, nullptr);
  const KorvantaStatus coded =
      KorvantaCompressImageFileRate(in.bmp.c_str(), out.c_str(), KORVANTA_KIND_BMP, &o, nullptr);
  // Only the refused image printed anything; the successful run added nothing.
  EXPECT_EQ(older.Text(), kBmpRefusal);
  EXPECT_EQ(refused, KORVANTA_STATUS_UNSUPPORTED);
  EXPECT_EQ(coded, KORVANTA_STATUS_OK);
  // Still the single call from the first run, so the sink was not used once the size left it out.
  EXPECT_EQ(messages.calls, 1);

  // One byte below the older layout is no known layout any more and is refused, even with a good
  // source.
  o.size -= 1;
  EXPECT_EQ(KorvantaCompressImageFileRate(in.bmp.c_str(), out.c_str(), KORVANTA_KIND_BMP, &o, nullptr),
            KORVANTA_STATUS_INVALID_ARGUMENT);
}

}  // namespace
