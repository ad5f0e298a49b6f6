// Files the built-in readers refuse (PNG, JPEG, PNM, compressed or tiled TIFF, BigTIFF) and
// decompression to another image format, through the library's image import.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <string>

#include "binding.h"

#ifdef KORVANTA_WITH_IMPORT
#include "korvanta/import.h"
#endif

namespace py = pybind11;

namespace korvanta_py {

#ifdef KORVANTA_WITH_IMPORT

namespace {

// A TIFF source keeps the codec's own message unless the import names what it does not support.
py::dict ImportCompressFile(const std::string& src, const std::string& dst, float value, bool qualityMode,
                            bool dropAlpha, bool tiffSource, uint32_t threads) {
  // Zeroed first, so the fields read after a successful call hold defined values even where the
  // library leaves one alone.
  KorvantaCompressStats stats{};
  KorvantaStatus status = KORVANTA_STATUS_OK;
  // Starts as an empty string, so a failure that writes no text still yields a valid message.
  char message[512] = "";
  {
    // The block does only C++ work, so other Python threads run during the coding. Its end takes
    // the GIL back, which the dict and the exceptions below need.
    py::gil_scoped_release release;
    KorvantaOptions o{};
    o.threads = threads;
    KorvantaImportOptions io{};
    io.dropAlpha = dropAlpha ? 1 : 0;
    status = KorvantaImportCompressFile(src.c_str(), dst.c_str(), value, qualityMode ? 1 : 0, &io, &o, &stats, message,
                                        sizeof message);
  }
  // Tested before the general failure so that Python sees MemoryError and not KorvantaError.
  if (status == KORVANTA_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != KORVANTA_STATUS_OK) {
    // A damaged TIFF, for example, gives the general kCompressFailed text, while an unsupported
    // TIFF, or any failure of a non-TIFF source, gives the text the import wrote.
    const bool own = !tiffSource || status == KORVANTA_STATUS_UNSUPPORTED;
    throw Error(src + ": " + (own ? std::string(message) : std::string(kCompressFailed)));
  }
  py::dict d;
  d["blocks"] = stats.blockCount;
  d["inexact_blocks"] = stats.inexactBlocks;
  d["compressed_bytes"] = stats.compressedBytes;
  return d;
}

// Unlike the compressing side, every failure but lack of memory reports the library's own message,
// since there is no separate TIFF wording here.
void ExportDecompressFile(const std::string& src, const std::string& dst, int32_t format, uint32_t threads) {
  KorvantaStatus status = KORVANTA_STATUS_OK;
  char message[512] = "";
  {
    py::gil_scoped_release release;
    KorvantaOptions o{};
    o.threads = threads;
    status = KorvantaExportDecompressFile(src.c_str(), dst.c_str(), format, &o, message, sizeof message);
  }
  if (status == KORVANTA_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != KORVANTA_STATUS_OK) throw Error(src + ": " + message);
}

bool BuiltinAccepts(const std::string& path, int32_t kind) {
  // Lives until the return value has been computed, so the GIL is held again before pybind11
  // converts the result.
  py::gil_scoped_release release;
  return KorvantaBuiltinAccepts(path.c_str(), kind) != 0;
}

}  // namespace

void BindImport(py::module_& m) {
  m.def("import_compress_file", &ImportCompressFile, py::arg("src"), py::arg("dst"), py::arg("value"),
        py::arg("quality_mode"), py::arg("drop_alpha"), py::arg("tiff_source"), py::arg("threads"));
  m.def("export_decompress_file", &ExportDecompressFile, py::arg("src"), py::arg("dst"), py::arg("format"),
        py::arg("threads"));
  m.def("builtin_accepts", &BuiltinAccepts, py::arg("path"), py::arg("kind"));
  m.def("stored_format", [](const std::string& path) { return KorvantaStoredFormat(path.c_str()); }, py::arg("path"));
  m.attr("FORMAT_BMP") = KORVANTA_FORMAT_BMP;
  m.attr("FORMAT_TIFF") = KORVANTA_FORMAT_TIFF;
  m.attr("FORMAT_PNG") = KORVANTA_FORMAT_PNG;
}

#else

// The module init calls BindImport unconditionally, so builds without the import still need this
// definition. It adds no names: their absence from the module is the only sign.
void BindImport(py::module_&) {}

#endif

}  // namespace korvanta_py
