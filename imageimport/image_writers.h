// Writers of the files the import makes and the export delivers: BMP and uncompressed strip TIFF
// (both read by the built-in readers), and PNG.
#ifndef KORVANTA_IMAGEIMPORT_IMAGE_WRITERS_H
#define KORVANTA_IMAGEIMPORT_IMAGE_WRITERS_H

#include <cstdio>

#include "imageimport/raster.h"

namespace korvanta {
namespace import {

// 8-bit grey or palette with a 256-entry palette, or 24-bit; rows bottom-up as BMP stores them.
// The header's file size counts tailBytes more than are written: the decompressed copy of a stored
// BMP ends with two bytes after its rows.
Outcome WriteBmp(FILE* file, RowSource& source, uint32_t tailBytes = 0);
// Little-endian, uncompressed, chunky strips, with the layout's palette and GeoTIFF tags.
Outcome WriteTiff(FILE* file, RowSource& source);
Outcome WritePng(FILE* file, RowSource& source);

// True when a palette of n entries maps every index i to the grey level i.
bool IsGreyRamp(const std::vector<uint8_t>& palette);

}  // namespace import
}  // namespace korvanta

#endif
