/*
 * Puts the image-file readers behind the row-by-row RowSource interface and decides which files
 * they may handle. BuiltinReaderAccepts reads the whole image once as a trial and then has libtiff
 * look for layouts to refuse. OpenBuiltin opens a file, describes its layout and returns a source
 * whose ReadRow delivers rows from the top down. Inside BuiltinSource, Open has to come first
 * because it fills the image info and header block, and Describe has to precede ReadRow because it
 * sizes the band buffer.
 */
#include "imageimport/builtin_access.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "imagefile/image_file.h"
#include "common/byte_order.h"

namespace korvanta {
namespace import {

namespace {

constexpr uint64_t kBandBytes = uint64_t(16) << 20;

// Returning 1 tells libtiff that the message has been dealt with, so its global handlers, which
// may print, aren't called.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Layouts the built-in TIFF reader delivers wrongly although it reads them.
bool ReadsTiffWrongly(const std::string& path) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // Failing to examine the file counts as no objection, here and when the open fails; the caller
  // has already read the image successfully.
  if (!options) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (!tif) return false;
  // These starting values stand when a tag can't be fetched.
  uint16_t spp = 1, planar = PLANARCONFIG_CONTIG, predictor = 1, photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  // Separate planes matter only with several samples, since a single plane is laid out the same
  // either way. Photometric values up to 3 cover the two grey senses, RGB and palette.
  const bool wrong = (planar == PLANARCONFIG_SEPARATE && spp > 1) || predictor != 1 || photometric > 3 ||
                     TIFFIsTiled(tif);
  TIFFClose(tif);
  return wrong;
}

class BuiltinSource : public RowSource {
 public:
  BuiltinSource(FILE* file, int32_t kind) : file_(file), kind_(kind), block_(kHeaderBlockCapacity, 0) {
    session_.SetEcho(false);
  }

  bool Open() {
    if (!OpenImageFile(session_, file_, kind_, info_, block_.data())) return false;
    // Later read calls must name the kind that was actually found.
    if (info_.formatCode == kFormatGeoTiff) kind_ = kKindGeoTiff;
    return info_.width != 0 && info_.height != 0 && info_.rowStride != 0;
  }

  bool ReadAll() {
    if (!ImageDataPresent(session_, kind_, info_)) return false;  // before sizing anything from the header
    // Open has refused a zero stride or height, so the division and the clamp's bounds are valid.
    // A stride of 3000 gives 16777216 / 3000 = 5592 rows per band, and a stride above 16 MiB still
    // gives one.
    const uint32_t rows = uint32_t(std::clamp<uint64_t>(kBandBytes / info_.rowStride, 1, info_.height));
    std::vector<uint8_t> band(size_t(rows) * info_.rowStride);
    for (uint32_t r = 0; r < info_.height; r += rows) {
      const uint32_t n = std::min(rows, info_.height - r);
      if (!ReadImageRows(session_, file_, kind_, info_, r, n, band.data())) return false;
    }
    return true;
  }

  // Depths below 8 bits are announced as 8-bit samples because Unpack widens each index to a byte.
  Outcome Describe() {
    const uint32_t bits = info_.bitsPerPixel;
    layout_.width = info_.width;
    layout_.height = info_.height;
    layout_.channels = bits == 24 ? 3 : 1;
    layout_.bitsPerSample = bits == 16 ? 16 : 8;
    if (bits == 24) {
      layout_.photometric = Photometric::kRgb;
    } else if (bits == 16) {
      layout_.photometric = Photometric::kMinIsBlack;
    } else if (bits == 1 || bits == 2 || bits == 4 || bits == 8) {
      layout_.photometric = Photometric::kPalette;
      // Three bytes for each of the 2^bits colours, so 4 bits give 48.
      layout_.palette.assign(size_t(3) << bits, 0);
      for (uint32_t i = 0; i < (1u << bits); ++i) {
        const uint8_t* e = block_.data() + 54 + 4 * i;  // blue, green, red, 0
        layout_.palette[3 * i] = e[2];
        layout_.palette[3 * i + 1] = e[1];
        layout_.palette[3 * i + 2] = e[0];
      }
      // When entry i is the grey i, the indices already are grey values and the palette can go.
      // This holds only at 8 bits: a 4-bit index of 15 would not mean white.
      if (bits == 8 && IsGreyRampPalette()) {
        layout_.photometric = Photometric::kMinIsBlack;
        layout_.palette.clear();
      }
    } else {
      return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED, "unsupported stored depth of " + std::to_string(bits) + " bits");
    }
    bandRows_ = uint32_t(std::clamp<uint64_t>(kBandBytes / info_.rowStride, 1, info_.height));
    band_.assign(size_t(bandRows_) * info_.rowStride, 0);
    return Outcome::Ok();
  }

