#include "coding/cpu_features.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <cpuid.h>
#define KV_CPU_X86_64 1
#endif

namespace korvanta {

#ifdef KV_CPU_X86_64
namespace {

// AMD processors before family 0x19 run PDEP and PEXT in microcode, hundreds of cycles each: slower
// there than the portable sets.
bool SlowBitDeposit() {
  if (!__builtin_cpu_is("amd")) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return true;
  const unsigned base = (eax >> 8) & 0xF;
  const unsigned family = base == 0xF ? base + ((eax >> 20) & 0xFF) : base;
  return family < 0x19;
}

// LZCNT: CPUID 0x80000001, ECX bit 5 (not every compiler's feature test knows its name).
bool HasLzcnt() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 5)) != 0;
}

}  // namespace
#endif

bool CpuRunsAvx2Sets() {
#ifdef KV_CPU_X86_64
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         HasLzcnt() && __builtin_cpu_supports("popcnt") && !SlowBitDeposit();
#else
  return false;
#endif
}

}  // namespace korvanta
