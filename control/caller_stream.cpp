/*
 * Finds the length of a stream known only by its address. ReadableBytes walks the memory regions
 * from that address to get a bound, the codec's parser works within it, and the end of the last
 * block becomes the length.
 */
#include "control/caller_stream.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>

#include "codec/byte_source.h"
#include "codec/compressed_description.h"

namespace korvanta {

namespace {

bool Readable(const MEMORY_BASIC_INFORMATION& m) {
  const DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                          PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  // A guard page also carries a readable protection flag, yet touching it raises an exception, so
  // it is excluded explicitly.
  return m.State == MEM_COMMIT && (m.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0 && (m.Protect & kReadable) != 0;
}

}  // namespace

uint64_t ReadableBytes(const void* p, uint64_t limit) {
  const uint64_t start = reinterpret_cast<uintptr_t>(p);
  uint64_t total = 0;
  while (total < limit) {
    const uint64_t at = start + total;
    // In a 32-bit process the sum can pass the last address, and the cast below would wrap to low
    // memory.
    if (at > UINTPTR_MAX) break;
    MEMORY_BASIC_INFORMATION m;
    if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), &m, sizeof m) == 0 || !Readable(m))
      break;
    const uint64_t regionEnd = uint64_t(reinterpret_cast<uintptr_t>(m.BaseAddress)) + m.RegionSize;
    if (regionEnd <= at) break;
    // Counted from p, not the region's base: p = 0x1800 in pages 0x1000 to 0x3000 gives 0x1800.
    total = regionEnd - start;
  }
  return std::min(total, limit);
}

bool MeasureCallerStream(const uint8_t* data, CallerStream* out) {
  // The decompressor takes a 32-bit length: no stream it reads is longer.
  const uint64_t readable = ReadableBytes(data, UINT32_MAX);
  std::unique_ptr<ByteSource> source = MakeMemorySource(data, readable);
  CompressedDescription d;
  std::string why;
  if (ReadDescription(*source, &d, &why) != KORVANTA_STATUS_OK || !d.memoryForm || d.blocks.empty()) return false;
  const BlockPlace& last = d.blocks.back();
  out->length = static_cast<uint32_t>(last.offset + last.length);
  out->bands = d.bands;
  return true;
}

}  // namespace korvanta
