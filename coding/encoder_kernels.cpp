// The encoder's kernel sets: portable C++, and on x86-64 a set compiled here alone for AVX2 and BMI2
// (whatever the flags of the build), chosen only when the processor has them.
#include "coding/encoder_kernels.h"

#include "coding/cpu_features.h"

#ifdef KV_ENCODER_AVX2
#include <immintrin.h>
#endif

namespace korvanta {

namespace {

void PortableGatherRaw(RawBitWriter& raw, uint8_t* out, uint64_t positions, uint64_t bits) {
  raw.Gather(out, positions, bits);
}

constexpr EncoderKernels kPortable = {"portable", PortableGatherRaw, false};

#ifdef KV_ENCODER_AVX2
// The bits extracted with BMI2, 32 positions at a time: the writer holds fewer than 32 bits between
// calls, so each half fits its 64-bit accumulator before the flush.
KV_ENCODER_AVX2_TARGET void Avx2GatherRaw(RawBitWriter& raw, uint8_t* out, uint64_t positions, uint64_t bits) {
  for (int32_t half = 0; half < 2; ++half, positions >>= 32, bits >>= 32) {
    const uint32_t part = uint32_t(positions);
    if (part == 0) continue;
    raw.acc |= uint64_t(_pext_u32(uint32_t(bits), part)) << raw.pending;
    raw.pending += uint32_t(_mm_popcnt_u32(part));
    if (raw.pending >= 32) raw.Flush(out);
  }
}

constexpr EncoderKernels kAvx2 = {"avx2", Avx2GatherRaw, true};
#endif

}  // namespace

const EncoderKernels& PortableEncoderKernels() { return kPortable; }

EncoderKernelList AvailableEncoderKernels() {
  EncoderKernelList list{{&kPortable}, 1};
#ifdef KV_ENCODER_AVX2
  if (CpuRunsAvx2Sets()) list.sets[list.count++] = &kAvx2;
#endif
  return list;
}

const EncoderKernels& BestEncoderKernels() {
  static const EncoderKernels& best = AvailableEncoderKernels().Best();
  return best;
}

}  // namespace korvanta
