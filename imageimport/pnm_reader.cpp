// Netpbm reading: P1 to P6 with at most 8 bits per sample.
#include <cctype>
#include <cstring>

#include "imageimport/readers.h"

namespace korvanta {
namespace import {

namespace {

// With both sides at most 2^30, the x += 8 stepping in ReadBitRow cannot wrap around in 32 bits.
constexpr uint32_t kMaxDimension = 1u << 30;

Outcome Damaged(const char* why) { return Outcome::Fail(KORVANTA_STATUS_DAMAGED, std::string("damaged PNM file (") + why + ")"); }

// Open parses the header and leaves the file at the first sample; ReadRow then reads on from
// there. The file position is the only record of the current row, so nothing else may move it
// between calls.
class PnmSource : public RowSource {
 public:
  explicit PnmSource(FILE* file) : file_(file) {}

  Outcome Open() {
    if (std::fgetc(file_) != 'P') return Damaged("no P signature");
    const int kind = std::fgetc(file_) - '0';
    if (kind < 1 || kind > 6) return Damaged("unknown variant");
    kind_ = kind;
    uint32_t width = 0, height = 0;
    if (!Number(&width) || !Number(&height)) return Damaged("bad header");
    // The bitmap variants P1 and P4 have no maximum value in their header, so 1 stands in and
    // their samples are 0 or 1.
    maxval_ = 1;
    if (kind != 1 && kind != 4 && !Number(&maxval_)) return Damaged("bad header");
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension || maxval_ == 0) {
      return Damaged("bad size");
    }
    if (maxval_ > 255) {
      return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED,
                           "16-bit PNM samples are not supported: images are stored with 8-bit samples");
    }
    // Number has left the byte after the last header number unread. Exactly one whitespace byte is
    // taken here, because the next byte is already pixel data and may itself have the value of a
    // space or newline.
    if (Binary() && !std::isspace(std::fgetc(file_))) return Damaged("bad header");
    layout_.width = width;
    layout_.height = height;
    layout_.channels = kind == 3 || kind == 6 ? 3 : 1;
    layout_.photometric = layout_.channels == 3 ? Photometric::kRgb : Photometric::kMinIsBlack;
    return Outcome::Ok();
  }

  Outcome ReadRow(uint8_t* row) override {
    const size_t n = size_t(layout_.RowBytes());
    if (kind_ == 4) return ReadBitRow(row);
    if (Binary()) {
      if (std::fread(row, 1, n, file_) != n) return Damaged("file ends early");
      // A byte cannot exceed 255, so neither the range check nor scaling is needed.
      if (maxval_ == 255) return Outcome::Ok();
      for (size_t i = 0; i < n; ++i) {
        if (row[i] > maxval_) return Damaged("sample above the maximum value");
        row[i] = Scale(row[i]);
      }
      return Outcome::Ok();
    }
    for (size_t i = 0; i < n; ++i) {
      uint32_t v = 0;
      // P1 digits may stand without separators: Number would read "0110" as one value, so each
      // digit is taken as a sample of its own.
      if (kind_ == 1) {
        int c;
        while ((c = std::fgetc(file_)) != EOF && (std::isspace(c) || c == '#')) {
          if (c == '#') SkipComment();
        }
        if (c != '0' && c != '1') return Damaged(c == EOF ? "file ends early" : "bad sample");
        v = uint32_t(c - '0');
      } else if (!Number(&v)) {
        return Damaged("bad sample");
      }
      if (v > maxval_) return Damaged("sample above the maximum value");
      row[i] = Scale(v);
    }
    return Outcome::Ok();
  }

 private:
  bool Binary() const { return kind_ >= 4; }

  uint8_t Scale(uint32_t v) const {
    if (kind_ == 1 || kind_ == 4) return v ? 0 : 255;  // 1 is black
    if (maxval_ == 255) return uint8_t(v);
    // Adding half of maxval_ rounds to nearest: with maxval_ 2, a sample of 1 gives (255 + 1) / 2
    // = 128, and 2 gives 255.
    return uint8_t((v * 255 + maxval_ / 2) / maxval_);
  }

  // The leftmost pixel is the highest bit, and each row starts on a new byte: a width of 10 takes
  // two bytes, of which the second supplies its top two bits and the rest are ignored.
  Outcome ReadBitRow(uint8_t* row) {
    for (uint32_t x = 0; x < layout_.width; x += 8) {
      const int c = std::fgetc(file_);
      if (c == EOF) return Damaged("file ends early");
      for (uint32_t b = 0; b < 8 && x + b < layout_.width; ++b) row[x + b] = Scale((uint32_t(c) >> (7 - b)) & 1);
    }
    return Outcome::Ok();
  }

  void SkipComment() {
    int c;
    while ((c = std::fgetc(file_)) != EOF && c != '\n' && c != '\r') {
    }
  }

  // A decimal number after whitespace and comments; leaves the byte after it unread.
  bool Number(uint32_t* out) {
    int c;
    while ((c = std::fgetc(file_)) != EOF && (std::isspace(c) || c == '#')) {
      if (c == '#') SkipComment();
    }
    if (c == EOF || !std::isdigit(c)) return false;
    uint64_t v = 0;
    for (; c != EOF && std::isdigit(c); c = std::fgetc(file_)) {
      v = v * 10 + uint32_t(c - '0');
      // Checked after each digit, so the 64-bit value cannot overflow however long the digit
      // string is.
      if (v > 0xFFFFFFFFu) return false;
    }
    // Puts back the byte that ended the number; Open needs it for the separator check before
    // binary samples.
    if (c != EOF) std::ungetc(c, file_);
    *out = uint32_t(v);
    return true;
  }

  FILE* file_;
  int kind_ = 0;
  uint32_t maxval_ = 255;
};

}  // namespace

std::unique_ptr<RowSource> OpenPnm(FILE* file, const ImportSettings&, Outcome* outcome) {
  std::unique_ptr<PnmSource> source(new PnmSource(file));
  *outcome = source->Open();
  if (!outcome->ok()) return nullptr;
  return source;
}

}  // namespace import
}  // namespace korvanta
