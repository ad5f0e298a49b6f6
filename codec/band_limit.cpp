/*
 * Parses an environment variable into a byte limit and picks how many row bands fit in it.
 */
#include "codec/band_limit.h"

#include <cerrno>
#include <cstdlib>

namespace korvanta {

uint64_t BandLimitBytes() {
  const uint64_t fallback = kDefaultBandLimitMiB << 20;
  const char* text = std::getenv(kBandLimitVariable);
  // strtoull would skip blanks and accept a minus sign, so the first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long mib = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || mib == 0 || mib > (UINT64_MAX >> 20)) return fallback;
  return uint64_t(mib) << 20;
}

uint32_t BandBuffers(uint64_t bandBytes, uint64_t limit) {
  if (bandBytes <= limit / 2) return 2;
  return bandBytes <= limit ? 1 : 0;
}

}  // namespace korvanta
