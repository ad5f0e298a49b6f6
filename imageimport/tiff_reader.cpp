// TIFF and BigTIFF reading through libtiff: every compression it decodes, strips or tiles,
// chunky or planar samples. Rows are delivered a strip or a row of tiles at a time.
#include <sys/stat.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "common/byte_order.h"
#include "imageimport/readers.h"

namespace korvanta {
namespace import {

namespace {

// Bounds both the band buffer and the buffer for one decoded strip or tile, at 1 GiB each.
constexpr uint64_t kMaxBandBytes = uint64_t(1) << 30;
// A decoded image may be this many times the bytes that code it (beyond a floor every file gets):
// far above what real coding reaches, low enough that a few lying bytes cannot claim gigabytes.
constexpr uint64_t kMaxExpansion = 65536;
// Images of up to 64 MiB decoded skip the expansion test in CheckCodedBytes.
constexpr uint64_t kExpansionFloor = uint64_t(64) << 20;
constexpr tmsize_t kMaxAllocation = tmsize_t(1) << 30;

// The GeoTIFF tags carried into the stored image.
constexpr uint16_t kGeoTags[] = {33550, 33920, 33922, 34264, 34735, 34736, 34737};

// Keeps the first message only, cut to the buffer size, so the text names the earliest error and
// not those that follow from it. user is the error_ string of the TiffSource. Returning 1 tells
// libtiff the message is handled, which keeps its global handler from printing it.
int OnTiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  std::string* text = static_cast<std::string*>(user);
  if (text->empty()) {
    char buffer[256];
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    *text = std::string(module ? module : "libtiff") + ": " + buffer;
  }
  return 1;
}

int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Outcome Unsupported(const std::string& why) {
  return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED, "unsupported TIFF image: " + why);
}

// Open settles the layout and the band size without decoding pixels; ReadRow then decodes one band
// at a time, when a row outside the current one is wanted. band_ holds all samples of the file
// interleaved, extra ones included, and ReadRow picks, mirrors and converts them for the caller.
// libtiff holds a pointer to error_, so the handle is closed in the destructor body, while that
// member still exists.
class TiffSource : public RowSource {
 public:
  ~TiffSource() override {
    if (tif_) TIFFClose(tif_);
  }

  Outcome Open(const std::string& path, const ImportSettings& settings) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return Outcome::Fail(KORVANTA_STATUS_OUT_OF_MEMORY, "out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, &error_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxAllocation);
    tif_ = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tif_) return Damaged();
    // ReadLayout comes first because the later steps use its size, sample count and sample width.
    // CheckCodedBytes precedes PlanBands so that the band buffer is allocated only for a file with
    // enough coded data.
    Outcome o = ReadLayout(settings);
    if (!o.ok()) return o;
    ReadGeoTags();
    o = CheckCodedBytes(path);
    if (!o.ok()) return o;
    return PlanBands();
  }

