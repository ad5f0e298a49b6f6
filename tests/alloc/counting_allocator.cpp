// The replacement of the global allocation functions for this test binary.
#include "tests/alloc/counting_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// operator new cannot be handed a per-run object, so these counters are the one piece of
// process-wide state of this binary.
std::atomic<long> gAllocations{0};
// Compared with gAllocations after that counter has been raised, so the first allocation is number
// 1 and the value 0 matches none.
std::atomic<long> gFailAt{0};
// Not touched by ResetCount, and blocks from before a test are in it too, so a leak check compares
// two readings instead of expecting 0.
std::atomic<long> gLive{0};
std::atomic<std::size_t> gLargest{0};

// Records the size and takes the next number before deciding, so a request that is made to fail
// still counts towards Count() and Largest(). The test is for equality: with gFailAt at 3,
// allocation 3 fails and allocation 4 goes through again.
bool NextAllocationFails(std::size_t size) {
  std::size_t largest = gLargest.load(std::memory_order_relaxed);
  // A failed exchange reloads largest, so the loop ends once this size is stored or another thread
  // has stored one at least as big.
  while (size > largest && !gLargest.compare_exchange_weak(largest, size)) {
  }
  const long n = ++gAllocations;
  return gFailAt.load(std::memory_order_relaxed) == n;
}

void* Allocate(std::size_t size) {
  if (NextAllocationFails(size)) return nullptr;
  // malloc(0) may return null, which the callers would take for a failed allocation.
  void* p = std::malloc(size ? size : 1);
  if (p) ++gLive;
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (NextAllocationFails(size)) return nullptr;
  void* p = nullptr;
  // posix_memalign refuses alignments below the size of a pointer, so smaller ones are raised to
  // it.
  if (posix_memalign(&p, std::max(sizeof(void*), std::size_t(align)), size ? size : 1) != 0) return nullptr;
  ++gLive;
  return p;
}

// Serves every form of delete, since free() takes blocks from both malloc and posix_memalign.
// Deleting null must return before the decrement, or gLive would drop without a matching
// allocation.
void Release(void* p) {
  if (!p) return;
  --gLive;
  std::free(p);
}

}  // namespace

namespace kvalloc {

// Leaves gFailAt as it is: a number still set there applies to the new count.
void ResetCount() { gAllocations = 0; }
long Count() { return gAllocations.load(); }
void FailAt(long n) { gFailAt = n; }
long Live() { return gLive.load(); }
void ResetLargest() { gLargest = 0; }
std::size_t Largest() { return gLargest.load(); }

}  // namespace kvalloc

// Throws at once without calling a new-handler, so one chosen failure reaches the caller as
// exactly one exception.
void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = AllocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = AllocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
