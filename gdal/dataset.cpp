// Reading: a dataset per resolution level over one shared reader, whose bytes come through
// GDAL's virtual file layer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/compressed_format.h"
#include "cpl_vsi.h"
#include "gdal_pam.h"
#include "imagefile/image_file.h"
#include "korvanta_gdal.h"

namespace korvanta_gdal {
namespace {

// Presents a compressed file or memory stream as a read-only GDAL raster. Opening checks the
// header, moves the file handle into a Source and builds a full-resolution Dataset, which owns a
// further Dataset for each reduced level. The levels share that Source, so the reader and handle
// live until the last of them is gone. Pixel requests run from Band::IReadBlock through
// Dataset::ReadWindow to the library's region read at the dataset's level. Georeferencing carried
// in the file is preferred, with GDAL's side-car metadata (PAM) as the fallback.
constexpr int kBlockSize = 256;
// Applies when CACHE_TILES is not given; keep it equal to the default declared in the driver's
// open option list.
constexpr int kDefaultCacheTiles = 8;

// The file form's magic and a source kind the format knows, with a plausible geometry.
bool LooksLikeFile(const GByte* bytes, int n) {
  using namespace korvanta;
  // Must come before the decoding, because ReadCompressedFileHeader is given no length to check.
  if (n < int(kFileHeaderSize)) return false;
  const CompressedFileHeader h = ReadCompressedFileHeader(bytes);
  const uint16_t source = h.sourceFormat;
  if (h.magic != kFileMagic || (source != kFormatBmp && source != kFormatTiff && source != kFormatGeoTiff)) {
    return false;
  }
  return (h.bands == 1 || h.bands == 3) && h.width != 0 && h.height != 0;
}

// A memory stream has only a two-byte marker: its other fields must agree with one another.
bool LooksLikeStream(const GByte* bytes, int n) {
  using namespace korvanta;
  if (n < int(kMemoryHeaderSize)) return false;
  const MemoryStreamHeader h = ReadMemoryStreamHeader(bytes);
  if (h.marker != kStreamMarker || h.colour > 1 || h.lossy > 1) return false;
  if (h.height == 0 || h.width == 0 || (h.bands != 1 && h.bands != 3)) return false;
  // Widened before multiplying so the tile product cannot wrap; 2 down by 3 across needs a
  // tileCount of 6. The pixel product below is instead cut to 32 bits for its comparison, so
  // 4,900,000,000 pixels would match a stored 605,032,704.
  const uint64_t tiles = uint64_t(h.tilesDown) * h.tilesAcross;
  return h.pixelCount == uint32_t(uint64_t(h.width) * h.height) && tiles != 0 && tiles == h.tileCount;
}

// One open source: the file handle and the reader on it, shared by every level's dataset.
class Source {
 public:
  // The reader is closed first because its callback reads through file_. This also runs after a
  // failed Open, when reader_ can still be null.
  ~Source() {
    if (reader_ != nullptr) KorvantaReaderClose(reader_);
    if (file_ != nullptr) VSIFCloseL(file_);
  }

  // Takes the file; on failure reports through CPLError and returns null.
  static std::shared_ptr<Source> Open(VSILFILE* file, const char* name, int cacheTiles) {
    auto source = std::make_shared<Source>();
    // Ownership passes before the first check, so each failure return below closes the file
    // through the destructor.
    source->file_ = file;
    if (VSIFSeekL(file, 0, SEEK_END) != 0) {
      CPLError(CE_Failure, CPLE_FileIO, "%s: cannot find the length of the file", name);
      return nullptr;
    }
    const uint64_t size = VSIFTellL(file);
    // A negative cache size becomes 0; cast directly, -1 would turn into 4294967295 tiles.
    KorvantaReaderOptions options{sizeof(KorvantaReaderOptions), uint32_t(std::max(cacheTiles, 0))};
    // The reader gets a raw pointer to this object for its callback, so the Source must stay at
    // one address while the reader is open. The shared_ptr's heap object does.
    const KorvantaStatus status =
        KorvantaReaderOpenCallback(&Source::ReadAt, source.get(), size, &options, &source->reader_);
    if (status != KORVANTA_STATUS_OK) {
      CPLError(CE_Failure, CPLE_OpenFailed, "%s: %s", name, KorvantaStatusText(status));
      return nullptr;
    }
    return source;
  }

  KorvantaReader* reader() const { return reader_; }

