// Moved to common/; kept for the image import until its includes follow.
#include "common/stream_io.h"
