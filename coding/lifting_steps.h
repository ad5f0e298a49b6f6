// The steps of the reversible 5/3 lifting (see CLifting53), one set per instruction set: a member of
// every kernel set, all giving the same samples.
#ifndef KORVANTA_CODING_LIFTING_STEPS_H
#define KORVANTA_CODING_LIFTING_STEPS_H

#include <cstdint>

namespace korvanta {

struct LiftingSteps {
  // One step along a contiguous run of n samples at x: the low part to lo, the high part to hi.
  void (*forwardRun)(const int16_t* x, int32_t n, int16_t* lo, int16_t* hi);
  void (*inverseRun)(const int16_t* lo, const int16_t* hi, int32_t n, int16_t* x);
  // One step down the columns: h rows of w samples at src -> ceil(h/2) low rows, then floor(h/2) high
  // rows, at dst; and back.
  void (*forwardColumns)(const int16_t* src, int32_t w, int32_t h, int16_t* dst);
  void (*inverseColumns)(const int16_t* src, int32_t w, int32_t h, int16_t* dst);
};

// Eight samples a step where the build targets SSE2, one at a time elsewhere.
void BaselineForwardRun(const int16_t* x, int32_t n, int16_t* lo, int16_t* hi);
void BaselineInverseRun(const int16_t* lo, const int16_t* hi, int32_t n, int16_t* x);
void BaselineForwardColumns(const int16_t* src, int32_t w, int32_t h, int16_t* dst);
void BaselineInverseColumns(const int16_t* src, int32_t w, int32_t h, int16_t* dst);

constexpr LiftingSteps kBaselineLifting = {BaselineForwardRun, BaselineInverseRun, BaselineForwardColumns,
                                           BaselineInverseColumns};

}  // namespace korvanta

#endif
