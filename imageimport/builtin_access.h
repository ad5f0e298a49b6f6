// The built-in BMP and TIFF readers seen from the import: whether they take a file, and their rows
// as a RowSource for converting a decompressed file to another format.
#ifndef KORVANTA_IMAGEIMPORT_BUILTIN_ACCESS_H
#define KORVANTA_IMAGEIMPORT_BUILTIN_ACCESS_H

#include <cstdio>
#include <memory>
#include <string>

#include "imageimport/raster.h"

namespace korvanta {
namespace import {

// Opens and reads the whole image through the built-in readers without printing their messages;
// a TIFF they would read wrongly (planar samples, a predictor, a colour space other than grey,
// palette or RGB) does not count as accepted.
bool BuiltinReaderAccepts(const std::string& path, int32_t kind);

// Rows of a file the built-in writers made (BMP, or TIFF/GeoTIFF). The file stays open, and owned
// by the caller, while the source is used.
std::unique_ptr<RowSource> OpenBuiltin(FILE* file, int32_t kind, Outcome* outcome);

}  // namespace import
}  // namespace korvanta

#endif
