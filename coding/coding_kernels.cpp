// The portable and the baseline kernel sets, and the choice among the sets at run time.
#include "coding/coding_kernels.h"

#include "coding/colour_kernels.h"
#include "coding/cpu_features.h"
#include "coding/tile_decode_passes.h"

#ifdef KV_X86_SELECTS
#include <emmintrin.h>
#endif

namespace korvanta {

// Defined in coding_kernels_avx2.cpp: null where it is not built.
const CodingKernels* Avx2KernelsIfBuilt();

namespace {

// The template argument fixes the selects at compile time, so the table needs only an ordinary
// function pointer and no decision inside the passes goes through it.
void PortableDetails(const TileGeometry& g, const PassFields& fields, uint16_t* values, uint8_t* flags) {
  DecodeTileDetails<PassChoices<MQPortableSelects>>(g, fields, values, flags);
}

// Starting the scalar remainder routine at sample 0 makes it do the whole run.
void PortableColourInverse(const int16_t* planes, size_t count, uint8_t* pixels) {
  ColourInverseScalar(planes, count, 0, pixels);
}

void PortableColourForward(const uint8_t* pixels, size_t count, int16_t* planes) {
  ColourForwardScalar(pixels, count, 0, planes);
}

void PortableClampSamples(const int16_t* samples, size_t count, uint8_t* pixels) {
  ClampSamplesScalar(samples, count, 0, pixels);
}

// Entries are positional and must follow the field order of CodingKernels.
constexpr CodingKernels kPortable = {
    "portable", PortableDetails, PortableColourInverse, PortableColourForward, PortableClampSamples, kBaselineLifting};

#ifdef KV_X86_SELECTS
void NativeDetails(const TileGeometry& g, const PassFields& fields, uint16_t* values, uint8_t* flags) {
  DecodeTileDetails<PassChoices<MQX86Selects>>(g, fields, values, flags);
}

// Sixteen samples a step: the signed-to-unsigned saturating pack is the clamp.
void Sse2ClampSamples(const int16_t* samples, size_t count, uint8_t* pixels) {
  size_t i = 0;
  // A step is taken only when sixteen samples remain: with count 37, steps start at 0 and 16, and
  // the scalar call finishes 32 to 36.
  for (; i + 16 <= count; i += 16) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i + 8));
    // For example, -5 becomes 0 and 300 becomes 255; low fills the first eight bytes, keeping
    // sample order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), _mm_packus_epi16(low, high));
  }
  ClampSamplesScalar(samples, count, i, pixels);
}

constexpr CodingKernels kNative = {"x86-64",         NativeDetails,   PortableColourInverse, PortableColourForward,
                                   Sse2ClampSamples, kBaselineLifting};
#endif

}  // namespace

const CodingKernels& PortableKernels() { return kPortable; }

KernelSetList AvailableKernels() {
  KernelSetList list{{&kPortable}, 1};
#ifdef KV_X86_SELECTS
  // At most three sets are ever added, which is exactly kMaxKernelSets; a further set needs that
  // constant raised.
  list.sets[list.count++] = &kNative;
#endif
  const CodingKernels* avx2 = Avx2KernelsIfBuilt();
  // Being built is not enough: the processor must also run these instructions, or calling the set
  // would fault.
  if (avx2 != nullptr && CpuRunsAvx2Sets()) list.sets[list.count++] = avx2;
  return list;
}

const CodingKernels& BestKernels() {
  // The static local is initialised once, even with concurrent first calls; the list is temporary,
  // but the tables it points to are static.
  static const CodingKernels& best = AvailableKernels().Best();
  return best;
}

}  // namespace korvanta
