// Moved to common/; kept for the image import until its includes follow.
#include "common/byte_order.h"
