// JPEG reading through libjpeg. Every libjpeg call that may fail runs in a function holding no
// object with a destructor, since the error handler leaves it by longjmp.
#include <cstdio>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "imageimport/readers.h"

namespace korvanta {
namespace import {

namespace {

constexpr long kMaxDecoderMemory = 1L << 30;

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr cinfo) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  e->manager.format_message(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

// Warnings that mean the pixels are incomplete end the decoding as errors do.
void OnJpegMessage(j_common_ptr cinfo, int level) {
  const int code = cinfo->err->msg_code;
  if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
                    code == JWRN_MUST_RESYNC || code == JWRN_NOT_SEQUENTIAL)) {
    OnJpegError(cinfo);
  }
}

class JpegSource : public RowSource {
 public:
  ~JpegSource() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  Outcome Open(FILE* file) {
    cinfo_.err = jpeg_std_error(&error_.manager);
    error_.manager.error_exit = OnJpegError;
    error_.manager.emit_message = OnJpegMessage;
    if (!Start(file)) return Damaged();
    layout_.width = cinfo_.output_width;
    layout_.height = cinfo_.output_height;
    layout_.channels = uint16_t(cinfo_.output_components);
    layout_.photometric = layout_.channels == 1 ? Photometric::kMinIsBlack : Photometric::kRgb;
    return Outcome::Ok();
  }

  Outcome ReadRow(uint8_t* row) override {
    if (!ReadLine(row)) return Damaged();
    return Outcome::Ok();
  }

 private:
  Outcome Damaged() const {
    if (unsupported_) return Outcome::Fail(KORVANTA_STATUS_UNSUPPORTED, unsupported_);
    return Outcome::Fail(KORVANTA_STATUS_DAMAGED, std::string("damaged JPEG file (") + error_.text + ")");
  }

  bool Start(FILE* file) {
    if (setjmp(error_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    // A progressive file's coefficients beyond this fail as "insufficient memory" instead of being allocated.
    cinfo_.mem->max_memory_to_use = kMaxDecoderMemory;
    jpeg_stdio_src(&cinfo_, file);
    jpeg_read_header(&cinfo_, TRUE);
    if (cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK) {
      unsupported_ = "CMYK JPEG files are not supported: more than 3 samples per pixel";
      return false;
    }
    cinfo_.out_color_space = cinfo_.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo_);
    return cinfo_.output_components == 1 || cinfo_.output_components == 3;
  }

  bool ReadLine(uint8_t* row) {
    if (setjmp(error_.jump)) return false;
    JSAMPROW rows[1] = {row};
    return jpeg_read_scanlines(&cinfo_, rows, 1) == 1;
  }

  jpeg_decompress_struct cinfo_{};
  JpegError error_{};
  bool created_ = false;
  const char* unsupported_ = nullptr;
};

}  // namespace

std::unique_ptr<RowSource> OpenJpeg(FILE* file, const ImportSettings&, Outcome* outcome) {
  std::unique_ptr<JpegSource> source(new JpegSource);
  *outcome = source->Open(file);
  if (!outcome->ok()) return nullptr;
  return source;
}

}  // namespace import
}  // namespace korvanta
