// Placeholder until the TIFF routines land.
#include "imagefile/tiff_file.h"

namespace korvanta {

// Defines the directory and writer state as empty types and has open, row read, header write and
// row write return false, so each of these calls reports failure and leaves its arguments
// untouched.
struct TIFDVar {};
struct TiffWriterState {};

bool TiffOpen(ImageFileSession&, FILE*, ImageInfo&, uint8_t*) { return false; }
bool TiffReadRows(ImageFileSession&, FILE*, const ImageInfo&, uint32_t, uint32_t, uint8_t*, bool) { return false; }
bool TiffWriteHeader(ImageFileSession&, FILE*, const ImageInfo&, const uint8_t*, bool) { return false; }
bool TiffWriteRows(ImageFileSession&, FILE*, const ImageInfo&, uint32_t, uint32_t, const uint8_t*, bool) {
  return false;
}

}  // namespace korvanta
