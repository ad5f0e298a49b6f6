// Writing: the source goes through GDAL's GeoTIFF driver into a plain strip TIFF, which the
// library's file entry point then compresses, so the georeferencing travels in the usual tags.
#include <cmath>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "cpl_vsi.h"
#include "korvanta/korvanta.h"
#include "korvanta_gdal.h"

namespace korvanta_gdal {
namespace {

// Copies a GDAL dataset into a compressed file in two stages. CreateCopy checks the options and
// the source bands before anything is written, has WriteStripTiff put pixels and georeferencing
// into a temporary TIFF, and hands that file to Compress. The result is reopened through Open, and
// SameGeoreferencing compares it with the source to choose between returning it, warning and
// failing. TempFiles holds the names of the intermediate files for the whole call, and the
// caller's progress range is split between the two stages at 0.4.
struct Setting {
  float value = 1.0f;  // ratio, or quality level when quality is set
  bool quality = false;
};

// Passes only when CPLStrtod consumes the whole text: "20" is accepted, "20x" and "inf" are not.
// value is overwritten even on failure, so callers test the result before using it.
bool ParseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = CPLStrtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

// RATIO=R, QUALITY=Q or LOSSLESS=YES (the default); at most one of them.
bool ParseSetting(char** options, Setting& setting) {
  const char* ratio = CSLFetchNameValue(options, "RATIO");
  const char* quality = CSLFetchNameValue(options, "QUALITY");
  const char* lossless = CSLFetchNameValue(options, "LOSSLESS");
  if (ratio != nullptr && quality != nullptr) {
    CPLError(CE_Failure, CPLE_IllegalArg, "RATIO and QUALITY cannot be used together");
    return false;
  }
  // An explicit LOSSLESS clashes with the other two whatever its value, so LOSSLESS=NO together
  // with RATIO=20 is refused here.
  if (lossless != nullptr && (ratio != nullptr || quality != nullptr)) {
    CPLError(CE_Failure, CPLE_IllegalArg, "LOSSLESS cannot be used together with RATIO or QUALITY");
    return false;
  }
  if (lossless != nullptr && !CPLTestBool(lossless)) {
    CPLError(CE_Failure, CPLE_IllegalArg, "LOSSLESS=NO needs RATIO or QUALITY instead");
    return false;
  }
  // Stays 1.0 when neither number is given; with quality false that means ratio 1, the lossless
  // default.
  double value = 1.0;
  if (ratio != nullptr && (!ParseNumber(ratio, value) || value < 1.0 || value > 1e6)) {
    CPLError(CE_Failure, CPLE_IllegalArg, "RATIO=%s: expected a number of at least 1", ratio);
    return false;
  }
  if (quality != nullptr && (!ParseNumber(quality, value) || value < 1.0 || value > 10.0)) {
    CPLError(CE_Failure, CPLE_IllegalArg, "QUALITY=%s: expected a number from 1 to 10", quality);
    return false;
  }
  setting.value = float(value);
  // Tells Compress how to read value: 10 is a ratio of 10 when this is false and quality level 10
  // when it is true.
  setting.quality = quality != nullptr;
  return true;
}

// Runs before any temporary file is made, so an unsuitable source costs nothing. GDAL numbers
// bands from 1, hence the loop bounds.
bool CheckSource(GDALDataset* source) {
  const int bands = source->GetRasterCount();
  if (bands != 1 && bands != 3) {
    CPLError(CE_Failure, CPLE_NotSupported, "The %s driver writes 1 or 3 bands, not %d", kDriverName, bands);
    return false;
  }
  for (int b = 1; b <= bands; ++b) {
    if (source->GetRasterBand(b)->GetRasterDataType() != GDT_Byte) {
      CPLError(CE_Failure, CPLE_NotSupported, "The %s driver writes Byte bands only, band %d is %s", kDriverName, b,
               GDALGetDataTypeName(source->GetRasterBand(b)->GetRasterDataType()));
      return false;
    }
  }
  return true;
}

// ALL_CPUS, or no option at all, gives 0; "4" gives 4; "0", "-2" and text without a leading number
// give 1, since atoi returns 0 for the last.
uint32_t ThreadCount(char** options) {
  const char* threads = CSLFetchNameValueDef(options, "NUM_THREADS", "ALL_CPUS");
  if (EQUAL(threads, "ALL_CPUS")) return 0;
  const int n = atoi(threads);
  return n > 0 ? uint32_t(n) : 1;
}

// Temporary files, removed when this goes out of scope on every path. They go to CPL_TMPDIR
// when it is set, else beside a real target (same file system, known to be writable).
class TempFiles {
 public:
  explicit TempFiles(const char* target) {
    // folder_ stays empty for a /vsi target, and also for a bare file name, whose path part is
    // empty; Make then keeps the generated path as it is.
    if (CPLGetConfigOption("CPL_TMPDIR", nullptr) == nullptr && !STARTS_WITH(target, "/vsi")) {
      folder_ = CPLGetPath(target);
    }
  }
  ~TempFiles() {
    for (const std::string& name : names_) VSIUnlink(name.c_str());
  }
  // Only forms and records a name; the file appears when someone writes to it. Recording it
  // beforehand means that a half-written file is removed too.
  std::string Make(const char* extension) {
    std::string name = CPLGenerateTempFilename("korvanta");
    if (!folder_.empty()) name = CPLFormFilename(folder_.c_str(), CPLGetFilename(name.c_str()), nullptr);
    names_.push_back(name + extension);
    return names_.back();
  }

