// Image-file access: the four operations the codec drivers use, dispatched by file kind.
#ifndef KORVANTA_IMAGEFILE_IMAGE_FILE_H
#define KORVANTA_IMAGEFILE_IMAGE_FILE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "korvanta/korvanta.h"

namespace korvanta {

enum ImageFileKind : int32_t { kKindBmp = 0, kKindTiff = 1, kKindGeoTiff = 2 };

constexpr uint16_t kFormatBmp = 0x4D42;
constexpr uint16_t kFormatTiff = 42;
constexpr uint16_t kFormatGeoTiff = 129;
constexpr uint16_t kFormatCompressed = 0x4D43;

// Room the caller provides for an ImageHeaderBlock.
constexpr uint32_t kHeaderBlockCapacity = 10240;

struct ImageInfo {
  const char* fileName = nullptr;
  uint16_t formatCode = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  int32_t bytesPerPixel = 0;
  uint8_t bitsPerPixel = 0;
  uint16_t headerSize = 0;  // length of the ImageHeaderBlock
  uint64_t imageSize = 0;
  uint32_t rowStride = 0;
  uint32_t pixelOffset = 0;  // BMP source: where its rows begin (0: right after the header block)
};

struct TIFDVar;
struct TiffWriterState;

// Writes text to standard output as it is, flushed: where messages go unless a caller says otherwise.
void WriteToStandardOutput(void* user, const char* text);

// Where the messages of the image-file layer go.
struct MessageSink {
  KorvantaMessageFn write = WriteToStandardOutput;
  void* user = nullptr;
};

// Per-run state of the image-file code: the open TIFF's directory, the TIFF writer's state and
// the message sink. One session belongs to one compression or decompression run.
class ImageFileSession {
 public:
  explicit ImageFileSession(MessageSink sink = MessageSink());
  ~ImageFileSession();
  ImageFileSession(const ImageFileSession&) = delete;
  ImageFileSession& operator=(const ImageFileSession&) = delete;

  // Passes a message of this subsystem to the sink (unless echo is off) and keeps it.
  void Message(const char* text);
  const std::string& LastMessage() const { return lastMessage_; }
  void SetEcho(bool echo) { echo_ = echo; }

  std::unique_ptr<TIFDVar> tiffDirectory;       // open TIFF source, until its last band
  std::unique_ptr<TiffWriterState> tiffWriter;  // TIFF output, until its last band

 private:
  MessageSink sink_;
  std::string lastMessage_;
  bool echo_ = true;
};

// headerBlock has room for kHeaderBlockCapacity bytes.
bool OpenImageFile(ImageFileSession& session, FILE* file, int32_t kind, ImageInfo& info, uint8_t* headerBlock);
bool ReadImageRows(ImageFileSession& session, FILE* file, int32_t kind, const ImageInfo& info, uint32_t firstRow,
                   uint32_t rowCount, uint8_t* dest);
// Whether the open file holds data for every row its header claims (the format's text when not);
// asked before anything is sized from the header.
bool ImageDataPresent(ImageFileSession& session, int32_t kind, const ImageInfo& info);
// headerBlock holds info.headerSize bytes.
bool WriteImageHeader(ImageFileSession& session, FILE* file, const ImageInfo& info, int32_t kind,
                      const uint8_t* headerBlock);
bool WriteImageRows(ImageFileSession& session, FILE* file, const ImageInfo& info, int32_t kind, uint32_t firstRow,
                    uint32_t rowCount, const uint8_t* src);

// Messages of the image-file layer.
extern const char kMsgUnsupportedKind[];  // "本模块不支持的文件格式！"
extern const char kMsgFileNotOpen[];      // "文件没有打开！"

}  // namespace korvanta

#endif
