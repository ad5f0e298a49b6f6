// Readers of the source formats the built-in readers refuse. Each delivers top-down rows in the
// RowSource layout, or fails with an outcome saying why.
#ifndef KORVANTA_IMAGEIMPORT_READERS_H
#define KORVANTA_IMAGEIMPORT_READERS_H

#include <cstdio>
#include <memory>
#include <string>

#include "imageimport/raster.h"

namespace korvanta {
namespace import {

struct ImportSettings {
  bool dropAlpha = false;
};

enum class SourceFormat { kUnknown, kBmp, kTiff, kPng, kJpeg, kPnm };

// Format by the file's first bytes.
SourceFormat SniffFormat(const uint8_t* head, size_t n);

// The file stays open, and owned by the caller, while the source is used.
std::unique_ptr<RowSource> OpenPng(FILE* file, const ImportSettings& settings, Outcome* outcome);
std::unique_ptr<RowSource> OpenJpeg(FILE* file, const ImportSettings& settings, Outcome* outcome);
std::unique_ptr<RowSource> OpenPnm(FILE* file, const ImportSettings& settings, Outcome* outcome);
// First page of a TIFF or BigTIFF file, by path; the GeoTIFF tags go into the layout.
std::unique_ptr<RowSource> OpenTiff(const std::string& path, const ImportSettings& settings, Outcome* outcome);

Outcome AlphaRefused();

}  // namespace import
}  // namespace korvanta

#endif
