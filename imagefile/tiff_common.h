// Helpers shared by the TIFF open, band readers and writers.
#ifndef KORVANTA_IMAGEFILE_TIFF_COMMON_H
#define KORVANTA_IMAGEFILE_TIFF_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/byte_order.h"
#include "common/stream_io.h"

namespace korvanta {

// A directory entry: 12 bytes in the file.
struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint8_t field[4];  // value or offset, in the file's byte order
};

// Reverses the bytes of each element of elementSize bytes (1 leaves the data as it is).
void TiffSwapElements(uint8_t* data, size_t count, uint32_t elementSize);

// Size in bytes of a TIFF 6.0 field type, 0 for a type it does not define.
uint32_t TiffTypeSize(uint16_t type);

// Reads exactly n bytes at offset, never past fileSize.
bool TiffReadAt(FILE* file, uint64_t fileSize, uint64_t offset, void* dest, size_t n);
// Writes exactly n bytes at offset; false when their end is beyond what a stream can address.
bool TiffWriteAt(FILE* file, uint64_t offset, const void* src, size_t n);

}  // namespace korvanta

#endif