  Outcome ReadRow(uint8_t* row) override {
    // For bottom-up files the rows are fetched from the end: with height 10, the first call reads
    // stored row 9.
    const uint32_t y = bottomUp_ ? layout_.height - 1 - next_ : next_;
    ++next_;
    if (y < bandFirst_ || y >= bandFirst_ + bandRows_) {
      // Rounds down to the first row of the band. With bands of 4 rows and height 10, row 9 loads
      // the band at 8, which also serves row 8; row 7 then loads the band at 4. Going up or down,
      // each band is decoded once.
      Outcome o = LoadBand(y / bandHeight_ * bandHeight_);
      if (!o.ok()) return o;
    }
    const uint32_t width = layout_.width;
    const uint8_t* src = band_.data() + size_t(y - bandFirst_) * width * spp_ * sampleBytes_;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t from = mirror_ ? width - 1 - x : x;
      const uint8_t* s = src + size_t(from) * spp_ * sampleBytes_;
      // Copies the first channels samples of the spp_ stored ones, which is how a dropped alpha
      // sample disappears.
      for (uint16_t c = 0; c < layout_.channels; ++c) {
        if (sampleBytes_ == 2) {
          uint16_t v;
          std::memcpy(&v, s + 2 * c, 2);
          PutLE16(row + 2 * (size_t(x) * layout_.channels + c), v);
        } else {
          // levels_ is filled for grey below 8 bits only; palette indices and 8-bit samples pass
          // unchanged.
          row[size_t(x) * layout_.channels + c] = levels_.empty() ? s[c] : levels_[s[c]];
        }
      }
    }
    return Outcome::Ok();
  }

 private:
  Outcome Damaged() const {
    return Outcome::Fail(KORVANTA_STATUS_DAMAGED, "damaged TIFF file" + (error_.empty() ? "" : " (" + error_ + ")"));
  }

  Outcome ReadLayout(const ImportSettings& settings);
  Outcome ReadPalette(uint16_t bits);
  void ReadGeoTags();
  Outcome PlanBands();
  Outcome CheckCodedBytes(const std::string& path);
  Outcome LoadBand(uint32_t first);
  Outcome LoadPiece(uint32_t index, uint32_t x0, uint32_t width, uint32_t rows, uint16_t firstSample,
                    uint16_t samples);

  TIFF* tif_ = nullptr;
  std::string error_;
  uint16_t spp_ = 1;          // samples per pixel in the file
  uint16_t bits_ = 8;         // bits per sample in the file
  uint16_t sampleBytes_ = 1;  // bytes per sample in the band
  bool planar_ = false;
  bool tiled_ = false;
  bool mirror_ = false;
  bool bottomUp_ = false;
  uint32_t tileWidth_ = 0;
  uint32_t bandHeight_ = 0;  // rows per strip or tile
  uint32_t bandFirst_ = 0;
  uint32_t bandRows_ = 0;
  uint32_t next_ = 0;
  std::vector<uint8_t> levels_;  // sub-byte grey values to 8-bit levels
  std::vector<uint8_t> band_;    // samples of the band, one byte each or two in host order
  std::vector<uint8_t> piece_;   // one encoded strip or tile, decoded
};

// Checks that the image is one the rows can represent and fills layout_ with the fields the band
// code depends on. Refused are float and complex samples, orientations that swap rows with
// columns, other colour spaces, and extra samples that are not a single alpha channel.
Outcome TiffSource::ReadLayout(const ImportSettings& settings) {
  uint32_t width = 0, height = 0;
  uint16_t photometric = 0, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, compression = 1;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  if (!TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0) {
    return Damaged();
  }
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp_);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits_);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
  // A file without this tag is read as min-is-white.
  if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISWHITE;
  if (format == SAMPLEFORMAT_IEEEFP || format == SAMPLEFORMAT_COMPLEXIEEEFP) {
    return Unsupported("floating-point samples");
  }
  if (format == SAMPLEFORMAT_COMPLEXINT) return Unsupported("complex samples");
  // Orientations up to this one only flip rows or columns, which ReadRow can do with one band in
  // memory; the higher ones exchange the axes.
  if (orientation > ORIENTATION_BOTLEFT) return Unsupported("rotated orientation " + std::to_string(orientation));
  mirror_ = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT;
  bottomUp_ = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT;
  // With one sample per pixel both arrangements are the same, so such files take the chunky path.
  planar_ = planar == PLANARCONFIG_SEPARATE && spp_ > 1;

  uint16_t base = 1;
  if (photometric == PHOTOMETRIC_RGB) {
    base = 3;
  } else if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    // Has libtiff deliver full RGB samples instead of subsampled YCbCr. It must be set before
    // LoadPiece asks for strip or tile sizes, since those depend on this mode.
    TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    base = 3;
  } else if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE &&
             photometric != PHOTOMETRIC_PALETTE) {
    return Unsupported("colour space " + std::to_string(photometric) + " (only grey, palette and RGB)");
  }
  if (spp_ < base) return Damaged();
  if (spp_ > base) {
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    // Alpha means exactly one sample beyond the base, declared as alpha: two samples for grey or
    // palette, four for RGB. extra is read only once the count is known to be 1.
    const bool alpha = spp_ == base + 1 && extraCount == 1 &&
                       (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    if (!alpha) {
      return Unsupported(std::to_string(spp_) + " samples per pixel (at most 3: grey, palette or RGB)");
    }
    if (!settings.dropAlpha) return AlphaRefused();
  }
  if (base == 3 && bits_ != 8) {
    return Unsupported(std::to_string(bits_) + "-bit colour (colour images need 8 bits per sample)");
  }
  if (bits_ != 1 && bits_ != 2 && bits_ != 4 && bits_ != 8 && bits_ != 16) {
    return Unsupported(std::to_string(bits_) + "-bit samples");
  }
  if (bits_ == 16 && photometric == PHOTOMETRIC_PALETTE) return Unsupported("16-bit palette");
  sampleBytes_ = bits_ == 16 ? 2 : 1;
  layout_.width = width;
  layout_.height = height;
  layout_.channels = base;
  layout_.bitsPerSample = bits_ == 16 ? 16 : 8;
  if (base == 3) {
    layout_.photometric = Photometric::kRgb;
  } else if (photometric == PHOTOMETRIC_PALETTE) {
    // Indices below 8 bits are kept as they are, one per byte, and levels_ stays empty, so they
    // still point at the right palette entry.
    return ReadPalette(bits_);
  } else if (bits_ >= 8) {
    layout_.photometric = photometric == PHOTOMETRIC_MINISWHITE ? Photometric::kMinIsWhite : Photometric::kMinIsBlack;
  } else {
    // 1, 2 and 4-bit grey become 8-bit levels, black 0 and white 255.
    layout_.photometric = Photometric::kMinIsBlack;
    const uint32_t top = (1u << bits_) - 1;
    // Sized for every byte value, so the lookup in ReadRow cannot leave the table.
    levels_.resize(256, 0);
    for (uint32_t v = 0; v <= top; ++v) {
      const uint32_t level = photometric == PHOTOMETRIC_MINISWHITE ? top - v : v;
      // Spreads the values evenly over 0 to 255: 2-bit samples 0, 1, 2, 3 become 0, 85, 170, 255,
      // or the reverse for min-is-white.
      levels_[v] = uint8_t(level * 255 / top);
    }
  }
  return Outcome::Ok();
}