 private:
  // Returns -1 when the seek fails, otherwise the number of bytes read, which can be below length
  // at the end of the file. The seek and the read use the handle's single position, so no other
  // read on this Source may come between them.
  static int64_t ReadAt(void* user, uint64_t offset, void* buffer, uint64_t length) {
    VSILFILE* file = static_cast<Source*>(user)->file_;
    if (VSIFSeekL(file, offset, SEEK_SET) != 0) return -1;
    return int64_t(VSIFReadL(buffer, 1, size_t(length), file));
  }

  VSILFILE* file_ = nullptr;
  KorvantaReader* reader_ = nullptr;
};

class Band;

// One resolution level. Level 0 comes from Open and owns the reduced ones; those have no overviews
// and leave georef_ at its defaults. Band is a friend because it uses the private ReadWindow and
// overviews_.
class Dataset final : public GDALPamDataset {
  friend class Band;

 public:
  Dataset(std::shared_ptr<Source> source, const KorvantaInfo& info, uint32_t level, int width, int height);

  static GDALDataset* Open(GDALOpenInfo* openInfo);

  CPLErr GetGeoTransform(double* transform) override;
  const OGRSpatialReference* GetSpatialRef() const override;

 private:
  void AddOverviews(const KorvantaInfo& info);
  void SetFileMetadata(const KorvantaInfo& info);
  void SetGeoreferencing(const Georeferencing& georef);
  CPLErr ReadWindow(int x, int y, int width, int height, GByte* out, size_t stride);

  std::shared_ptr<Source> source_;
  uint32_t level_;
  std::vector<std::unique_ptr<Dataset>> overviews_;
  Georeferencing georef_;
};

class Band final : public GDALPamRasterBand {
 public:
  Band(Dataset* dataset, int band) {
    poDS = dataset;
    nBand = band;
    eDataType = GDT_Byte;
    // Images smaller than a block get smaller blocks: 1000 x 100 pixels gives blocks of 256 x 100.
    // The dataset's size must therefore be set before its bands are made.
    nBlockXSize = std::min(kBlockSize, dataset->GetRasterXSize());
    nBlockYSize = std::min(kBlockSize, dataset->GetRasterYSize());
  }

  GDALColorInterp GetColorInterpretation() override {
    if (poDS->GetRasterCount() == 1) return GCI_GrayIndex;
    return nBand == 1 ? GCI_RedBand : nBand == 2 ? GCI_GreenBand : GCI_BlueBand;
  }

  int GetOverviewCount() override { return int(dataset()->overviews_.size()); }

  // Index 0 is level 1, as level 0 is the dataset itself. The returned band still belongs to the
  // overview dataset, so callers must not delete it.
  GDALRasterBand* GetOverview(int i) override {
    if (i < 0 || i >= GetOverviewCount()) return nullptr;
    return dataset()->overviews_[size_t(i)]->GetRasterBand(nBand);
  }

 protected:
  CPLErr IReadBlock(int blockX, int blockY, void* image) override;

