// BMP open and row reading.
#include "image_read_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::OpenAndRead(data, size, korvanta::kKindBmp, 0);
  return 0;
}
