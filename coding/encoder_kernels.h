// Kernels of the tile encoder per instruction set, chosen once at run time like the decoder's (see
// coding_kernels.h). Every set stores the same bytes; tests run each set the machine has.
#ifndef KORVANTA_CODING_ENCODER_KERNELS_H
#define KORVANTA_CODING_ENCODER_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "coding/block_masks.h"
#include "coding/kernel_list.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KV_ENCODER_AVX2 1
#define KV_ENCODER_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#endif

namespace korvanta {

struct EncoderKernels {
  const char* name;
  // RawBitWriter::Gather: the bits of `bits` at the set positions of `positions`, in position order.
  void (*gatherRaw)(RawBitWriter& raw, uint8_t* out, uint64_t positions, uint64_t bits);
  // The tile encoder's fast passes are those it compiled for KV_ENCODER_AVX2_TARGET.
  bool avx2Passes;
};

// Plain C++: built and runnable everywhere.
const EncoderKernels& PortableEncoderKernels();
// The sets this machine runs.
constexpr size_t kMaxEncoderKernelSets = 2;
using EncoderKernelList = KernelList<EncoderKernels, kMaxEncoderKernelSets>;
EncoderKernelList AvailableEncoderKernels();
// The best set for this machine, chosen once.
const EncoderKernels& BestEncoderKernels();

}  // namespace korvanta

#endif
