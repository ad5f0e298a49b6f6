// The kernel sets of one kind that a machine runs.
#ifndef KORVANTA_CODING_KERNEL_LIST_H
#define KORVANTA_CODING_KERNEL_LIST_H

#include <cstddef>

namespace korvanta {

// The portable set first, the best last; at most Max.
template <typename Set, size_t Max>
struct KernelList {
  const Set* sets[Max];
  size_t count;

  const Set& Best() const { return *sets[count - 1]; }
};

}  // namespace korvanta

#endif
