/*
 * Shared ground of the TIFF code: its message texts, the layout of the geographic tag record, and
 * bounds-checked access to the file. The record is a flat little-endian byte array, which
 * GeoTagVar reaches only through the offsets in kGeoTagPlaces.
 */
#include "imagefile/tiff_common.h"

#include "imagefile/tiff_file.h"

namespace korvanta {

const char kMsgTiffReadHeader[] = "读GEOTIFF文件头出错！";
const char kMsgTiffNotTiff[] = "打开的不是GeoTIFF文件！";
const char kMsgTiffNoFirstIfd[] = "找不到TIFF文件的第一个IFD指针！";
const char kMsgTiffAllocTagBuff[] = "can't allocate hTagBuff";
const char kMsgTiffAllocTemp[] = "can't allocate hTemp";
const char kMsgTiffAllocStripOffsets[] = "can't allocate lpTIFDVar->hStripOffsets";
const char kMsgTiffAllocStripByteCnt[] = "can't allocate TIFDVar.hStripByteCnt";
const char kMsgTiffAllocMemory[] = "can't allocate Memory";
const char kMsgTiffAllocCounts[] = "分配内存出错！";
const char kMsgTiffAllocInfoHeader[] = "can't allocate hBI_Struct";
const char kMsgTiffNotOpen[] = "文件没有打开!";
const char kMsgTiffAllocImage[] = "为图象数据分配内存出错!";
const char kMsgTiffLzw[] = "暂时无法解开采用了LZW压缩的TIF文件!";
const char kMsgTiffNoData[] = "取不出图象数据!";
const char kMsgTiffWriteAllocTables[] = "分配内存出错!";
const char kMsgTiffWriteAllocBuffer[] = "不能分配内存!";

// Each place is a 4-byte count followed by its values, and the places must not overlap. The
// GeoKeyDirectory values start at 12 and take 200 * 2 bytes, ending at 412, where the count of
// GeoDoubleParams begins.
const GeoTagPlace kGeoTagPlaces[7] = {
    {kTagModelTiepoint, kTiffDouble, 1524, 1528, 6},     {kTagModelPixelScale, kTiffDouble, 1576, 1584, 3},
    {kTagGeoKeyDirectory, kTiffShort, 8, 12, 200},       {kTagGeoAsciiParams, kTiffAscii, 496, 500, 1024},
    {kTagGeoDoubleParams, kTiffDouble, 412, 416, 10},    {kTagModelTransformation, kTiffDouble, 1608, 1616, 16},
    {kTagIntergraphMatrix, kTiffDouble, 1744, 1752, 16},
};

uint32_t GeoTagVar::Count(const GeoTagPlace& place) const { return GetLE32(bytes.data() + place.countOffset); }

void GeoTagVar::SetCount(const GeoTagPlace& place, uint32_t count) { PutLE32(bytes.data() + place.countOffset, count); }

bool GeoTagVar::Empty() const {
  for (const GeoTagPlace& place : kGeoTagPlaces) {
    if (Count(place) != 0) return false;
  }
  return true;
}

// Swaps from both ends inward: with 4-byte elements, bytes 0 and 3, then 1 and 2. Sizes below 2
// return early, as elementSize - 1 would wrap for 0.
void TiffSwapElements(uint8_t* data, size_t count, uint32_t elementSize) {
  if (elementSize < 2) return;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* e = data + i * elementSize;
    for (uint32_t a = 0, b = elementSize - 1; a < b; ++a, --b) {
      uint8_t t = e[a];
      e[a] = e[b];
      e[b] = t;
    }
  }
}

// Indexed by the type number; entry 0 and numbers from 13 up give 0.
uint32_t TiffTypeSize(uint16_t type) {
  static constexpr uint8_t kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < 13 ? kSizes[type] : 0;
}

// Subtracting only after offset <= fileSize avoids a wrapping offset + n. In a 100-byte file, 4
// bytes at offset 96 pass and 5 fail.
bool TiffReadAt(FILE* file, uint64_t fileSize, uint64_t offset, void* dest, size_t n) {
  return offset <= fileSize && n <= fileSize - offset && ReadAt(file, offset, dest, n);
}

bool TiffWriteAt(FILE* file, uint64_t offset, const void* src, size_t n) {
  return n <= kMaxStreamOffset && offset <= kMaxStreamOffset - n && WriteAt(file, offset, src, n);
}

}  // namespace korvanta
