// Writes a window of a compressed file as an image file of the source's format.
#ifndef KORVANTA_CODEC_WINDOW_EXTRACT_H
#define KORVANTA_CODEC_WINDOW_EXTRACT_H

#include <cstdint>
#include <string>

#include "codec/compressed_reader.h"
#include "korvanta/status.h"

namespace korvanta {

// BMP or TIFF as the file recorded; a GeoTIFF window keeps its georeferencing, moved to the window and
// scaled to the level. The target appears only when the whole window was written.
KorvantaStatus ExtractWindow(CompressedReader& reader, const Window& window, uint32_t level, const char* target,
                             std::string* why);

}  // namespace korvanta

#endif
