// Dropping significances that cost more bytes than the error they save is worth.
#include "coding/coefficient_choice.h"

#include <cmath>

namespace korvanta {

namespace {

// Bits a sign costs: the signs of a band are about as often one as the other.
constexpr double kSignBits = 1.0;

// The band's flags as the pass sees them: a word is significant once any known magnitude bit is set.
struct BandFlags {
  const uint16_t* words;
  size_t size;
  ptrdiff_t width;
  uint32_t known;  // bits known after the plane

  bool Significant(ptrdiff_t j) const { return j >= 0 && (words[j] & known) != 0; }
  // The coder's context of coefficient i: left, up, up-left, up-right in the band's packed order;
  // coefficient other counts as significant when otherOn says so.
  uint32_t Context(ptrdiff_t i, ptrdiff_t other = -1, bool otherOn = false) const {
    auto flag = [&](ptrdiff_t j) { return uint32_t(j == other ? otherOn : Significant(j)); };
    return flag(i - 1) | flag(i - width) << 1 | flag(i - width - 1) << 2 | flag(i - width + 1) << 3;
  }
};

BandFlags FlagsOf(const BandAtPlane& band) {
  return BandFlags{band.words, band.size, ptrdiff_t(band.width), PlaneRebuild(band.planes, band.plane).known};
}

// Bits the decisions of the neighbours coded after i would cost more with i significant than without.
double NeighbourBits(const BandFlags& f, ptrdiff_t i, uint32_t above, uint32_t bit, const SignificanceCosts& costs) {
  double extra = 0;
  const ptrdiff_t later[4] = {i + 1, i + f.width - 1, i + f.width, i + f.width + 1};
  for (int32_t n = 0; n < 4; ++n) {
    const ptrdiff_t j = later[n];
    if (j >= ptrdiff_t(f.size) || (n == 1 && j == i + 1) || (f.words[j] & above) != 0) continue;
    const uint32_t decision = (f.words[j] & bit) != 0;
    extra += costs.bits[decision][f.Context(j, i, true)] - costs.bits[decision][f.Context(j, i, false)];
  }
  return extra;
}

}  // namespace

SignificanceCosts EstimateCosts(const BandAtPlane& band) {
  const BandFlags f = FlagsOf(band);
  const uint32_t above = PlaneRebuild(band.planes, band.plane + 1).known, bit = 1u << band.plane;
  uint32_t count[2][16] = {};
  for (size_t i = 0; i < band.size; ++i) {
    if ((band.words[i] & above) != 0) continue;
    ++count[(band.words[i] & bit) != 0][f.Context(ptrdiff_t(i))];
  }
  SignificanceCosts costs;
  for (int32_t cx = 0; cx < 16; ++cx) {
    const double all = double(count[0][cx] + count[1][cx]) + 1.0;
    for (int32_t d = 0; d < 2; ++d) costs.bits[d][cx] = std::log2(all / (double(count[d][cx]) + 0.5));
  }
  return costs;
}

size_t ChooseSignificances(const BandAtPlane& band, double freedSlope, double spentSlope) {
  if (band.width < 2 || band.plane >= uint32_t(kScheduledPlanes) || freedSlope <= 0 || spentSlope <= 0) return 0;
  const SignificanceCosts costs = EstimateCosts(band);
  const BandFlags f = FlagsOf(band);
  const uint32_t above = PlaneRebuild(band.planes, band.plane + 1).known, bit = 1u << band.plane;
  const int32_t rebuilt = int32_t(bit | PlaneRebuild(band.planes, band.plane).fill);
  size_t changed = 0;
  for (size_t n = 0; n < band.size; ++n) {
    const uint32_t word = band.words[n];
    const int32_t m = int32_t(word & 0x7FFFu);
    const bool significant = (word & bit) != 0;
    if ((word & above) != 0 || (!significant && 2 * m <= rebuilt)) continue;
    const ptrdiff_t i = ptrdiff_t(n);
    const uint32_t cx = f.Context(i);
    const double bytes =
        (costs.bits[1][cx] - costs.bits[0][cx] + kSignBits + NeighbourBits(f, i, above, bit, costs)) / 8.0;
    const double saved = band.gain * double(m * m - (m - rebuilt) * (m - rebuilt));
    const bool worth = saved >= (significant ? freedSlope : spentSlope) * bytes;
    if (worth == significant) continue;
    band.words[n] = uint16_t(significant ? 0u : (word & 0x8000u) | bit);
    ++changed;
  }
  return changed;
}

}  // namespace korvanta
