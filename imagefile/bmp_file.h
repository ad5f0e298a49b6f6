// BMP files: 8-bit palette and 24-bit, uncompressed.
#ifndef KORVANTA_IMAGEFILE_BMP_FILE_H
#define KORVANTA_IMAGEFILE_BMP_FILE_H

#include "imagefile/image_file.h"

namespace korvanta {

extern const char kMsgBmpReadFileHeader[];   // "读BMP文件头出错！"
extern const char kMsgBmpNotBmp[];           // "打开的不是 BMP 文件！"
extern const char kMsgBmpReadInfoHeader[];   // "读BMP文件信息头出错!"
extern const char kMsgBmpUnsupported[];      // "对不起，目前还不支持这种图象!"
extern const char kMsgBmpNotOpen[];          // "The file is not open\n Open the file"

bool BmpOpen(ImageFileSession& session, FILE* file, ImageInfo& info, uint8_t* headerBlock);
bool BmpReadRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow, uint32_t rowCount,
                 uint8_t* dest);
bool BmpWriteHeader(ImageFileSession& session, FILE* file, const ImageInfo& info, const uint8_t* headerBlock);
bool BmpWriteRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow, uint32_t rowCount,
                  const uint8_t* src);

}  // namespace korvanta

#endif
