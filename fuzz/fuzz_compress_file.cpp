// Image file -> compressed file -> image file, from arbitrary BMP or TIFF bytes, at the lossless
// setting. Whenever every block is exact the output's rows must equal the source's rows. For a quarter
// of the inputs (by the last byte) also with rate control to a PSNR: it fails where the lossless run
// failed, leaves no file when it fails, and what it writes decompresses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "imagefile/image_file.h"
#include "korvanta/korvanta.h"
#include "korvanta/rate_control.h"
#include "tests/regressions/image_rows.h"

namespace {

// Bytes of one tile row (up to 511 rows) beyond which an image is skipped, and bytes of rows up to
// which the round trip is compared (time, not safety).
constexpr uint64_t kMaxTileRowBytes = uint64_t(1) << 24;
constexpr uint64_t kMaxComparedBytes = uint64_t(1) << 22;

struct OpenedImage {
  bool ok = false;
  korvanta::ImageInfo info;
};

OpenedImage Open(FILE* file, int32_t kind) {
  OpenedImage image;
  if (!file) return image;
  korvanta::ImageFileSession session;
  session.SetEcho(false);
  std::unique_ptr<uint8_t[]> block(new uint8_t[korvanta::kHeaderBlockCapacity]);
  image.ok = korvanta::OpenImageFile(session, file, kind, image.info, block.get());
  return image;
}

// The source in, compressed with rate control to a PSNR of 20 to 83 dB (from selector), and the result
// decompressed; the lossless run before it succeeded or not (losslessOk).
void CompressWithRateControl(const std::string& in, int32_t kind, bool losslessOk, uint8_t selector) {
  kvfuzz::ScratchDir& dir = kvfuzz::ScratchDir::Get();
  const size_t filesBefore = dir.List().size();
  const std::string cmp = dir.Path("rate.cmp");
  const std::string out = dir.Path("rate.img");
  KorvantaRateOptions options{};
  options.size = sizeof options;
  options.threads = 1;
  options.targetPsnr = 20.0 + double(selector >> 2);
  KorvantaRateStats stats{};
  stats.size = sizeof stats;
  const KorvantaStatus status = KorvantaCompressImageFileRate(in.c_str(), cmp.c_str(), kind, &options, &stats);
  if (status != KORVANTA_STATUS_OK) {
    KV_FUZZ_CHECK(dir.List().size() == filesBefore, "no file after a failed rate-controlled run");
    return;
  }
  KV_FUZZ_CHECK(losslessOk, "rate control fails where the lossless setting fails");
  KV_FUZZ_CHECK(stats.psnr >= options.targetPsnr, "the PSNR target is reached");
  KorvantaOptions decode{};
  decode.threads = 1;
  KV_FUZZ_CHECK(KorvantaDecompressImageFileEx(cmp.c_str(), out.c_str(), &decode) == 1,
                "a rate-controlled file decompresses");
  KV_FUZZ_CHECK(dir.List().size() == filesBefore + 2, "no stray file after a rate-controlled run");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvfuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int32_t kind = (data[0] == 'B' && data[1] == 'M') ? KORVANTA_KIND_BMP : KORVANTA_KIND_TIFF;
  {
    kvfuzz::MemoryStream stream(data, size);
    const OpenedImage image = Open(stream.get(), kind);
    if (image.ok && uint64_t(image.info.rowStride) * std::min<uint32_t>(image.info.height, 511) > kMaxTileRowBytes)
      return 0;
  }

  kvfuzz::ScratchDir& dir = kvfuzz::ScratchDir::Get();
  const std::string in = dir.Path("in.img");
  const std::string cmp = dir.Path("mid.cmp");
  const std::string out = dir.Path("out.img");
  if (!kvfuzz::WriteBytes(in, data, size)) return 0;

  KorvantaOptions options{};
  options.threads = 1;
  KorvantaCompressStats stats{};
  const int32_t compressed = KorvantaCompressImageFileEx(in.c_str(), cmp.c_str(), 1.0f, 0, kind, &options, &stats);
  KV_FUZZ_CHECK(compressed == 1 || !kvfuzz::FileExists(cmp), "no compressed file after a failed run");
  if (compressed == 1) {
    const int32_t decompressed = KorvantaDecompressImageFileEx(cmp.c_str(), out.c_str(), &options);
    KV_FUZZ_CHECK(decompressed == 1, "a compressed file the compressor made decompresses");
    if (stats.inexactBlocks == 0) {
      korvanta::ImageInfo sourceInfo, outInfo;
      std::vector<uint8_t> sourceRows;
      {
        kvfuzz::MemoryStream stream(data, size);
        sourceRows = kvregress::DriverRows(stream.get(), kind, sourceInfo, kMaxComparedBytes);
      }
      FILE* f = std::fopen(out.c_str(), "rb");
      const std::vector<uint8_t> outRows =
          sourceRows.empty() ? sourceRows : kvregress::DriverRows(f, kind, outInfo, kMaxComparedBytes);
      if (f) std::fclose(f);
      KV_FUZZ_CHECK(outRows.size() == sourceRows.size(), "the output has the source's rows");
      // Grey tiles span the whole stride; colour tiles only the pixels (the fill bytes come back as 0).
      const size_t stride = sourceInfo.rowStride;
      const size_t compared = sourceInfo.bitsPerPixel == 24 ? size_t(sourceInfo.width) * 3 : stride;
      for (size_t at = 0; at < sourceRows.size(); at += stride) {
        KV_FUZZ_CHECK(std::memcmp(outRows.data() + at, sourceRows.data() + at, compared) == 0,
                      "lossless round trip with every block exact");
      }
    }
  }
  KV_FUZZ_CHECK(dir.List().size() == size_t(1 + 2 * compressed), "no stray file in the output directory");
  if ((data[size - 1] & 3) == 0) CompressWithRateControl(in, kind, compressed == 1, data[size - 1]);
  dir.Clear();
  return 0;
}
