// PNG reading and writing through libpng. Every libpng call that may fail runs in a function
// holding no object with a destructor, since libpng leaves it by longjmp.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "common/byte_order.h"
#include "imageimport/image_writers.h"
#include "imageimport/readers.h"

namespace korvanta {
namespace import {

namespace {

// Text of the last libpng error. It lives outside the libpng structures, so it can still be read
// after they are destroyed.
struct PngMessage {
  char text[200];
};

// libpng requires that an error handler does not return. The text is copied first, cut to 199
// characters, and the jump then lands in the setjmp of whichever function made the libpng call.
void OnPngError(png_structp png, png_const_charp text) {
  PngMessage* m = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(m->text, sizeof m->text, "%s", text);
  png_longjmp(png, 1);
}

// Warnings neither stop the decoding nor get printed, as libpng's default handler would do.
void OnPngWarning(png_structp, png_const_charp) {}

Outcome Damaged(const PngMessage& m) {
  return Outcome::Fail(KORVANTA_STATUS_DAMAGED, std::string("damaged PNG file (") + m.text + ")");
}

constexpr png_alloc_size_t kMostChunkBytes = 16u << 20;
constexpr png_uint_32 kMostKeptChunks = 1000;

// libpng allocates a chunk's claimed length before reading it, and some chunks it reads whatever
// their length: every chunk up to the first image data must lie within the file. The file is left
// where it was.
bool ChunksBeforeImageInFile(FILE* file) {
  const long start = std::ftell(file);
  if (start < 0 || std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  // Skips the 8 signature bytes, whose content libpng checks later.
  bool ok = end >= start + 8 && std::fseek(file, start + 8, SEEK_SET) == 0;
  // at is the offset of a chunk's length field. With start 0, IHDR lies at 8 and holds 13 bytes,
  // so the next chunk is at 8 + 8 + 13 + 4 = 33. The walk ends well only at the first IDAT; a file
  // without one runs into a failed read and is refused.
  for (long at = start + 8; ok;) {
    uint8_t head[8];
    ok = std::fread(head, 1, 8, file) == 8;
    if (!ok) break;
    // Held in 64 bits so that adding the CRC's 4 bytes to a length near 4 GiB cannot wrap round to
    // a small number.
    const uint64_t length = png_get_uint_32(head);
    ok = length + 4 <= uint64_t(end - at - 8);  // data and CRC
    if (!ok || std::memcmp(head + 4, "IDAT", 4) == 0) break;
    at += long(8 + length + 4);
    ok = std::fseek(file, at, SEEK_SET) == 0;
  }
  // The position is restored after a failure too, and failing to restore it counts as failure.
  return std::fseek(file, start, SEEK_SET) == 0 && ok;
}

// Delivers 8-bit grey or RGB rows whatever the PNG's own colour type. Open does all the setting
// up; after that ReadRow may be called at most once per image row, either decoding on demand or
// copying from an image that was decoded whole because its rows are interlaced.
class PngSource : public RowSource {
 public:
  // libpng accepts pointers that are still null, so an Open that stopped early is cleaned up here
  // as well.
  ~PngSource() override { png_destroy_read_struct(&png_, &info_, nullptr); }

  Outcome Open(FILE* file, const ImportSettings& settings) {
    // libpng keeps the address of message_, so the object must stay where it is from now on.
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message_, OnPngError, OnPngWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) return Outcome::Fail(KORVANTA_STATUS_OUT_OF_MEMORY, "out of memory");
    // Width and height are each limited to 1048576; a larger image fails while the header is read.
    png_set_user_limits(png_, 1u << 20, 1u << 20);
    // A chunk's claimed length is allocated before its bytes are read: bound what a chunk may claim
    // and how many ancillary chunks are kept.
    png_set_chunk_malloc_max(png_, kMostChunkBytes);
    png_set_chunk_cache_max(png_, kMostKeptChunks);
    if (!ChunksBeforeImageInFile(file)) {
      std::snprintf(message_.text, sizeof message_.text, "a chunk reaches past the end of the file");
      return Damaged(message_);
    }
    png_init_io(png_, file);
    // The order is fixed: the colour type is known only after the header, and the transforms must
    // be chosen before UpdateInfo makes libpng apply them to its row format.
    if (!ReadHeader()) return Damaged(message_);
    Outcome o = ChooseTransforms(settings);
    if (!o.ok()) return o;
    if (!UpdateInfo()) return Damaged(message_);
    // More than one pass means that no row is complete before the last pass, so rows cannot be
    // handed out one by one.
    if (passes_ > 1) return ReadInterlaced();
    return Outcome::Ok();
  }

  Outcome ReadRow(uint8_t* row) override {
    if (!whole_.empty()) {
      const size_t n = size_t(layout_.RowBytes());
      // next_ is not checked against the height: the caller must not ask for more rows than the
      // layout has.
      std::memcpy(row, whole_.data() + n * next_++, n);
      return Outcome::Ok();
    }
    if (!ReadOneRow(row)) return Damaged(message_);
    return Outcome::Ok();
  }

 private:
  // Each function that calls libpng sets its own jump target, because a longjmp into a function
  // that has already returned is undefined.
  bool ReadHeader() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_info(png_, info_);
    return true;
  }

