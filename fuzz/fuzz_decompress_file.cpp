// Compressed file -> image file, from arbitrary bytes written to a temporary file.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "korvanta/korvanta.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvfuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::ScratchDir& dir = kvfuzz::ScratchDir::Get();
  const std::string in = dir.Path("in.cmp");
  const std::string out = dir.Path("out.img");
  if (!kvfuzz::WriteBytes(in, data, size)) return 0;

  KorvantaOptions options{};
  options.threads = 1;
  const int32_t ok = KorvantaDecompressImageFileEx(in.c_str(), out.c_str(), &options);

  // A failed run leaves nothing at the output path, and no run leaves a temporary behind.
  KV_FUZZ_CHECK(ok == 0 || ok == 1, "result is 0 or 1");
  KV_FUZZ_CHECK(ok == 1 || !kvfuzz::FileExists(out), "no output file after a failed run");
  KV_FUZZ_CHECK(dir.List().size() == size_t(1 + ok), "no stray file in the output directory");
  dir.Clear();
  return 0;
}
