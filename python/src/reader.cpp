// korvanta._korvanta.Reader: windows of a compressed file, stream or Python file object.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "binding.h"
#include "korvanta/reader.h"

namespace py = pybind11;

namespace korvanta_py {

namespace {

// Must run with the GIL held by the caller. The detail follows the status text after a colon, but
// is dropped for lack of memory, which becomes MemoryError.
[[noreturn]] void Raise(KorvantaStatus s, const std::string& detail = "") {
  std::string what = KorvantaStatusText(s);
  if (!detail.empty()) what += ": " + detail;
  if (s == KORVANTA_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  throw Error(what);
}

// Owns a library reader together with whatever backs it: nothing extra for a path, the exported
// buffer for memory, the file object for a stream. Calls that use reader_ hold mutex_ shared and
// Close holds it exclusively, so the handle cannot be freed in the middle of a read.
class Reader {
 public:
  static std::unique_ptr<Reader> OpenFile(const std::string& path, uint32_t cacheTiles) {
    // The constructor is private, so std::make_unique could not be used here.
    std::unique_ptr<Reader> r(new Reader);
    const KorvantaReaderOptions o = Options(cacheTiles);
    KorvantaStatus s;
    {
      py::gil_scoped_release release;
      s = KorvantaReaderOpenFile(path.c_str(), &o, &r->reader_);
    }
    // Throws on failure. The unique_ptr then destroys the half-open object, and its Close copes
    // with a null reader_.
    r->Finish(s, path);
    return r;
  }

  static std::unique_ptr<Reader> OpenMemory(py::buffer data, uint32_t cacheTiles) {
    std::unique_ptr<Reader> r(new Reader);
    // Kept in the object because the library reads the bytes in place until the reader is closed.
    // The export keeps the memory alive and in position.
    r->buffer_.reset(new py::buffer_info(data.request()));
    if (!PyBuffer_IsContiguous(r->buffer_->view(), 'C')) throw py::type_error("data must be contiguous bytes");
    const KorvantaReaderOptions o = Options(cacheTiles);
    const auto* bytes = static_cast<const uint8_t*>(r->buffer_->ptr);
    // The library counts bytes, not elements: 1000 two-byte items give 2000.
    const uint64_t size = uint64_t(r->buffer_->size) * uint64_t(r->buffer_->itemsize);
    KorvantaStatus s;
    {
      py::gil_scoped_release release;
      s = KorvantaReaderOpenMemory(bytes, size, &o, &r->reader_);
    }
    r->Finish(s, "");
    return r;
  }

  // file must have seek and readinto; size is its length in bytes.
  static std::unique_ptr<Reader> OpenStream(py::object file, uint64_t size, uint32_t cacheTiles) {
    std::unique_ptr<Reader> r(new Reader);
    // Set before the open call, which already reads the header and directory through ReadAt.
    r->file_ = file;
    const KorvantaReaderOptions o = Options(cacheTiles);
    KorvantaStatus s;
    {
      py::gil_scoped_release release;
      // The raw pointer stays valid after return, since moving the unique_ptr does not move the
      // Reader it owns.
      s = KorvantaReaderOpenCallback(&Reader::ReadAt, r.get(), size, &o, &r->reader_);
    }
    r->Finish(s, "");
    return r;
  }

  // Runs before the members are destroyed, so the library lets go of the source before buffer_ and
  // file_ go. Close has taken the GIL back by then, as dropping file_ requires.
  ~Reader() { Close(); }

  void Close() {
    // Released before waiting for the mutex: a Read in progress holds it shared and may need the
    // GIL in ReadAt to finish. Being declared first, it is also destroyed last, so the mutex is
    // free before the GIL is requested again.
    py::gil_scoped_release release;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // A second Close finds null and does nothing, so an explicit close followed by the destructor
    // is fine.
    if (reader_) KorvantaReaderClose(reader_);
    reader_ = nullptr;
  }

  bool closed() const { return reader_ == nullptr; }

  py::dict Info() const {
    // Built wholly from the copy made in Finish, so it needs no lock and still works after close.
    py::dict d;
    d["width"] = info_.width;
    d["height"] = info_.height;
    d["bands"] = info_.bands;
    d["bits_per_pixel"] = info_.bitsPerPixel;
    static const char* const kinds[] = {"bmp", "tiff", "geotiff", "memory"};
    // The range test guards the array index against a kind that has no name here.
    d["source"] = info_.sourceKind >= 0 && info_.sourceKind <= 3 ? kinds[info_.sourceKind] : "unknown";
    d["lossless"] = bool(info_.lossless);
    d["value_mode"] = info_.valueMode ? "quality" : "ratio";
    d["value"] = info_.value;
    d["tile_width"] = info_.tileWidth;
    d["tile_height"] = info_.tileHeight;
    d["tiles_across"] = info_.tilesAcross;
    d["tiles_down"] = info_.tilesDown;
    d["last_tile_width"] = info_.lastTileWidth;
    d["last_tile_height"] = info_.lastTileHeight;
    // The same three conditions that Thumbnail tests, so True means that call will not refuse for
    // want of a thumbnail.
    d["thumbnail"] = bool(info_.hasThumbnail) && info_.thumbWidth > 0 && info_.thumbHeight > 0;
    d["thumb_width"] = info_.thumbWidth;
    d["thumb_height"] = info_.thumbHeight;
    d["levels"] = info_.levels;
    return d;
  }

  py::tuple LevelSize(uint32_t level) {
    uint32_t w = 0, h = 0;
    KorvantaStatus s;
    {
      py::gil_scoped_release release;
      std::shared_lock<std::shared_mutex> lock(mutex_);
      // Tested under the lock, because another thread may close the reader at any moment before it
      // is taken.
      s = reader_ ? KorvantaReaderLevelSize(reader_, level, &w, &h) : KORVANTA_STATUS_INVALID_ARGUMENT;
    }
    if (s != KORVANTA_STATUS_OK) Raise(s, closed() ? "reader is closed" : "level " + std::to_string(level));
    // Height first, matching the shape of the arrays Read returns.
    return py::make_tuple(h, w);
  }

  py::array Read(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t level) {
    // Allocated while the GIL is still held, since creating a numpy array needs it.
    py::array_t<uint8_t> out = Raster(height, width);
    uint8_t* dst = out.mutable_data();
    uint32_t damaged = 0;
    KorvantaStatus s;
    {
      py::gil_scoped_release release;
      std::shared_lock<std::shared_mutex> lock(mutex_);
      if (!reader_) s = KORVANTA_STATUS_INVALID_ARGUMENT;
      else if (width == 0 || height == 0) s = KORVANTA_STATUS_OK;
      else s = KorvantaReaderReadRegion(reader_, x, y, width, height, level, dst, size_t(width) * info_.bands, &damaged);
    }
    // The library fills the undamaged part of the window, but the exception discards the array, so
    // the caller gets the index of the first damaged tile and no pixels.
    if (s == KORVANTA_STATUS_DAMAGED) Raise(s, "tile " + std::to_string(damaged) + " cannot be decoded");
    if (s != KORVANTA_STATUS_OK) Raise(s, Detail());
    return out;
  }

  py::array Thumbnail() {
    // info_ does not change once the reader is open, so this needs no lock. A closed reader passes
    // here and is caught under the lock below.
    if (!info_.hasThumbnail || info_.thumbWidth == 0 || info_.thumbHeight == 0)
      throw Error("the file has no thumbnail");
    py::array_t<uint8_t> out = Raster(info_.thumbHeight, info_.thumbWidth);
    uint8_t* dst = out.mutable_data();
    KorvantaStatus s;
    {
      py::gil_scoped_release release;
      std::shared_lock<std::shared_mutex> lock(mutex_);
      s = reader_ ? KorvantaReaderThumbnail(reader_, dst, size_t(info_.thumbWidth) * info_.bands)
                  : KORVANTA_STATUS_INVALID_ARGUMENT;
    }
    if (s != KORVANTA_STATUS_OK) Raise(s, Detail());
    return out;
  }

  // (tag, type, values): bytes for byte-like types, a tuple of numbers otherwise.
  py::list Tags() {
    py::list out;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!reader_) Raise(KORVANTA_STATUS_INVALID_ARGUMENT, "reader is closed");
    const uint32_t n = KorvantaReaderTagCount(reader_);
    for (uint32_t i = 0; i < n; ++i) {
      KorvantaTag t{};
      // A tag the library cannot deliver is skipped, so the list can be shorter than the count.
      if (KorvantaReaderGetTag(reader_, i, &t) != KORVANTA_STATUS_OK) continue;
      // The values belong to the reader, so they are copied into Python objects here, while the
      // shared lock keeps Close out.
      out.append(py::make_tuple(t.tag, t.type, TagValues(t)));
    }
    return out;
  }

 private:
  Reader() = default;

  static KorvantaReaderOptions Options(uint32_t cacheTiles) {
    KorvantaReaderOptions o{};
    o.structSize = sizeof o;
    o.cacheTiles = cacheTiles;
    return o;
  }

  void Finish(KorvantaStatus s, const std::string& path) {
    if (s != KORVANTA_STATUS_OK) Raise(s, path.empty() ? Detail() : path);
    info_ = KorvantaInfo{};
    // The library needs the struct's size before it fills it, and the line above has just cleared
    // it.
    info_.structSize = sizeof info_;
    s = KorvantaReaderGetInfo(reader_, &info_);
    if (s != KORVANTA_STATUS_OK) Raise(s);
  }

  // What went wrong beyond the status: the file object's own error, or a closed reader.
  std::string Detail() {
    std::string e;
    // Swapping takes the text and empties the field, so an old file error is not attached to a
    // later, unrelated failure.
    e.swap(callbackError_);
    if (e.empty() && closed()) e = "reader is closed";
    return e;
  }

  py::array_t<uint8_t> Raster(uint32_t height, uint32_t width) const {
    // Depends on info_, so it is valid only after Finish has filled it.
    if (info_.bands == 3) return py::array_t<uint8_t>({height, width, 3u});
    return py::array_t<uint8_t>({height, width});
  }

  static py::object TagValues(const KorvantaTag& t) {
    const uint32_t n = t.count;
    // The sample argument only supplies the element type; its value is unused. The result is flat:
    // two RATIONAL values have count 2 and per 2, giving a tuple of four numbers, numerator and
    // denominator in turn.
    auto many = [&](auto sample, uint32_t per) {
      py::tuple v(size_t(n) * per);
      const auto* p = static_cast<const decltype(sample)*>(t.values);
      for (size_t i = 0; i < size_t(n) * per; ++i) v[i] = p[i];
      return py::object(v);
    };
    switch (t.type) {
      case 1: case 2: case 7: return py::bytes(static_cast<const char*>(t.values), n);
      case 3: return many(uint16_t(), 1);
      case 4: return many(uint32_t(), 1);
      case 5: return many(uint32_t(), 2);
      case 6: return many(int8_t(), 1);
      case 8: return many(int16_t(), 1);
      case 9: return many(int32_t(), 1);
      case 10: return many(int32_t(), 2);
      case 11: return many(float(), 1);
      case 12: return many(double(), 1);
      // A type code outside the list gives None, as its element size is unknown.
      default: return py::none();
    }
  }

  // Called by the library without the GIL; never from two threads at once.
  static int64_t ReadAt(void* user, uint64_t offset, void* buffer, uint64_t length) {
    Reader* self = static_cast<Reader*>(user);
    // Taken outside the try block so that the handler, which reads the Python error's text, also
    // runs with the GIL held.
    py::gil_scoped_acquire acquire;
    try {
      self->file_.attr("seek")(offset);
      uint64_t done = 0;
      // readinto may deliver less than asked. For 1000 bytes, a first result of 600 makes the next
      // view start at byte 600 and span 400.
      while (done < length) {
        py::memoryview view = py::memoryview::from_memory(static_cast<char*>(buffer) + done, py::ssize_t(length - done));
        py::object got = self->file_.attr("readinto")(view);
        if (got.is_none()) continue;
        const auto n = got.cast<int64_t>();
        // Zero marks the end of the file. The loop stops and the short count is returned, which
        // the library's contract allows there.
        if (n <= 0) break;
        done += uint64_t(n);
      }
      return int64_t(done);
    } catch (py::error_already_set& e) {
      // The Python error cannot pass through the library, so its text is kept for Detail and the
      // library sees only a negative result.
      self->callbackError_ = e.what();
      return -1;
    }
  }

  // Null before a successful open and after Close; closed() relies on this.
  KorvantaReader* reader_ = nullptr;
  KorvantaInfo info_{};
  std::unique_ptr<py::buffer_info> buffer_;
  py::object file_;
  // Written by ReadAt and consumed by Detail.
  std::string callbackError_;
  mutable std::shared_mutex mutex_;
};

}  // namespace

void BindReader(py::module_& m) {
  // No constructor is bound, so Python code can obtain a Reader only through the three open
  // functions, which return one that is fully set up or raise.
  py::class_<Reader>(m, "Reader")
      .def_static("open_file", &Reader::OpenFile, py::arg("path"), py::arg("cache_tiles"))
      .def_static("open_memory", &Reader::OpenMemory, py::arg("data"), py::arg("cache_tiles"))
      .def_static("open_stream", &Reader::OpenStream, py::arg("file"), py::arg("size"), py::arg("cache_tiles"))
      .def("close", &Reader::Close)
      .def_property_readonly("closed", &Reader::closed)
      .def("info", &Reader::Info)
      .def("level_size", &Reader::LevelSize, py::arg("level"))
      .def("read", &Reader::Read, py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("level"))
      .def("thumbnail", &Reader::Thumbnail)
      .def("tags", &Reader::Tags);
}

}  // namespace korvanta_py
