// A memory stream handed over by a caller without its length: measured through the codec's parser, read
// only where the caller's memory can be read.
#ifndef KORVANTA_CONTROL_CALLER_STREAM_H
#define KORVANTA_CONTROL_CALLER_STREAM_H

#include <cstdint>

namespace korvanta {

// Bytes that can be read from p on without a fault (committed, readable pages one after another), at
// most limit.
uint64_t ReadableBytes(const void* p, uint64_t limit);

struct CallerStream {
  uint32_t length = 0;  // header, directory and blocks, as the directory declares them
  uint32_t bands = 0;
};

// Reads the header and directory of the memory stream at data, never past the readable memory there.
// False when it is not a sound memory stream or its blocks would run past that memory.
bool MeasureCallerStream(const uint8_t* data, CallerStream* out);

}  // namespace korvanta

#endif
