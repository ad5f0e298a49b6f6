// Helpers shared by the TIFF open, band readers and writers.
#ifndef KORVANTA_IMAGEFILE_TIFF_COMMON_H
#define KORVANTA_IMAGEFILE_TIFF_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace korvanta {

inline uint16_t TiffGet16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t TiffGet32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void TiffPut16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void TiffPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Reverses the bytes of each element of elementSize bytes (1 leaves the data as it is).
void TiffSwapElements(uint8_t* data, size_t count, uint32_t elementSize);

// Size in bytes of a TIFF 6.0 field type, 0 for a type it does not define.
uint32_t TiffTypeSize(uint16_t type);

// Length of a stream in bytes; false when it cannot be told. Leaves the position undefined.
bool TiffFileSize(FILE* file, uint64_t& size);
// Positions a stream; false for offsets the C stream cannot address.
bool TiffSeek(FILE* file, uint64_t offset);
// Reads exactly n bytes at offset, never past fileSize.
bool TiffReadAt(FILE* file, uint64_t fileSize, uint64_t offset, void* dest, size_t n);
// Writes exactly n bytes at offset.
bool TiffWriteAt(FILE* file, uint64_t offset, const void* src, size_t n);

}  // namespace korvanta

#endif