 private:
  std::string folder_;
  std::vector<std::string> names_;
};

// Uncompressed, one strip run, pixel-interleaved, classic TIFF with only the standard GeoTIFF
// tags: the form the library's TIFF reader takes.
bool WriteStripTiff(GDALDataset* source, const std::string& name, GDALProgressFunc progress, void* progressData) {
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (gtiff == nullptr) {
    CPLError(CE_Failure, CPLE_AppDefined, "The %s driver needs the GTiff driver", kDriverName);
    return false;
  }
  const int bands = source->GetRasterCount();
  CPLStringList options;
  options.SetNameValue("COMPRESS", "NONE");
  options.SetNameValue("INTERLEAVE", "PIXEL");
  options.SetNameValue("TILED", "NO");
  // Keeps GTiff from switching to BigTIFF, so a source too large for classic TIFF's 32-bit offsets
  // fails in this stage.
  options.SetNameValue("BIGTIFF", "NO");
  options.SetNameValue("PROFILE", "GeoTIFF");
  options.SetNameValue("PHOTOMETRIC", bands == 3 ? "RGB" : "MINISBLACK");
  GDALDataset* tiff =
      gtiff->Create(name.c_str(), source->GetRasterXSize(), source->GetRasterYSize(), bands, GDT_Byte, options.List());
  if (tiff == nullptr) return false;
  double gt[6];
  if (source->GetGeoTransform(gt) == CE_None) tiff->SetGeoTransform(gt);
  if (const OGRSpatialReference* srs = source->GetSpatialRef()) tiff->SetSpatialRef(srs);
  if (const char* aop = source->GetMetadataItem(GDALMD_AREA_OR_POINT)) tiff->SetMetadataItem(GDALMD_AREA_OR_POINT, aop);
  if (source->GetGCPCount() > 0) {
    CPLError(CE_Warning, CPLE_NotSupported, "The %s driver does not keep ground control points", kDriverName);
  }
  const CPLErr err = GDALDatasetCopyWholeRaster(source, tiff, nullptr, progress, progressData);
  // Errors while the file is flushed and closed come through CPLError.
  CPLErrorReset();
  GDALClose(tiff);
  // The reset before the close clears earlier errors, so a failure type seen here was raised while
  // closing, for example by a full disk during the flush. A failed copy has to be carried in err,
  // because the reset wipes its record.
  return err == CE_None && CPLGetLastErrorType() != CE_Failure;
}

// Joins GDAL's progress function and its argument into the single user pointer the library's
// callback receives. It must stay alive until KorvantaCompressFile returns.
struct ProgressScale {
  GDALProgressFunc progress;
  void* data;
};

// Turns a count into GDAL's fraction: 3 of 12 gives 0.25, which the scaling set up in CreateCopy
// shows as 0.4 + 0.25 * 0.6 = 0.55. A total of 0 counts as finished, which avoids dividing by
// zero.
void CompressProgress(void* user, uint32_t done, uint32_t total) {
  const ProgressScale* scale = static_cast<const ProgressScale*>(user);
  scale->progress(total == 0 ? 1.0 : double(done) / total, nullptr, scale->data);
}

// The library's messages become GDAL warnings instead of going to standard output.
void WarnWithMessage(void*, const char* text) { CPLError(CE_Warning, CPLE_AppDefined, "%s", text); }

bool Compress(const std::string& tiff, const std::string& target, const Setting& setting, char** options,
              ProgressScale& scale) {
  // Zeroed first, so fields not set below reach the library as 0.
  KorvantaCodecOptions compress{};
  compress.size = sizeof compress;
  compress.threads = ThreadCount(options);
  compress.progress = &CompressProgress;
  compress.progressUser = &scale;
  compress.message = &WarnWithMessage;
  KorvantaCompressStats stats{};
  if (KorvantaCompressFile(tiff.c_str(), target.c_str(), setting.value, setting.quality ? 1 : 0, KORVANTA_KIND_TIFF,
                           &compress, &stats) == KORVANTA_STATUS_OK) {
    return true;
  }
  CPLError(CE_Failure, CPLE_AppDefined, "%s: compression failed (the image could not be coded or written)",
           target.c_str());
  return false;
}

// Whether the written file's georeferencing is the source's (the format has room for a limited
// number of GeoTIFF keys and values).
bool SameGeoreferencing(GDALDataset* source, GDALDataset* written) {
  double a[6], b[6];
  const bool sourceHas = source->GetGeoTransform(a) == CE_None;
  const bool writtenHas = written->GetGeoTransform(b) == CE_None;
  bool same = sourceHas == writtenHas;
  // The six values must match exactly, with no tolerance. When neither side has a transform the
  // loop is skipped and same stays true.
  for (int i = 0; same && sourceHas && i < 6; ++i) same = a[i] == b[i];
  const OGRSpatialReference* s = source->GetSpatialRef();
  const OGRSpatialReference* w = written->GetSpatialRef();
  // Only a source with a spatial reference makes a demand here; one found solely in the written
  // file does not count as a difference.
  if (s != nullptr && !s->IsEmpty()) same = same && w != nullptr && s->IsSame(w);
  return same;
}

}  // namespace

GDALDataset* CreateCopy(const char* fileName, GDALDataset* source, int strict, char** options,
                        GDALProgressFunc progress, void* progressData) {
  if (progress == nullptr) progress = GDALDummyProgress;
  Setting setting;
  if (!ParseSetting(options, setting) || !CheckSource(source)) return nullptr;

  // Lives until the function returns, so the real file behind a virtual target is removed only
  // after CPLCopyFile has read it.
  TempFiles temps(fileName);
  const std::string tiff = temps.Make(".tif");
  // This stage fills 0 to 0.4 of the caller's range, so its halfway point shows as 0.2. The
  // scaling object is destroyed before the result is tested, so the early return does not leak it.
  void* writeScale = GDALCreateScaledProgress(0.0, 0.4, progress, progressData);
  const bool written = WriteStripTiff(source, tiff, GDALScaledProgress, writeScale);
  GDALDestroyScaledProgress(writeScale);
  if (!written) return nullptr;

  // The library writes real files; a virtual target gets a copy of one.
  const bool virtualTarget = STARTS_WITH(fileName, "/vsi");
  const std::string target = virtualTarget ? temps.Make(".cmp") : std::string(fileName);
  ProgressScale scale{GDALScaledProgress, GDALCreateScaledProgress(0.4, 1.0, progress, progressData)};
  const bool compressed = Compress(tiff, target, setting, options, scale);
  GDALDestroyScaledProgress(scale.data);
  if (!compressed) return nullptr;
  // CPLCopyFile takes the new path first and the existing one second. Whatever a failed copy left
  // at the virtual path is deleted.
  if (virtualTarget && CPLCopyFile(fileName, target.c_str()) != 0) {
    CPLError(CE_Failure, CPLE_FileIO, "%s: cannot write the file", fileName);
    VSIUnlink(fileName);
    return nullptr;
  }

  // Reading the file back shows the georeferencing as later users will get it, and the same
  // dataset serves as the return value. A null from Open skips the comparison and is returned as
  // the failure.
  GDALOpenInfo openInfo(fileName, GA_ReadOnly);
  GDALDataset* result = Open(&openInfo);
  if (result == nullptr || SameGeoreferencing(source, result)) return result;
  CPLError(strict ? CE_Failure : CE_Warning, CPLE_NotSupported, "%s: the georeferencing could not be kept in full",
           fileName);
  if (!strict) return result;
  // The dataset goes first because it still holds the file open; then the rejected file can be
  // removed.
  delete result;
  VSIUnlink(fileName);
  return nullptr;
}

}  // namespace korvanta_gdal
