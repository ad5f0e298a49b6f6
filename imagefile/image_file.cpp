/*
 * Routes each image-file call to the BMP or TIFF code by file kind, and reports an unknown kind
 * through the session. An open fills the ImageInfo that the row reads then take as const. Both
 * TIFF kinds share the same functions, told apart by a geo flag. The session carries the last
 * message and the TIFF state from one call to the next, so a run must keep using the same one.
 */
#include "imagefile/image_file.h"

#include "imagefile/bmp_file.h"
#include "imagefile/tiff_file.h"

namespace korvanta {

const char kMsgUnsupportedKind[] = "本模块不支持的文件格式！";
const char kMsgFileNotOpen[] = "文件没有打开！";

void WriteToStandardOutput(void*, const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

ImageFileSession::ImageFileSession(MessageSink sink) : sink_(sink) {}
// Defaulted here and not in the header, because the unique_ptr members can only be destroyed where
// TIFDVar and TiffWriterState are complete types, which tiff_file.h provides.
ImageFileSession::~ImageFileSession() = default;

// The text is kept even when echo is off or the sink has no function. It must not be null, since
// it is assigned to a std::string.
void ImageFileSession::Message(const char* text) {
  lastMessage_ = text;
  if (echo_ && sink_.write) sink_.write(sink_.user, text);
}

// kKindGeoTiff ends in the default case: a GeoTIFF is opened as kKindTiff, and TiffOpen tells it
// apart through info.formatCode.
bool OpenImageFile(ImageFileSession& session, FILE* file, int32_t kind, ImageInfo& info, uint8_t* headerBlock) {
  switch (kind) {
    case kKindBmp:
      return BmpOpen(session, file, info, headerBlock);
    case kKindTiff:
      return TiffOpen(session, file, info, headerBlock);
    default:
      session.Message(kMsgUnsupportedKind);
      return false;
  }
}

bool ReadImageRows(ImageFileSession& session, FILE* file, int32_t kind, const ImageInfo& info, uint32_t firstRow,
                   uint32_t rowCount, uint8_t* dest) {
  switch (kind) {
    case kKindBmp:
      return BmpReadRows(session, file, info, firstRow, rowCount, dest);
    case kKindTiff:
      // TiffOpen sets headerSize as its last step, so zero in a fresh ImageInfo means that no open
      // has succeeded.
      if (info.headerSize == 0) return false;
      return TiffReadRows(session, file, info, firstRow, rowCount, dest, false);
    case kKindGeoTiff:
      if (info.headerSize == 0) {
        session.Message(kMsgFileNotOpen);
        return false;
      }
      return TiffReadRows(session, file, info, firstRow, rowCount, dest, true);
    default:
      session.Message(kMsgUnsupportedKind);
      return false;
  }
}

bool ImageDataPresent(ImageFileSession& session, int32_t kind, const ImageInfo& info) {
  switch (kind) {
    case kKindBmp:
      return true;  // the open checks the rows against the file's size
    case kKindTiff:
    case kKindGeoTiff:
      return TiffDataPresent(session, info);
    default:
      session.Message(kMsgUnsupportedKind);
      return false;
  }
}

bool WriteImageHeader(ImageFileSession& session, FILE* file, const ImageInfo& info, int32_t kind,
                      const uint8_t* headerBlock) {
  switch (kind) {
    case kKindBmp:
      return BmpWriteHeader(session, file, info, headerBlock);
    case kKindTiff:
    case kKindGeoTiff:
      return TiffWriteHeader(session, file, info, headerBlock, kind == kKindGeoTiff);
    default:
      session.Message(kMsgUnsupportedKind);
      return false;
  }
}

bool WriteImageRows(ImageFileSession& session, FILE* file, const ImageInfo& info, int32_t kind, uint32_t firstRow,
                    uint32_t rowCount, const uint8_t* src) {
  switch (kind) {
    case kKindBmp:
      return BmpWriteRows(session, file, info, firstRow, rowCount, src);
    case kKindTiff:
    case kKindGeoTiff:
      return TiffWriteRows(session, file, info, firstRow, rowCount, src, kind == kKindGeoTiff);
    default:
      session.Message(kMsgUnsupportedKind);
      return false;
  }
}

}  // namespace korvanta
