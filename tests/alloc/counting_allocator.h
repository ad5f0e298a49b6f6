// A global operator new that counts allocations, can fail a chosen one and records the largest.
#ifndef KORVANTA_TESTS_ALLOC_COUNTING_ALLOCATOR_H
#define KORVANTA_TESTS_ALLOC_COUNTING_ALLOCATOR_H

#include <cstddef>

namespace kvalloc {

// Allocations since the last ResetCount.
void ResetCount();
long Count();
// The n-th allocation after ResetCount fails (operator new throws std::bad_alloc, the nothrow forms
// return null); 0 fails none.
void FailAt(long n);
// Allocations not yet released.
long Live();
// Largest single request since the last ResetLargest.
void ResetLargest();
std::size_t Largest();

}  // namespace kvalloc

#endif
