// Large buffers: huge-page storage where the system offers it, plain memory elsewhere.
#include "codec/large_buffer.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvanta {

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr size_t kHugePage = size_t(2) << 20;
// Below this a huge page would hold mostly memory the buffer does not use.
constexpr size_t kHugeFrom = kHugePage / 2;
#endif

}  // namespace

LargeBuffer::~LargeBuffer() { Release(); }

void LargeBuffer::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

bool LargeBuffer::Allocate(size_t size) {
  Release();
  if (size == 0) return true;
  void* p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size >= kHugeFrom && size <= SIZE_MAX - kHugePage) {
    const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    if (posix_memalign(&p, kHugePage, rounded) != 0) return false;
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the pages are small
  }
#endif
  if (!p) p = std::malloc(size);
  if (!p) return false;
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  return true;
}

}  // namespace korvanta
