// What the processor offers the kernel sets chosen at run time.
#ifndef KORVANTA_CODING_CPU_FEATURES_H
#define KORVANTA_CODING_CPU_FEATURES_H

namespace korvanta {

// True where the AVX2 kernel sets (compiled for AVX2, BMI1, BMI2, LZCNT and POPCNT) run well: the
// processor has those instructions and executes bit deposit and extract in hardware.
bool CpuRunsAvx2Sets();

}  // namespace korvanta

#endif
