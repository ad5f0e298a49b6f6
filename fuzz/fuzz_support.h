// Helpers shared by the fuzz targets: a scratch directory, in-memory streams, invariant checks.
#ifndef KORVANTA_FUZZ_FUZZ_SUPPORT_H
#define KORVANTA_FUZZ_FUZZ_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A broken invariant is a finding: report it and abort so that libFuzzer keeps the input.
#define KV_FUZZ_CHECK(cond, what)                                                              \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", what, __FILE__, __LINE__);       \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace kvfuzz {

// One directory per fuzzing process, removed at exit.
class ScratchDir {
 public:
  static ScratchDir& Get() {
    static ScratchDir dir;
    return dir;
  }
  std::string Path(const char* name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // Entries of the directory, "." and ".." left out.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  // Removes every entry (the directory itself stays).
  void Clear() const {
    for (const std::string& name : List()) std::remove((path_ + "/" + name).c_str());
  }

 private:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvfuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = buf.data();
  }
  ~ScratchDir() {
    Clear();
    rmdir(path_.c_str());
  }
  std::string path_;
};

inline bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A read-only stream over the fuzzer's bytes.
class MemoryStream {
 public:
  MemoryStream(const uint8_t* data, size_t size)
      : file_(size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr) {}
  ~MemoryStream() {
    if (file_) std::fclose(file_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

// The image-file code prints its messages on standard output; the fuzzer reports on standard error.
inline void SilenceStandardOutput() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
}

inline uint32_t LE16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t LE32(const uint8_t* p) { return LE16(p) | LE16(p + 2) << 16; }

}  // namespace kvfuzz

#endif
