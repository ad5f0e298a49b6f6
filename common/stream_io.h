// Positioned reads and writes on C streams, with every short transfer reported.
#ifndef KORVANTA_COMMON_STREAM_IO_H
#define KORVANTA_COMMON_STREAM_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace korvanta {

// Streams are addressed with long offsets (32-bit on the Windows target).
constexpr uint64_t kMaxStreamOffset = uint64_t(std::numeric_limits<long>::max());

inline bool SeekTo(FILE* f, uint64_t offset) {
  return offset <= kMaxStreamOffset && std::fseek(f, long(offset), SEEK_SET) == 0;
}

inline bool ReadAt(FILE* f, uint64_t offset, void* dst, size_t n) {
  return SeekTo(f, offset) && std::fread(dst, 1, n, f) == n;
}

inline bool WriteAt(FILE* f, uint64_t offset, const void* src, size_t n) {
  return SeekTo(f, offset) && std::fwrite(src, 1, n, f) == n;
}

// Length of a seekable stream; false when it cannot be told.
inline bool StreamSize(FILE* f, uint64_t* size) {
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  long end = std::ftell(f);
  if (end < 0) return false;
  *size = uint64_t(end);
  return true;
}

}  // namespace korvanta

#endif