  bool UpdateInfo() {
    if (setjmp(png_jmpbuf(png_))) return false;
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    // Callers size their row buffers from the layout, so a transform result of another length must
    // be refused before any row is written into them.
    return png_get_rowbytes(png_, info_) == layout_.RowBytes();
  }

  bool ReadOneRow(uint8_t* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
  }

  bool ReadAllRows(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_image(png_, rows);
    return true;
  }

  Outcome ReadInterlaced() {
    const size_t n = size_t(layout_.RowBytes());
    // The whole image must fit 2 GiB: 30000 x 30000 RGB pixels need 2.7 billion bytes and are
    // refused.
    if (uint64_t(n) * layout_.height > (uint64_t(1) << 31)) {
      return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED, "interlaced PNG too large");
    }
    whole_.assign(n * layout_.height, 0);
    std::vector<png_bytep> rows(layout_.height);
    for (uint32_t y = 0; y < layout_.height; ++y) rows[y] = whole_.data() + n * y;
    if (!ReadAllRows(rows.data())) return Damaged(message_);
    return Outcome::Ok();
  }

  // True if every palette colour has equal red, green and blue, in whatever order the levels come.
  // A missing palette gives false.
  bool GreyPalette() const {
    png_colorp colours = nullptr;
    int count = 0;
    if (!png_get_PLTE(png_, info_, &colours, &count)) return false;
    for (int i = 0; i < count; ++i) {
      if (colours[i].red != colours[i].green || colours[i].green != colours[i].blue) return false;
    }
    return true;
  }

  // Settles which conversions libpng applies and describes their result, not the file's own
  // format, in layout_. UpdateInfo then checks the two against each other.
  Outcome ChooseTransforms(const ImportSettings& settings) {
    const int type = png_get_color_type(png_, info_);
    const int depth = png_get_bit_depth(png_, info_);
    if (depth == 16) {
      return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED,
                           "16-bit PNG samples are not supported: images are stored with 8-bit samples "
                           "(convert the file to 8 bits per sample first)");
    }
    // Transparency counts as alpha also when it comes as a tRNS chunk, which palette images and
    // those with a single transparent colour use.
    const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png_, info_, PNG_INFO_tRNS);
    if (alpha && !settings.dropAlpha) return AlphaRefused();
    layout_.width = png_get_image_width(png_, info_);
    layout_.height = png_get_image_height(png_, info_);
    // tRNS transparency is first made a real alpha channel and then removed like any other,
    // leaving just the colour samples.
    if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
    if (type & PNG_COLOR_MASK_ALPHA || png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_strip_alpha(png_);
    bool grey = !(type & PNG_COLOR_MASK_COLOR);
    if (type == PNG_COLOR_TYPE_PALETTE) {
      png_set_palette_to_rgb(png_);
      if (GreyPalette()) {
        // Indices become the grey levels themselves, so no palette has to be kept. The 1 means
        // convert without complaint and -1 asks for the default weights, which do not matter when
        // the three components are equal.
        png_set_rgb_to_gray_fixed(png_, 1, -1, -1);
        grey = true;
      }
    } else if (grey && depth < 8) {
      // Spreads small samples over the full range: a 2-bit 2 becomes 170 and a 4-bit 15 becomes
      // 255.
      png_set_expand_gray_1_2_4_to_8(png_);
    }
    layout_.channels = grey ? 1 : 3;
    layout_.bitsPerSample = 8;
    layout_.photometric = grey ? Photometric::kMinIsBlack : Photometric::kRgb;
    return Outcome::Ok();
  }

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngMessage message_{};
  int passes_ = 1;
  // Filled only for interlaced images; ReadRow takes being empty as the sign to decode on demand.
  std::vector<uint8_t> whole_;
  uint32_t next_ = 0;
};