 private:
  Dataset* dataset() const { return static_cast<Dataset*>(poDS); }
  // Copies band b (0-based) of an interleaved window into a block buffer.
  void Extract(const GByte* window, int width, int height, int bands, int b, GByte* block) const;
};

Dataset::Dataset(std::shared_ptr<Source> source, const KorvantaInfo& info, uint32_t level, int width, int height)
    : source_(std::move(source)), level_(level) {
  nRasterXSize = width;
  nRasterYSize = height;
  for (int b = 1; b <= int(info.bands); ++b) SetBand(b, new Band(this, b));
  // The qualified call goes past GDALPamDataset's override, which would mark the side-car metadata
  // as changed and could have an .aux.xml written on close.
  if (info.bands == 3) GDALDataset::SetMetadataItem("INTERLEAVE", "PIXEL", "IMAGE_STRUCTURE");
  GDALDataset::SetMetadataItem("COMPRESSION", kDriverName, "IMAGE_STRUCTURE");
}

// The window is in pixels of this dataset's own level, not of the full image. Rows start stride
// bytes apart with their bands interleaved, so stride must be at least width * bands. One damaged
// tile fails the whole window.
CPLErr Dataset::ReadWindow(int x, int y, int width, int height, GByte* out, size_t stride) {
  uint32_t damaged = 0;
  const KorvantaStatus status = KorvantaReaderReadRegion(source_->reader(), uint32_t(x), uint32_t(y), uint32_t(width),
                                                         uint32_t(height), level_, out, stride, &damaged);
  if (status == KORVANTA_STATUS_OK) return CE_None;
  if (status == KORVANTA_STATUS_DAMAGED) {
    CPLError(CE_Failure, CPLE_AppDefined, "%s: tile %u is damaged", GetDescription(), damaged);
  } else {
    CPLError(CE_Failure, CPLE_AppDefined, "%s: %s", GetDescription(), KorvantaStatusText(status));
  }
  return CE_Failure;
}

void Band::Extract(const GByte* window, int width, int height, int bands, int b, GByte* block) const {
  for (int row = 0; row < height; ++row) {
    // The window is packed to the visible width while the block keeps its full row length. With 3
    // bands, width 100 and b = 1, row 2 starts at 2 * 100 * 3 + 1 = 601.
    const GByte* in = window + size_t(row) * width * bands + b;
    GByte* dst = block + size_t(row) * nBlockXSize;
    for (int col = 0; col < width; ++col) dst[col] = in[size_t(col) * bands];
  }
}

// Blocks are cut from the level's pixel grid; the reader assembles each one from whatever
// tiles it touches, so blocks that straddle the wider last tiles need nothing special. One
// read serves all bands: the other bands' blocks go straight into the block cache.
CPLErr Band::IReadBlock(int blockX, int blockY, void* image) {
  Dataset* ds = dataset();
  const int x = blockX * nBlockXSize, y = blockY * nBlockYSize;
  // Blocks on the right and bottom edges are cut to the raster: at width 600 with 256-pixel
  // blocks, block 2 starts at 512 and is 88 wide.
  const int width = std::min(nBlockXSize, nRasterXSize - x);
  const int height = std::min(nBlockYSize, nRasterYSize - y);
  const int bands = ds->GetRasterCount();
  const size_t blockBytes = size_t(nBlockXSize) * nBlockYSize;
  // The read fills only the part inside the raster, so the rest of an edge block is zeroed
  // beforehand.
  if (width < nBlockXSize || height < nBlockYSize) std::memset(image, 0, blockBytes);
  // A single band needs no separating, so the pixels go straight into GDAL's buffer. The stride is
  // the full block width, which keeps the rows of a narrow edge block in place.
  if (bands == 1) return ds->ReadWindow(x, y, width, height, static_cast<GByte*>(image), size_t(nBlockXSize));

  std::vector<GByte> window;
  // Turns a failed allocation into a GDAL error, so the exception does not travel up through
  // GDAL's own code.
  try {
    window.resize(size_t(width) * height * bands);
  } catch (const std::bad_alloc&) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory", ds->GetDescription());
    return CE_Failure;
  }
  const CPLErr err = ds->ReadWindow(x, y, width, height, window.data(), size_t(width) * bands);
  if (err != CE_None) return err;
  for (int b = 1; b <= bands; ++b) {
    if (b == nBand) {
      Extract(window.data(), width, height, bands, b - 1, static_cast<GByte*>(image));
      continue;
    }
    GDALRasterBand* other = ds->GetRasterBand(b);
    // A block already in the cache is kept as it is. The lookup locks it, and without DropLock it
    // could not be evicted.
    if (GDALRasterBlock* cached = other->TryGetLockedBlockRef(blockX, blockY)) {
      cached->DropLock();
      continue;
    }
    // TRUE asks for the block without loading it; otherwise GDAL would call IReadBlock on the
    // other band and decode the same window again.
    GDALRasterBlock* block = other->GetLockedBlockRef(blockX, blockY, TRUE);
    // Filling the other bands is only a saving, so this read still succeeds without it.
    if (block == nullptr) continue;
    GByte* dst = static_cast<GByte*>(block->GetDataRef());
    if (width < nBlockXSize || height < nBlockYSize) std::memset(dst, 0, blockBytes);
    Extract(window.data(), width, height, bands, b - 1, dst);
    block->DropLock();
  }
  return CE_None;
}

void Dataset::AddOverviews(const KorvantaInfo& info) {
  const uint32_t levels = std::min<uint32_t>(info.levels, KORVANTA_MAX_LEVEL);
  for (uint32_t level = 1; level <= levels; ++level) {
    uint32_t width = 0, height = 0;
    // Stopping at the first level without a size leaves no gaps, so overviews_[i] is always level
    // i + 1.
    if (KorvantaReaderLevelSize(source_->reader(), level, &width, &height) != KORVANTA_STATUS_OK) break;
    auto overview = std::make_unique<Dataset>(source_, info, level, int(width), int(height));
    overview->SetDescription(CPLSPrintf("%s (level %u)", GetDescription(), level));
    // Switches PAM off for the level, whose made-up name is not a path that a side-car file could
    // belong to.
    overview->nPamFlags |= GPF_DISABLED;
    overviews_.push_back(std::move(overview));
  }
}

const char* SourceKindName(int32_t kind) {
  switch (kind) {
    case KORVANTA_SOURCE_BMP:
      return "BMP";
    case KORVANTA_SOURCE_TIFF:
      return "TIFF";
    case KORVANTA_SOURCE_GEOTIFF:
      return "GEOTIFF";
    // Kinds not listed above are shown as MEMORY as well.
    default:
      return "MEMORY";
  }
}

void Dataset::SetFileMetadata(const KorvantaInfo& info) {
  GDALDataset::SetMetadataItem("LOSSLESS", info.lossless ? "YES" : "NO");
  // A memory stream records only whether it is lossy.
  if (info.sourceKind != KORVANTA_SOURCE_MEMORY) {
    // Nine significant digits are enough to tell any two 32-bit floats apart.
    GDALDataset::SetMetadataItem(info.valueMode == 0 ? "RATIO" : "QUALITY", CPLSPrintf("%.9g", double(info.value)));
  }
  GDALDataset::SetMetadataItem("SOURCE_KIND", SourceKindName(info.sourceKind));
}

void Dataset::SetGeoreferencing(const Georeferencing& georef) {
  georef_ = georef;
  if (!georef.areaOrPoint.empty()) GDALDataset::SetMetadataItem(GDALMD_AREA_OR_POINT, georef.areaOrPoint.c_str());
}

CPLErr Dataset::GetGeoTransform(double* transform) {
  if (georef_.hasGeoTransform) {
    std::copy(georef_.geoTransform.begin(), georef_.geoTransform.end(), transform);
    return CE_None;
  }
  return GDALPamDataset::GetGeoTransform(transform);
}

// The pointer can refer to georef_ inside this object, so it must not be used after the dataset is
// closed.
const OGRSpatialReference* Dataset::GetSpatialRef() const {
  if (!georef_.srs.IsEmpty()) return &georef_.srs;
  return GDALPamDataset::GetSpatialRef();
}

GDALDataset* Dataset::Open(GDALOpenInfo* openInfo) {
  // Identifies the file again because CreateCopy calls in here directly, not through GDAL's driver
  // search. Returning null without an error lets that search go on to other drivers.
  if (!Identify(openInfo) || openInfo->fpL == nullptr) return nullptr;
  if (openInfo->eAccess == GA_Update) {
    CPLError(CE_Failure, CPLE_NotSupported, "The %s driver does not support update access", kDriverName);
    return nullptr;
  }
  const int cacheTiles =
      atoi(CSLFetchNameValueDef(openInfo->papszOpenOptions, "CACHE_TILES", CPLSPrintf("%d", kDefaultCacheTiles)));
  VSILFILE* file = openInfo->fpL;
  // Clearing fpL completes the handover; otherwise GDALOpenInfo's destructor would close the
  // handle a second time.
  openInfo->fpL = nullptr;
  std::shared_ptr<Source> source = Source::Open(file, openInfo->pszFilename, cacheTiles);
  if (!source) return nullptr;
  KorvantaInfo info{};
  info.structSize = sizeof(info);
  const KorvantaStatus status = KorvantaReaderGetInfo(source->reader(), &info);
  // GDAL keeps raster sizes as int, so anything above INT_MAX is refused before the casts below
  // could make it negative.
  if (status != KORVANTA_STATUS_OK || (info.bands != 1 && info.bands != 3) || info.width > INT_MAX ||
      info.height > INT_MAX) {
    CPLError(CE_Failure, CPLE_OpenFailed, "%s: %s", openInfo->pszFilename,
             status != KORVANTA_STATUS_OK ? KorvantaStatusText(status) : "unsupported image");
    return nullptr;
  }
  auto ds = std::make_unique<Dataset>(source, info, 0, int(info.width), int(info.height));
  // The name has to be set before AddOverviews, which builds the level names from it, and before
  // TryLoadXML, which derives the side-car's path from it.
  ds->SetDescription(openInfo->pszFilename);
  ds->SetFileMetadata(info);
  Georeferencing georef;
  // No usable tags is not an error: georef_ keeps its defaults and the queries go to PAM.
  if (ReadGeoreferencing(source->reader(), georef)) ds->SetGeoreferencing(georef);
  ds->AddOverviews(info);
  ds->TryLoadXML(openInfo->GetSiblingFiles());
  return ds.release();
}

}  // namespace

// Looks only at the header bytes GDAL has already loaded, so it does no file access of its own.
// Either form is enough.
int Identify(GDALOpenInfo* openInfo) {
  return LooksLikeFile(openInfo->pabyHeader, openInfo->nHeaderBytes) ||
         LooksLikeStream(openInfo->pabyHeader, openInfo->nHeaderBytes);
}

GDALDataset* Open(GDALOpenInfo* openInfo) { return Dataset::Open(openInfo); }

}  // namespace korvanta_gdal