  // Rows come strictly in order, one per call, so a caller makes at most height calls. A new band
  // is read only when the wanted row lies outside the current one.
  Outcome ReadRow(uint8_t* row) override {
    const uint32_t y = next_++;
    // BMP rows are stored bottom-up and read in any order; TIFF rows only forward, in bands.
    const bool bmp = kind_ == kKindBmp;
    const uint32_t fileRow = bmp ? info_.height - 1 - y : y;
    if (!loaded_ || fileRow < bandFirst_ || fileRow >= bandFirst_ + bandCount_) {
      // A BMP band ends at the wanted row because the following rows lie below it in the file.
      // With 100 rows and bands of 40, reads start at file rows 60, 20 and 0, the last one
      // overlapping the previous band; TIFF reads start at 0, 40 and 80.
      const uint32_t first = bmp ? (fileRow + 1 >= bandRows_ ? fileRow + 1 - bandRows_ : 0) : fileRow;
      const uint32_t count = std::min(bandRows_, info_.height - first);
      if (!ReadImageRows(session_, file_, kind_, info_, first, count, band_.data())) {
        return Outcome::Fail(KORVANTA_STATUS_IO_ERROR, "the decompressed image could not be read back");
      }
      loaded_ = true;
      bandFirst_ = first;
      bandCount_ = count;
    }
    const uint8_t* src = band_.data() + size_t(fileRow - bandFirst_) * info_.rowStride;
    Unpack(src, row);
    return Outcome::Ok();
  }

 private:
  bool IsGreyRampPalette() const {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint8_t* p = &layout_.palette[3 * i];
      if (p[0] != i || p[1] != i || p[2] != i) return false;
    }
    return true;
  }

  void Unpack(const uint8_t* src, uint8_t* row) const {
    const uint32_t bits = info_.bitsPerPixel;
    const uint32_t width = info_.width;
    if (bits == 24) {
      for (uint32_t x = 0; x < width; ++x) {  // B, G, R in the row buffers
        row[3 * x] = src[3 * x + 2];
        row[3 * x + 1] = src[3 * x + 1];
        row[3 * x + 2] = src[3 * x];
      }
    } else if (bits >= 8) {
      std::memcpy(row, src, size_t(layout_.RowBytes()));
    } else {
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t bit = x * bits;
        // Pixels are packed from the highest bit down. At 4 bits, pixel 3 starts at bit 12, so it
        // is the low half of byte 1 and the shift is 8 - 4 - 4 = 0.
        row[x] = uint8_t((src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
      }
    }
  }

  FILE* file_;
  int32_t kind_;
  ImageFileSession session_;
  ImageInfo info_;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> band_;
  uint32_t bandRows_ = 0;
  uint32_t bandFirst_ = 0;
  uint32_t bandCount_ = 0;
  bool loaded_ = false;
  uint32_t next_ = 0;
};

}  // namespace

bool BuiltinReaderAccepts(const std::string& path, int32_t kind) {
  if (kind != kKindBmp && kind != kKindTiff) return false;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  BuiltinSource source(file, kind);
  // Reading every row finds damage that the header alone wouldn't show.
  const bool read = source.Open() && source.ReadAll();
  std::fclose(file);
  return read && !(kind == kKindTiff && ReadsTiffWrongly(path));
}

// The source keeps using the file after this returns and doesn't close it, so the caller must keep
// it open while rows are read. The outcome pointer must be valid, as it is set on every path.
std::unique_ptr<RowSource> OpenBuiltin(FILE* file, int32_t kind, Outcome* outcome) {
  std::unique_ptr<BuiltinSource> source(new BuiltinSource(file, kind));
  if (!source->Open()) {
    *outcome = Outcome::Fail(KORVANTA_STATUS_IO_ERROR, "the decompressed image could not be read back");
    return nullptr;
  }
  *outcome = source->Describe();
  if (!outcome->ok()) return nullptr;
  return source;
}

}  // namespace import
}  // namespace korvanta
