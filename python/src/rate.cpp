// Rate control: streams and files coded to reach a target PSNR.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <string>

#include "binding.h"
#include "korvanta/rate_control.h"

namespace py = pybind11;

namespace korvanta_py {

namespace {

// The library wants exactly one nonzero target. Zeroing the struct leaves the byte and
// bits-per-pixel targets unset, so psnr itself must be nonzero.
KorvantaRateOptions PsnrOptions(double psnr, uint32_t threads) {
  KorvantaRateOptions o{};
  // The library uses the size to tell which fields the caller knows, so it must be set before any
  // call.
  o.size = sizeof o;
  o.threads = threads;
  o.targetPsnr = psnr;
  return o;
}

// Maps a failed status to a Python exception: lack of memory to MemoryError, a bad argument to
// ValueError, and the rest, such as an unreachable PSNR, to KorvantaError. The where prefix is
// joined directly, so it must bring its own ": ".
[[noreturn]] void Fail(KorvantaStatus s, const std::string& where) {
  if (s == KORVANTA_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (s == KORVANTA_STATUS_INVALID_ARGUMENT) throw py::value_error(where + KorvantaStatusText(s));
  throw Error(where + KorvantaStatusText(s));
}

// (stream, PSNR reached in dB)
py::tuple EncodePsnr(py::array_t<uint8_t, py::array::c_style> image, double psnr, uint32_t threads) {
  const bool colour = image.ndim() == 3;
  const int bands = colour ? 3 : 1;
  const py::ssize_t h = image.shape(0), w = image.shape(1);
  const uint64_t bound = KorvantaMemoryStreamBound(int32_t(h), int32_t(w), bands);
  if (bound == 0 || bound > UINT32_MAX) throw Error("image too large for a memory stream (at most 2 GiB of samples)");
  std::unique_ptr<uint8_t[]> out;
  uint32_t length = 0;
  KorvantaRateStats stats{};
  // An input to the call, not a result: the caller has to state the struct's size.
  stats.size = sizeof stats;
  // Starting from this status lets a failed allocation, which skips the call, reach Fail and
  // become MemoryError without a separate test.
  KorvantaStatus s = KORVANTA_STATUS_OUT_OF_MEMORY;
  {
    py::gil_scoped_release release;
    out.reset(new (std::nothrow) uint8_t[size_t(bound)]);
    const KorvantaRateOptions o = PsnrOptions(psnr, threads);
    if (out)
      s = KorvantaCompressImageMemoryRate(image.data(), int32_t(h), int32_t(w), colour ? 24 : 8, bands, out.get(),
                                          uint32_t(bound), &length, &o, &stats);
  }
  if (s != KORVANTA_STATUS_OK) Fail(s, "compression failed: ");
  // The PSNR is the one reached, not the one asked for, and is infinite when the decoded image is
  // exact.
  return py::make_tuple(py::bytes(reinterpret_cast<const char*>(out.get()), length), stats.psnr);
}

py::dict CompressFilePsnr(const std::string& src, const std::string& dst, int kind, double psnr, uint32_t threads) {
  KorvantaRateStats stats{};
  stats.size = sizeof stats;
  KorvantaStatus s;
  {
    py::gil_scoped_release release;
    const KorvantaRateOptions o = PsnrOptions(psnr, threads);
    s = KorvantaCompressImageFileRate(src.c_str(), dst.c_str(), kind, &o, &stats);
  }
  // The path leads the message, as in the other file functions.
  if (s != KORVANTA_STATUS_OK) Fail(s, src + ": compression failed: ");
  py::dict d;
  // The block and byte counts sit in the nested compress struct and keep the keys that
  // compress_file uses, with psnr added.
  d["blocks"] = stats.compress.blockCount;
  d["inexact_blocks"] = stats.compress.inexactBlocks;
  d["compressed_bytes"] = stats.compress.compressedBytes;
  d["psnr"] = stats.psnr;
  return d;
}

}  // namespace

void BindRate(py::module_& m) {
  m.def("encode_psnr", &EncodePsnr, py::arg("image"), py::arg("psnr"), py::arg("threads"));
  m.def("compress_file_psnr", &CompressFilePsnr, py::arg("src"), py::arg("dst"), py::arg("kind"), py::arg("psnr"),
        py::arg("threads"));
}

}  // namespace korvanta_py
