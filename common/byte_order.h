// Little-endian field access independent of the host's byte order.
#ifndef KORVANTA_COMMON_BYTE_ORDER_H
#define KORVANTA_COMMON_BYTE_ORDER_H

#include <cstdint>

namespace korvanta {

// Builds and splits integers byte by byte with shifts, so p needs no alignment but must have 2, 4
// or 8 accessible bytes. The 64-bit pair works through the 32-bit one, low half first.
inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  // Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32); }
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  PutLE32(p, uint32_t(v));
  PutLE32(p + 4, uint32_t(v >> 32));
}

}  // namespace korvanta

#endif
