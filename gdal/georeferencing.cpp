// Georeferencing: the carried GeoTIFF tags are put into a 1 x 1 TIFF in memory, which GDAL's
// own GeoTIFF driver then reads, so they mean exactly what they would in the source file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cpl_vsi.h"
#include "korvanta_gdal.h"

namespace korvanta_gdal {
namespace {

constexpr uint16_t kGeoTags[] = {33550, 33922, 34264, 34735, 34736, 34737};

// Bytes per value of TIFF field types 1 (BYTE) to 12 (DOUBLE); 0 for unknown types.
uint32_t TiffTypeBytes(uint16_t type) {
  static constexpr uint8_t kBytes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < 13 ? kBytes[type] : 0;
}

struct Field {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> bytes;  // host order
};

// A little TIFF writer in the host's byte order, so the carried values go in unchanged.
class TinyTiff {
 public:
  void Add(uint16_t tag, uint16_t type, uint32_t count, const void* values, size_t size) {
    Field f{tag, type, count, std::vector<uint8_t>(size)};
    if (size > 0) std::memcpy(f.bytes.data(), values, size);
    fields_.push_back(std::move(f));
  }
  void AddShort(uint16_t tag, uint16_t value) { Add(tag, 3, 1, &value, 2); }
  void AddLong(uint16_t tag, uint32_t value) { Add(tag, 4, 1, &value, 4); }

  // The file, its one strip (tag 273 is given the strip's place) at the end.
  std::vector<uint8_t> Build(uint8_t stripByte) {
    std::stable_sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
    std::vector<uint8_t> out(8 + 2 + 12 * fields_.size() + 4, 0);
    uint32_t stripAt = uint32_t(out.size());
    for (const Field& f : fields_) {
      if (f.bytes.size() > 4) stripAt += uint32_t((f.bytes.size() + 1) / 2 * 2);
    }
    const uint16_t probe = 1;
    const bool little = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    out[0] = out[1] = little ? 'I' : 'M';
    Put16(out, 2, 42);
    Put32(out, 4, 8);
    Put16(out, 8, uint16_t(fields_.size()));
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      const size_t at = 10 + 12 * i;
      Put16(out, at, f.tag);
      Put16(out, at + 2, f.type);
      Put32(out, at + 4, f.count);
      if (f.tag == kStripOffsets) {
        Put32(out, at + 8, stripAt);
      } else if (f.bytes.size() <= 4) {
        std::copy(f.bytes.begin(), f.bytes.end(), out.begin() + at + 8);
      } else {
        Put32(out, at + 8, uint32_t(out.size()));
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
        if (out.size() % 2) out.push_back(0);
      }
    }
    out.push_back(stripByte);
    return out;
  }

  static constexpr uint16_t kStripOffsets = 273;

 private:
  static void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
  static void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
  std::vector<Field> fields_;
};

// Adds the reader's GeoTIFF tags; false when it carries none.
bool AddCarriedGeoTags(const KorvantaReader* reader, TinyTiff& tiff) {
  bool any = false;
  const uint32_t n = KorvantaReaderTagCount(reader);
  for (uint32_t i = 0; i < n; ++i) {
    KorvantaTag tag{};
    if (KorvantaReaderGetTag(reader, i, &tag) != KORVANTA_STATUS_OK) continue;
    if (std::find(std::begin(kGeoTags), std::end(kGeoTags), tag.tag) == std::end(kGeoTags)) continue;
    const uint32_t unit = TiffTypeBytes(tag.type);
    if (unit == 0 || tag.count == 0 || tag.values == nullptr || tag.count > (1u << 20)) continue;
    tiff.Add(tag.tag, tag.type, tag.count, tag.values, size_t(unit) * tag.count);
    any = true;
  }
  return any;
}

void TakeGeoreferencing(GDALDataset& tiff, Georeferencing& georef) {
  double gt[6];
  if (tiff.GetGeoTransform(gt) == CE_None) {
    georef.hasGeoTransform = true;
    std::copy(gt, gt + 6, georef.geoTransform.begin());
  }
  if (const OGRSpatialReference* srs = tiff.GetSpatialRef()) georef.srs = *srs;
  if (const char* aop = tiff.GetMetadataItem(GDALMD_AREA_OR_POINT)) georef.areaOrPoint = aop;
}

void CPL_STDCALL CollectMessage(CPLErr, CPLErrorNum, const char* message) {
  std::string* collected = static_cast<std::string*>(CPLGetErrorHandlerUserData());
  if (collected->empty()) *collected = message;
}

}  // namespace

bool ReadGeoreferencing(const KorvantaReader* reader, Georeferencing& georef) {
  TinyTiff tiff;
  if (!AddCarriedGeoTags(reader, tiff)) return false;
  tiff.AddLong(256, 1);   // ImageWidth
  tiff.AddLong(257, 1);   // ImageLength
  tiff.AddShort(258, 8);  // BitsPerSample
  tiff.AddShort(259, 1);  // Compression: none
  tiff.AddShort(262, 1);  // Photometric: black is zero
  tiff.AddLong(TinyTiff::kStripOffsets, 0);
  tiff.AddShort(277, 1);  // SamplesPerPixel
  tiff.AddLong(278, 1);   // RowsPerStrip
  tiff.AddLong(279, 1);   // StripByteCounts
  std::vector<uint8_t> bytes = tiff.Build(0);

  const CPLString name = CPLSPrintf("/vsimem/korvanta_georef_%p.tif", static_cast<void*>(bytes.data()));
  VSILFILE* mem = VSIFileFromMemBuffer(name, bytes.data(), bytes.size(), FALSE);
  if (mem == nullptr) return false;
  VSIFCloseL(mem);
  // The GeoTIFF driver's complaints about the tags are collected and passed on as one warning:
  // the image itself is fine.
  std::string complaint;
  CPLPushErrorHandlerEx(CollectMessage, &complaint);
  const char* const allowed[] = {"GTiff", nullptr};
  GDALDataset* ds = GDALDataset::Open(name, GDAL_OF_RASTER | GDAL_OF_READONLY, allowed, nullptr, nullptr);
  if (ds != nullptr) {
    TakeGeoreferencing(*ds, georef);
    GDALClose(ds);
  }
  CPLPopErrorHandler();
  VSIUnlink(name);
  if (!complaint.empty()) {
    CPLError(CE_Warning, CPLE_AppDefined, "The carried GeoTIFF tags are not all usable: %s", complaint.c_str());
  }
  return ds != nullptr;
}

}  // namespace korvanta_gdal
