// TIFF and GeoTIFF reading and writing behind the image-file dispatch.
#ifndef KORVANTA_IMAGEFILE_TIFF_FILE_H
#define KORVANTA_IMAGEFILE_TIFF_FILE_H

#include <array>
#include <cstdint>
#include <vector>

#include "imagefile/image_file.h"

namespace korvanta {

bool TiffOpen(ImageFileSession& session, FILE* file, ImageInfo& info, uint8_t* headerBlock);
// geo selects the GeoTIFF band reader / writer.
bool TiffReadRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow,
                  uint32_t rowCount, uint8_t* dest, bool geo);
// Whether every strip the image needs lies in the file and holds enough bytes for its rows, counting
// compressed rows at the most their coding can give (set at the open as TIFDVar::stripsHoldImage).
bool TiffStripsHoldImage(const TIFDVar& dir);
// Before rows are sized from the open file's header: false, with the band readers' texts, when its
// strips cannot give every row the header claims.
bool TiffDataPresent(ImageFileSession& session, const ImageInfo& info);
bool TiffWriteHeader(ImageFileSession& session, FILE* file, const ImageInfo& info, const uint8_t* headerBlock,
                     bool geo);
bool TiffWriteRows(ImageFileSession& session, FILE* file, const ImageInfo& info, uint32_t firstRow,
                   uint32_t rowCount, const uint8_t* src, bool geo);

// TIFF field types and tags used here.
enum TiffType : uint16_t {
  kTiffByte = 1, kTiffAscii = 2, kTiffShort = 3, kTiffLong = 4, kTiffRational = 5, kTiffSLong = 9,
  kTiffDouble = 12
};
enum TiffTag : uint16_t {
  kTagImageWidth = 256, kTagImageLength = 257, kTagBitsPerSample = 258, kTagCompression = 259,
  kTagPhotometric = 262, kTagStripOffsets = 273, kTagOrientation = 274, kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278, kTagStripByteCounts = 279, kTagXResolution = 282, kTagYResolution = 283,
  kTagResolutionUnit = 296, kTagColorMap = 320, kTagIntergraphMatrix = 33920, kTagModelTiepoint = 33922,
  kTagCopyright = 33432, kTagModelPixelScale = 33550, kTagModelTransformation = 34264,
  kTagGeoKeyDirectory = 34735, kTagGeoDoubleParams = 34736, kTagGeoAsciiParams = 34737
};
enum TiffCompression : uint16_t {
  kCompressionNone = 1, kCompressionHuffman = 2, kCompressionLzw = 5, kCompressionPackBits = 32773
};

// One geographic tag's place in the GeoTagVar record.
struct GeoTagPlace {
  uint16_t tag;
  uint16_t type;
  uint32_t countOffset;
  uint32_t valuesOffset;
  uint32_t capacity;  // values the place holds
};
// The value-carrying geographic tags, in the order the writers put their values.
extern const GeoTagPlace kGeoTagPlaces[7];
constexpr uint32_t kGeoTagVarSize = 1888;
constexpr uint32_t kGeoCopyrightCountOffset = 0;

// The GeoTIFF tag record, kept byte for byte as it is stored in the header block (little-endian).
struct GeoTagVar {
  std::array<uint8_t, kGeoTagVarSize> bytes{};

  uint32_t Count(const GeoTagPlace& place) const;
  void SetCount(const GeoTagPlace& place, uint32_t count);
  uint8_t* Values(const GeoTagPlace& place) { return bytes.data() + place.valuesOffset; }
  const uint8_t* Values(const GeoTagPlace& place) const { return bytes.data() + place.valuesOffset; }
  bool Empty() const;
};

// Where a band stopped inside a compressed strip, so that the next band resumes there instead of
// decoding the strip again from its start.
struct TiffStripResume {
  bool valid = false;
  uint32_t strip = 0;
  uint32_t row = 0;        // next row of the strip, counted from the strip's first row
  uint64_t offset = 0;     // file offset of that row's first byte
  uint64_t bytesLeft = 0;  // bytes of the strip from that offset on
};

// The opened TIFF file's first directory, kept from the open until the band that reaches the last row.
struct TIFDVar {
  std::vector<uint32_t> hStripOffsets;  // values widened to 32 bits whatever their type
  std::vector<uint32_t> hStripByteCnt;
  uint16_t stripOffsetType = 0;
  uint16_t stripByteCntType = 0;
  uint32_t imageWidth = 0;
  uint32_t imageLength = 0;
  uint32_t rowsPerStrip = 0;
  uint32_t rowBytes = 0;  // packed bytes of one row
  uint16_t bitsPerSample = 1;
  uint16_t bitsPerPixel = 0;
  uint16_t samplesPerPixel = 1;
  uint16_t photometric = 0;
  uint16_t compression = kCompressionNone;
  bool colourMap = false;
  bool mirror = false;     // Orientation 2 or 3
  bool bottomUp = false;   // Orientation 3 or 4
  bool bigEndian = false;
  uint64_t fileSize = 0;
  bool stripsHoldImage = false;
  TiffStripResume resume;
};

// State of one TIFF output file, from the header call until the band that reaches the last row.
struct TiffWriterState {
  bool geo = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitsPerPixel = 0;
  uint32_t rowBytes = 0;
  uint32_t rowsPerStrip = 0;
  uint32_t stripCount = 0;
  std::vector<uint32_t> stripOffsets;
  std::vector<uint32_t> stripByteCounts;
  uint32_t savedOffset = 0;  // first piece of a strip that a band left unfinished
  uint32_t savedByteCount = 0;
  uint32_t nextRow = 0;      // first row the next band must start at
  uint64_t position = 0;     // where the next bytes go
  GeoTagVar geoTags;
};

// Messages of the TIFF open.
extern const char kMsgTiffReadHeader[];        // "读GEOTIFF文件头出错！"
extern const char kMsgTiffNotTiff[];           // "打开的不是GeoTIFF文件！"
extern const char kMsgTiffNoFirstIfd[];        // "找不到TIFF文件的第一个IFD指针！"
extern const char kMsgTiffAllocTagBuff[];      // "can't allocate hTagBuff"
extern const char kMsgTiffAllocTemp[];         // "can't allocate hTemp"
extern const char kMsgTiffAllocStripOffsets[]; // "can't allocate lpTIFDVar->hStripOffsets"
extern const char kMsgTiffAllocStripByteCnt[]; // "can't allocate TIFDVar.hStripByteCnt"
extern const char kMsgTiffAllocMemory[];       // "can't allocate Memory"
extern const char kMsgTiffAllocCounts[];       // "分配内存出错！"
extern const char kMsgTiffAllocInfoHeader[];   // "can't allocate hBI_Struct"
// Messages of the band readers.
extern const char kMsgTiffNotOpen[];           // "文件没有打开!"
extern const char kMsgTiffAllocImage[];        // "为图象数据分配内存出错!"
extern const char kMsgTiffLzw[];               // "暂时无法解开采用了LZW压缩的TIF文件!"
extern const char kMsgTiffNoData[];            // "取不出图象数据!"
// Messages of the writers.
extern const char kMsgTiffWriteAllocTables[];  // "分配内存出错!"
extern const char kMsgTiffWriteAllocBuffer[];  // "不能分配内存!"

}  // namespace korvanta

#endif
