// TIFF and GeoTIFF reading and writing behind the image-file dispatch.
#ifndef KORVANTA_IMAGEFILE_TIFF_FILE_H
#define KORVANTA_IMAGEFILE_TIFF_FILE_H

#include "imagefile/image_file.h"

namespace korvanta {

bool TiffOpen(ImageFileSession& session, FILE* file, ImageInfo& info, uint8_t* headerBlock);
// geo selects the GeoTIFF band reader / writer.
bool TiffReadRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow,
                  uint32_t rowCount, uint8_t* dest, bool geo);
bool TiffWriteHeader(ImageFileSession& session, FILE* file, const ImageInfo& info, const uint8_t* headerBlock,
                     bool geo);
bool TiffWriteRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow,
                   uint32_t rowCount, const uint8_t* src, bool geo);

}  // namespace korvanta

#endif
