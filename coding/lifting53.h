// Reversible 5/3 lifting wavelet, in place, with the packed band layout.
#ifndef KORVANTA_CODING_LIFTING53_H
#define KORVANTA_CODING_LIFTING53_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvanta {

struct CodingKernels;
struct LiftingSteps;

class CLifting53 {
 public:
  static constexpr int kMaxLevels = 6;

  // With the steps of the best kernel set for this machine, or of the set given.
  CLifting53();
  explicit CLifting53(const CodingKernels& kernels);
  virtual ~CLifting53() = default;

  // Forward / inverse transform of a width x height plane (row length = width), levels <= 6.
  // Return false only when the temporary cannot be obtained (the plane is then untouched
  // for the level that failed).
  bool Forward(int16_t* samples, int32_t width, int32_t height, int32_t levels);
  bool Inverse(int16_t* samples, int32_t width, int32_t height, int32_t levels);
  // Inverse that stops keep levels early: samples then start with the lowest band after keep
  // levels, LevelGeometry(keep)[0] x LevelGeometry(keep)[1] samples, rows packed.
  bool InverseTo(int16_t* samples, int32_t width, int32_t height, int32_t levels, int32_t keep);

  // Level geometry of the last Forward/Inverse: record 0 = (w0, h0, 0...), record j+1 =
  // sizes of LL(j), HL(j), LH(j), HH(j) as (width, height) pairs.
  const int32_t* LevelGeometry(int32_t record) const { return geometry_[record]; }

 private:
  void SetGeometry(int16_t* samples, int32_t width, int32_t height, int32_t levels);
  bool EnsureTemp(size_t count);

  const LiftingSteps* steps_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t sampleCount_ = 0;
  int32_t levels_ = 0;
  int32_t geometry_[kMaxLevels + 1][8] = {};
  int16_t* samples_ = nullptr;
  int16_t* bands_[kMaxLevels][4] = {};
  std::vector<int16_t> temp_;  // grown once, reused for every level and plane
};

}  // namespace korvanta

#endif
