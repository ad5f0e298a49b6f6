// Texts of the status codes.
#include "korvanta/status.h"

// Returns string literals, so the caller must not free the text and may keep the pointer for as
// long as the library is loaded.
extern "C" const char* KorvantaStatusText(KorvantaStatus status) {
  switch (status) {
    case KORVANTA_STATUS_OK:
      return "success";
    case KORVANTA_STATUS_INVALID_ARGUMENT:
      return "invalid argument";
    case KORVANTA_STATUS_NOT_COMPRESSED:
      return "not a compressed file or stream";
    case KORVANTA_STATUS_DAMAGED:
      return "damaged data";
    case KORVANTA_STATUS_IO_ERROR:
      return "input or output error";
    case KORVANTA_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case KORVANTA_STATUS_UNSUPPORTED:
      return "unsupported image";
    case KORVANTA_STATUS_TARGET_UNREACHABLE:
      return "target cannot be reached";
    case KORVANTA_STATUS_BUFFER_TOO_SMALL:
      return "destination too small";
  }
  // Reached by any value without a case above, which keeps the result from ever being null.
  return "unknown status";
}