// Returns false both when libpng fails and when the source does; failure tells them apart, staying
// ok in the first case. The row buffer comes from the caller because a longjmp would skip its
// destructor here.
bool WritePngFile(png_structp png, png_infop info, RowSource& source, png_bytep row, Outcome* failure) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, so the two bytes of each sample in the rows are
  // exchanged. libpng wants this set after the header is written.
  if (source.layout().bitsPerSample == 16) png_set_swap(png);
  for (uint32_t y = 0; y < source.layout().height; ++y) {
    *failure = source.ReadRow(row);
    if (!failure->ok()) return false;
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

bool SetPngHeader(png_structp png, png_infop info, const RasterLayout& l, const std::vector<png_color>& palette) {
  if (setjmp(png_jmpbuf(png))) return false;
  int type = l.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  if (!palette.empty()) type = PNG_COLOR_TYPE_PALETTE;
  png_set_IHDR(png, info, l.width, l.height, l.bitsPerSample, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
  return true;
}

}  // namespace

Outcome AlphaRefused() {
  return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED,
                       "the image has an alpha channel, which the codec cannot store (drop it with --drop-alpha)");
}

// The file stays the caller's and has to remain open as long as the source is used. On failure the
// result is null and outcome says why.
std::unique_ptr<RowSource> OpenPng(FILE* file, const ImportSettings& settings, Outcome* outcome) {
  std::unique_ptr<PngSource> source(new PngSource);
  *outcome = source->Open(file, settings);
  if (!outcome->ok()) return nullptr;
  return source;
}

Outcome WritePng(FILE* file, RowSource& source) {
  const RasterLayout& l = source.layout();
  PngMessage message{};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    return Outcome::Fail(KORVANTA_STATUS_OUT_OF_MEMORY, "out of memory");
  }
  std::vector<png_color> palette;
  // A palette that is a plain grey ramp is dropped: its indices already are grey levels, so the
  // image is written as greyscale.
  if (l.photometric == Photometric::kPalette && !IsGreyRamp(l.palette)) {
    // Takes whole triples only, and no more than the 256 entries PNG allows.
    for (size_t i = 0; i + 2 < l.palette.size() && palette.size() < 256; i += 3) {
      palette.push_back(png_color{l.palette[i], l.palette[i + 1], l.palette[i + 2]});
    }
  }
  std::vector<uint8_t> row(size_t(l.RowBytes()));
  Outcome failure;
  bool ok = SetPngHeader(png, info, l, palette);
  if (ok) {
    png_init_io(png, file);
    ok = WritePngFile(png, info, source, row.data(), &failure);
  }
  png_destroy_write_struct(&png, &info);
  // A failure of the source comes first, since it names the real cause; libpng's message would be
  // empty then.
  if (!failure.ok()) return failure;
  if (!ok || std::fflush(file) != 0) {
    return Outcome::Fail(KORVANTA_STATUS_IO_ERROR, std::string("the PNG file could not be written (") + message.text + ")");
  }
  return Outcome::Ok();
}

}  // namespace import
}  // namespace korvanta
