/*
 * Gives the reader one bounds-checked way to fetch bytes from a file, a memory block or a
 * callback. Each source checks the range with Within before it touches what lies behind it, so a
 * read past the end fails without a copy or a call. The factories at the end hand the sources out
 * as ByteSource pointers.
 */
#include "codec/byte_source.h"

#include <cstdio>
#include <cstring>

#include "common/stream_io.h"

namespace korvanta {

namespace {

class FileSource : public ByteSource {
 public:
  FileSource(FILE* file, uint64_t size) : ByteSource(size), file_(file) {}
  ~FileSource() override { std::fclose(file_); }
  bool ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (!Within(offset, n)) return false;
    return n == 0 || korvanta::ReadAt(file_, offset, dst, n);
  }

 private:
  // Owned once the constructor has taken it; the destructor closes it.
  FILE* file_;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, uint64_t size) : ByteSource(size), data_(data) {}
  bool ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (!Within(offset, n)) return false;
    if (n != 0) std::memcpy(dst, data_ + offset, n);
    return true;
  }

 private:
  // Borrowed: the block must outlive the source.
  const uint8_t* data_;
};

class CallbackSource : public ByteSource {
 public:
  CallbackSource(KorvantaReadAtFn readAt, void* user, uint64_t size) : ByteSource(size), readAt_(readAt), user_(user) {}
  bool ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (!Within(offset, n)) return false;
    uint8_t* to = static_cast<uint8_t*>(dst);
    // A callback may return fewer bytes than asked for; ask again for the rest.
    while (n != 0) {
      const int64_t got = readAt_(user_, offset, to, n);
      // Zero counts as a failure, or a callback with nothing more to give would be asked forever;
      // a count above n would make n wrap.
      if (got <= 0 || uint64_t(got) > n) return false;
      to += got;
      offset += uint64_t(got);
      n -= size_t(got);
    }
    return true;
  }

 private:
  KorvantaReadAtFn readAt_;
  void* user_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const char* path, KorvantaStatus* status) {
  *status = KORVANTA_STATUS_IO_ERROR;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  uint64_t size = 0;
  if (!StreamSize(file, &size)) {
    std::fclose(file);
    return nullptr;
  }
  std::unique_ptr<ByteSource> source;
  try {
    // No source owns the file until this succeeds, so a failed allocation has to close it here.
    source.reset(new FileSource(file, size));
  } catch (...) {
    std::fclose(file);
    throw;
  }
  *status = KORVANTA_STATUS_OK;
  return source;
}

std::unique_ptr<ByteSource> MakeMemorySource(const uint8_t* data, uint64_t size) {
  return std::unique_ptr<ByteSource>(new MemorySource(data, size));
}

std::unique_ptr<ByteSource> MakeCallbackSource(KorvantaReadAtFn readAt, void* user, uint64_t size) {
  return std::unique_ptr<ByteSource>(new CallbackSource(readAt, user, size));
}

}  // namespace korvanta