// ReadLayout has refused 16-bit palettes, so there are at most 256 entries and the 768 bytes
// suffice; entries beyond a shorter map stay black. The three arrays belong to libtiff and are not
// freed here.
Outcome TiffSource::ReadPalette(uint16_t bits) {
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(tif_, TIFFTAG_COLORMAP, &red, &green, &blue)) return Damaged();
  const uint32_t count = 1u << bits;
  // Maps written with 8-bit values are taken as they are, 16-bit ones by their high byte.
  bool eightBit = true;
  // One value of 256 or more anywhere makes the whole map 16-bit: 0xFF00 then becomes 255 by the
  // shift of 8.
  for (uint32_t i = 0; i < count; ++i) eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
  const int shift = eightBit ? 0 : 8;
  layout_.photometric = Photometric::kPalette;
  layout_.palette.assign(768, 0);
  for (uint32_t i = 0; i < count; ++i) {
    layout_.palette[3 * i] = uint8_t(red[i] >> shift);
    layout_.palette[3 * i + 1] = uint8_t(green[i] >> shift);
    layout_.palette[3 * i + 2] = uint8_t(blue[i] >> shift);
  }
  return Outcome::Ok();
}

// Copies the listed tags that are present into layout_.geoTags as little-endian bytes. A tag that
// is absent, empty or of another type than double, short or ASCII is left out without failing the
// import.
void TiffSource::ReadGeoTags() {
  for (uint16_t tag : kGeoTags) {
    const TIFFField* field = TIFFFindField(tif_, tag, TIFF_ANY);
    if (!field) continue;
    const TIFFDataType type = TIFFFieldDataType(field);
    uint32_t count = 0;
    void* data = nullptr;
    bool ok = false;
    if (TIFFFieldPassCount(field)) {
      // TIFFGetField writes the count through an untyped argument, so the variable must have the
      // width the field uses: 32 bits for TIFF_VARIABLE2, 16 bits in the other branch.
      if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
        ok = TIFFGetField(tif_, tag, &count, &data) == 1;
      } else {
        uint16_t shortCount = 0;
        ok = TIFFGetField(tif_, tag, &shortCount, &data) == 1;
        count = shortCount;
      }
    } else if (type == TIFF_ASCII) {
      ok = TIFFGetField(tif_, tag, &data) == 1 && data;
      // No count comes with these strings, so it is taken from the text with its closing NUL:
      // "abc" counts 4.
      if (ok) count = uint32_t(std::strlen(static_cast<const char*>(data)) + 1);
    }
    if (!ok || !data || count == 0) continue;
    RawTag raw;
    raw.tag = tag;
    raw.count = count;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (type == TIFF_DOUBLE) {
      raw.type = 12;
      raw.values.resize(size_t(count) * 8);
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t bits;
        std::memcpy(&bits, p + 8 * i, 8);
        PutLE64(raw.values.data() + 8 * i, bits);
      }
    } else if (type == TIFF_SHORT) {
      raw.type = 3;
      raw.values.resize(size_t(count) * 2);
      for (uint32_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        PutLE16(raw.values.data() + 2 * i, v);
      }
    } else if (type == TIFF_ASCII) {
      raw.type = 2;
      raw.values.assign(p, p + count);
    } else {
      continue;
    }
    layout_.geoTags.push_back(std::move(raw));
  }
}

