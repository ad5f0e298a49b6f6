// The korvanta._korvanta extension: numpy rasters and files through the library's C API.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "binding.h"
#include "korvanta/korvanta.h"
#include "korvanta/memory_stream.h"

namespace py = pybind11;

namespace korvanta_py {

// A const array at namespace scope would be private to this file. The extern declaration in
// binding.h, included above, gives both texts external linkage so that import.cpp can link to
// them.
const char kCompressFailed[] =
    "compression failed (unreadable, unsupported or damaged image, or the output could not be written)";
const char kDecompressFailed[] =
    "decompression failed (not a compressed file, damaged, or the output could not be written)";

namespace {

// Zeroing leaves the progress callback and targetError null, so the library calls nothing back
// into Python while the GIL is released. A threads value of 0 means all cores.
KorvantaOptions Options(uint32_t threads) {
  KorvantaOptions o{};
  o.threads = threads;
  return o;
}

// The stream's image, checked by the library before anything is sized from it.
struct StreamShape {
  uint32_t height = 0, width = 0, bands = 0;
};

// Decode sizes its output array from this result, so each limit must be tested before returning.
// The whole stream is passed as available, which lets the library check the directory as well as
// the header.
StreamShape CheckStream(const uint8_t* data, size_t size) {
  if (size < KORVANTA_STREAM_HEADER_BYTES)
    throw Error("not a memory stream: " + std::to_string(size) + " bytes is too short");
  // The decoding call takes the source length as uint32_t, so a longer stream would be cut by the
  // cast in Decode.
  if (size > UINT32_MAX) throw Error("memory stream longer than 4 GiB");
  KorvantaStreamLayout layout{};
  const KorvantaStatus s = KorvantaCheckMemoryStream(data, size, size, &layout);
  if (s != KORVANTA_STATUS_OK) throw Error(KorvantaStatusText(s));
  // The destination capacity is a uint32_t too. A 40000 x 40000 colour image needs 4,800,000,000
  // bytes, above 4,294,967,295, and is refused here.
  if (layout.rasterBytes == 0 || layout.rasterBytes > UINT32_MAX) throw Error("image too large to decode");
  return StreamShape{layout.height, layout.width, layout.bands};
}

// (stream, coded blocks, blocks that do not reproduce their plane exactly)
py::tuple Encode(py::array_t<uint8_t, py::array::c_style> image, float value, bool qualityMode, uint32_t threads) {
  // The c_style parameter makes pybind11 supply a contiguous row-major array, copying if the
  // caller's is laid out otherwise, so image.data() can go to the library as packed rows.
  if (image.ndim() != 2 && image.ndim() != 3) throw py::value_error("image must be (H, W) or (H, W, 3)");
  // A trailing dimension of 1 is accepted as grey: shapes (H, W) and (H, W, 1) both give one band.
  const int bands = image.ndim() == 3 ? int(image.shape(2)) : 1;
  if (bands != 1 && bands != 3) throw py::value_error("image must be (H, W) or (H, W, 3)");
  const py::ssize_t h = image.shape(0), w = image.shape(1);
  // The library takes signed 32-bit sizes, so this must come before the int32_t casts below.
  if (h <= 0 || w <= 0 || h > INT32_MAX || w > INT32_MAX) throw py::value_error("image has no pixels or is too large");
  const uint64_t bound = KorvantaMemoryStreamBound(int32_t(h), int32_t(w), bands);
  // Zero means the library finds the shape invalid. A bound above UINT32_MAX could not be passed
  // as the destination capacity.
  if (bound == 0 || bound > UINT32_MAX) throw Error("image too large for a memory stream (at most 2 GiB of samples)");
  // The bound is far above typical streams; pages the coder never writes are never touched.
  std::unique_ptr<uint8_t[]> out;
  uint32_t length = 0;
  uint8_t ok = 0;
  KorvantaCompressStats stats{};
  {
    py::gil_scoped_release release;
    // The array is left uninitialised on purpose, because zeroing it would touch every page of the
    // bound. With nothrow a failed allocation leaves out null, which is turned into MemoryError
    // once the GIL is held again.
    out.reset(new (std::nothrow) uint8_t[size_t(bound)]);
    const KorvantaOptions o = Options(threads);
    if (out)
      ok = KorvantaCompressImageMemoryEx(image.data(), int32_t(h), int32_t(w), bands == 3 ? 24 : 8, bands, out.get(),
                                         uint32_t(bound), &length, value, qualityMode ? 1 : 0, &o, &stats);
  }
  if (!out) throw std::bad_alloc();
  if (!ok) throw Error("compression failed");
  // Copies just the length bytes written, not the whole bound, so out can be freed on return.
  return py::make_tuple(py::bytes(reinterpret_cast<const char*>(out.get()), length), stats.blockCount,
                        stats.inexactBlocks);
}

py::array Decode(py::buffer data, uint32_t threads) {
  // Holds the buffer export until the function returns. A bytearray, for instance, cannot be
  // resized by another thread while the GIL is released below.
  const py::buffer_info in = data.request();
  if (in.ndim != 1 && !PyBuffer_IsContiguous(in.view(), 'C')) throw py::type_error("data must be contiguous bytes");
  const size_t size = size_t(in.size * in.itemsize);
  const auto* bytes = static_cast<const uint8_t*>(in.ptr);
  const StreamShape s = CheckStream(bytes, size);
  // Colour gives shape (H, W, 3) and grey (H, W), so a grey image never has a trailing band
  // dimension.
  py::array_t<uint8_t> out = s.bands == 3 ? py::array_t<uint8_t>({s.height, s.width, 3u})
                                          : py::array_t<uint8_t>({s.height, s.width});
  // Pointer and size are taken before the GIL is released, so the decoding itself works on plain
  // memory.
  uint8_t* dst = out.mutable_data();
  const size_t outSize = size_t(out.size());
  int32_t ok = 0;
  {
    py::gil_scoped_release release;
    const KorvantaOptions o = Options(threads);
    ok = KorvantaDecompressImageMemoryEx(bytes, uint32_t(size), dst, uint32_t(outSize), &o);
  }
  if (!ok) throw Error("damaged data: decoding failed");
  return out;
}

py::dict CompressFile(const std::string& src, const std::string& dst, float value, bool qualityMode, int kind,
                      uint32_t threads) {
  KorvantaCompressStats stats{};
  int32_t ok = 0;
  {
    // src and dst are already C++ strings, so their characters can be read without the GIL.
    py::gil_scoped_release release;
    const KorvantaOptions o = Options(threads);
    ok = KorvantaCompressImageFileEx(src.c_str(), dst.c_str(), value, qualityMode ? 1 : 0, kind, &o, &stats);
  }
  // The call returns only success or failure, hence a text that lists the possible causes.
  if (!ok) throw Error(src + ": " + kCompressFailed);
  py::dict d;
  d["blocks"] = stats.blockCount;
  d["inexact_blocks"] = stats.inexactBlocks;
  d["compressed_bytes"] = stats.compressedBytes;
  return d;
}

void DecompressFile(const std::string& src, const std::string& dst, uint32_t threads) {
  int32_t ok = 0;
  {
    py::gil_scoped_release release;
    const KorvantaOptions o = Options(threads);
    ok = KorvantaDecompressImageFileEx(src.c_str(), dst.c_str(), &o);
  }
  if (!ok) throw Error(src + ": " + kDecompressFailed);
}

}  // namespace

}  // namespace korvanta_py

PYBIND11_MODULE(_korvanta, m) {
  using namespace korvanta_py;
  m.doc() = "Low-level binding of the Korvanta codec; use the korvanta package instead.";
  // Error derives from std::runtime_error, which pybind11 would otherwise raise as RuntimeError.
  // Registering it makes the throws in all the binding files arrive as KorvantaError.
  py::register_exception<Error>(m, "KorvantaError", PyExc_Exception);
  m.def("encode", &Encode, py::arg("image"), py::arg("value"), py::arg("quality_mode"), py::arg("threads"));
  m.def("decode", &Decode, py::arg("data"), py::arg("threads"));
  m.def("compress_file", &CompressFile, py::arg("src"), py::arg("dst"), py::arg("value"), py::arg("quality_mode"),
        py::arg("kind"), py::arg("threads"));
  m.def("decompress_file", &DecompressFile, py::arg("src"), py::arg("dst"), py::arg("threads"));
  m.def("version", [] { return std::string(KorvantaVersion()); });
  // BindReader and BindRate are each defined in two source files, one real and one a stub, so a
  // build must link exactly one of each pair. The stubs set HAVE_READER or HAVE_RATE to False; the
  // real ones set neither.
  BindReader(m);
  BindRate(m);
  BindImport(m);
}
