// Random-access byte sources the reader works on: a file, a block of memory, a caller's read-at function.
#ifndef KORVANTA_CODEC_BYTE_SOURCE_H
#define KORVANTA_CODEC_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "korvanta/reader.h"
#include "korvanta/status.h"

namespace korvanta {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  uint64_t size() const { return size_; }
  // Reads exactly n bytes at offset; false for a read past the end or an error. Not for concurrent
  // use: callers serialise.
  virtual bool ReadAt(uint64_t offset, void* dst, size_t n) = 0;

 protected:
  explicit ByteSource(uint64_t size) : size_(size) {}
  // True when [offset, offset + n) lies inside the source.
  bool Within(uint64_t offset, uint64_t n) const { return offset <= size_ && n <= size_ - offset; }

 private:
  uint64_t size_;
};

// On failure *status says why (IO_ERROR for a file that cannot be opened or sized).
std::unique_ptr<ByteSource> OpenFileSource(const char* path, KorvantaStatus* status);
std::unique_ptr<ByteSource> MakeMemorySource(const uint8_t* data, uint64_t size);
std::unique_ptr<ByteSource> MakeCallbackSource(KorvantaReadAtFn readAt, void* user, uint64_t size);

}  // namespace korvanta

#endif
