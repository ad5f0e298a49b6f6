// Memory stream -> raster, with the stream's length and a destination of exactly the image's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "korvanta/korvanta.h"
#include "korvanta/memory_stream.h"

namespace {

constexpr uint64_t kMaxOutputBytes = uint64_t(1) << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The destination is sized from the stream's own header, as a careful caller would; too large
  // an image gets a small destination, which must be refused.
  uint64_t need = 64;
  if (size >= 36) {
    const uint64_t height = kvfuzz::LE32(data), width = kvfuzz::LE32(data + 4);
    const uint64_t bands = data[14] ? 3 : 1;
    if (height * width * bands <= kMaxOutputBytes) need = height * width * bands;
  }
  const size_t capacity = size_t(need);
  std::unique_ptr<uint8_t[]> dest(new uint8_t[capacity ? capacity : 1]);

  // A copy of exactly size bytes, so that any read past the stream is caught.
  std::unique_ptr<uint8_t[]> stream(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(stream.get(), data, size);

  KorvantaOptions options{};
  options.threads = 1;
  const int32_t ok = KorvantaDecompressImageMemoryEx(stream.get(), uint32_t(size), dest.get(), uint32_t(capacity),
                                                     &options);
  KV_FUZZ_CHECK(ok == 0 || ok == 1, "result is 0 or 1");
  // A stream that decodes passes the check a caller makes before sizing anything, and is no longer
  // than the bytes it was given.
  if (ok == 1) {
    KorvantaStreamLayout layout;
    KV_FUZZ_CHECK(KorvantaCheckMemoryStream(stream.get(), size, size, &layout) == KORVANTA_STATUS_OK &&
                      layout.streamBytes <= size && layout.rasterBytes <= capacity,
                  "a decoded stream passes the memory stream check");
  }
  // The plain entry ignores the geometry arguments and gives the same result.
  if (size < 4096) {
    const int32_t again = DecompressImageMemory(stream.get(), uint32_t(size), dest.get(), uint32_t(capacity), -7, 1 << 30);
    KV_FUZZ_CHECK(again == ok, "geometry arguments are not used");
  }
  return 0;
}