// Every strip or tile lies within the file, and together they could decode to the image.
Outcome TiffSource::CheckCodedBytes(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Damaged();
  const uint64_t fileSize = uint64_t(st.st_size);
  const uint32_t pieces = TIFFIsTiled(tif_) ? TIFFNumberOfTiles(tif_) : TIFFNumberOfStrips(tif_);
  uint64_t coded = 0;
  for (uint32_t i = 0; i < pieces; ++i) {
    const uint64_t offset = TIFFGetStrileOffset(tif_, i);
    const uint64_t length = TIFFGetStrileByteCount(tif_, i);
    // Compares with the space left after offset, because offset + length could wrap around. In a
    // file of 1000 bytes, offset 900 leaves 100, so a length of 200 is refused.
    if (offset > fileSize || length > fileSize - offset) return Damaged();
    coded += length;
  }
  // Counted as the band stores it, where a sample below 8 bits takes a whole byte.
  const uint64_t imageBytes = uint64_t(layout_.width) * layout_.height * spp_ * sampleBytes_;
  // An image of 1 GiB, for example, needs at least 2^30 / 65536 = 16384 coded bytes.
  if (imageBytes > kExpansionFloor && imageBytes / kMaxExpansion > coded) return Damaged();
  return Outcome::Ok();
}

// Makes a band one strip or one row of tiles high and allocates its buffer, leaving the decoding
// to ReadRow.
Outcome TiffSource::PlanBands() {
  tiled_ = TIFFIsTiled(tif_) != 0;
  if (tiled_) {
    uint32_t tileLength = 0;
    if (!TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileWidth_) || !TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tileLength) ||
        tileWidth_ == 0 || tileLength == 0) {
      return Damaged();
    }
    bandHeight_ = tileLength;
  } else {
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // A missing tag defaults to a huge value that means a single strip, so it is cut to the image
    // height; a zero is raised to 1 because ReadRow divides by the result.
    bandHeight_ = std::min(std::max<uint32_t>(rowsPerStrip, 1), layout_.height);
  }
  // A tile may be taller than the image. Cutting the band to the height keeps band starts on tile
  // boundaries, as the only band then starts at row 0.
  bandHeight_ = std::min(bandHeight_, layout_.height);
  const uint64_t bandBytes = uint64_t(bandHeight_) * layout_.width * spp_ * sampleBytes_;
  if (bandBytes > kMaxBandBytes) return Unsupported("strips or tiles too large to decode");
  band_.assign(size_t(bandBytes), 0);
  // No rows are loaded yet, so the first ReadRow finds its row outside the band and loads one.
  bandRows_ = 0;
  return Outcome::Ok();
}

