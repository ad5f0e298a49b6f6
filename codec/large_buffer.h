// Storage for row bands and other buffers of a megabyte or more that are filled page by page.
#ifndef KORVANTA_CODEC_LARGE_BUFFER_H
#define KORVANTA_CODEC_LARGE_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace korvanta {

// Where the system has transparent huge pages, the storage is aligned to them and advised for them:
// filling it then takes one page fault per 2 MB instead of one per 4 KB. Elsewhere it is plain memory.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // size bytes, uninitialised (the old contents are not kept); false when there is no memory.
  bool Allocate(size_t size);
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korvanta

#endif
