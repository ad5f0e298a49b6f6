// How much the row bands of a file run may take: the rows of one band of tile rows, held once or twice
// (one band filled while the other is coded or written out).
#ifndef KORVANTA_CODEC_BAND_LIMIT_H
#define KORVANTA_CODEC_BAND_LIMIT_H

#include <cstdint>

namespace korvanta {

constexpr uint64_t kDefaultBandLimitMiB = 512;
constexpr const char* kBandLimitVariable = "KORVANTA_MAX_BAND_MB";

// The limit in bytes: KORVANTA_MAX_BAND_MB mebibytes when it holds a positive whole number, else
// kDefaultBandLimitMiB.
uint64_t BandLimitBytes();

// Band buffers of bandBytes each that fit in limit: 2, 1, or 0 when one band alone exceeds it.
uint32_t BandBuffers(uint64_t bandBytes, uint64_t limit);

}  // namespace korvanta

#endif