// first must be a multiple of bandHeight_, as ReadRow computes it, so that it is the top row of a
// strip or tile.
Outcome TiffSource::LoadBand(uint32_t first) {
  bandFirst_ = first;
  // The last band may be short: with height 10 and bands of 4, the one at row 8 has 2 rows.
  bandRows_ = std::min(bandHeight_, layout_.height - first);
  // Planar files keep each sample in strips or tiles of its own, so every plane is decoded
  // separately with one sample per pixel; chunky files need one pass with all samples.
  const uint16_t planes = planar_ ? spp_ : 1;
  const uint16_t samples = planar_ ? 1 : spp_;
  for (uint16_t plane = 0; plane < planes; ++plane) {
    if (!tiled_) {
      const uint32_t strip = TIFFComputeStrip(tif_, first, plane);
      Outcome o = LoadPiece(strip, 0, layout_.width, bandRows_, plane, samples);
      if (!o.ok()) return o;
      continue;
    }
    for (uint32_t x = 0; x < layout_.width; x += tileWidth_) {
      const uint32_t tile = TIFFComputeTile(tif_, x, first, 0, plane);
      // Tiles in the last column can reach past the image: at width 600 and tile width 256, the
      // tile at 512 contributes 88 pixels.
      Outcome o = LoadPiece(tile, x, std::min(tileWidth_, layout_.width - x), bandRows_, plane, samples);
      if (!o.ok()) return o;
    }
  }
  return Outcome::Ok();
}

// Decodes strip or tile index and spreads its rows x0 .. x0 + width - 1 over the band.
Outcome TiffSource::LoadPiece(uint32_t index, uint32_t x0, uint32_t width, uint32_t rows, uint16_t firstSample,
                              uint16_t samples) {
  // Decoded tile rows have the full tile width even at the right edge, so the row stride comes
  // from this and not from width.
  const uint32_t pieceWidth = tiled_ ? tileWidth_ : layout_.width;
  const uint64_t rowBits = uint64_t(pieceWidth) * samples * bits_;
  // Rows are padded to whole bytes: 10 one-bit pixels take 2.
  const uint64_t rowBytes = (rowBits + 7) / 8;
  const uint64_t need = rowBytes * rows;
  const tmsize_t size = tiled_ ? TIFFTileSize(tif_) : TIFFStripSize(tif_);
  if (size <= 0 || uint64_t(size) < need) return Damaged();
  if (uint64_t(size) > kMaxBandBytes) return Unsupported("strips or tiles too large to decode");
  piece_.resize(size_t(size));
  const tmsize_t got = tiled_ ? TIFFReadEncodedTile(tif_, index, piece_.data(), size)
                              : TIFFReadEncodedStrip(tif_, index, piece_.data(), size);
  // Compares with the rows that are used, not the full buffer size, because the last strip may
  // rightly decode to fewer bytes.
  if (got < 0 || uint64_t(got) < need) return Damaged();

  const uint32_t imageWidth = layout_.width;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* src = piece_.data() + rowBytes * r;
    uint8_t* dst = band_.data() + (size_t(r) * imageWidth + x0) * spp_ * sampleBytes_;
    // Rows of 8-bit chunky samples already have the band's arrangement and are copied whole.
    if (bits_ == 8 && samples == spp_) {
      std::memcpy(dst, src, size_t(width) * spp_);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x) {
      for (uint16_t s = 0; s < samples; ++s) {
        // The position in the band counts all samples of a pixel, the one in the piece only its
        // own. For plane 1 of planar 8-bit RGB, pixel 2 goes from byte 2 to byte 2 * 3 + 1 = 7.
        const size_t at = (size_t(x) * spp_ + firstSample + s) * sampleBytes_;
        const uint64_t i = uint64_t(x) * samples + s;
        if (bits_ == 16) {
          std::memcpy(dst + at, src + 2 * i, 2);
        } else if (bits_ == 8) {
          dst[at] = src[i];
        } else {
          const uint64_t bit = i * bits_;
          // The first sample sits in the highest bits, and 1, 2 or 4 bits never cross a byte
          // boundary. For 4-bit sample 3, bit is 12: byte 1, shifted by 8 - 4 - 4 = 0, masked with
          // 15, gives the low half.
          dst[at] = uint8_t((src[bit / 8] >> (8 - bits_ - bit % 8)) & ((1u << bits_) - 1));
        }
      }
    }
  }
  return Outcome::Ok();
}

}  // namespace

// On failure the source is destroyed on return, which closes the TIFF handle; the outcome keeps
// its own copy of the message.
std::unique_ptr<RowSource> OpenTiff(const std::string& path, const ImportSettings& settings, Outcome* outcome) {
  std::unique_ptr<TiffSource> source(new TiffSource);
  *outcome = source->Open(path, settings);
  if (!outcome->ok()) return nullptr;
  return source;
}

}  // namespace import
}  // namespace korvanta
