#include "codec/atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvanta {

namespace {

FILE* CreateExclusive(const std::string& path) {
#ifdef _WIN32
  int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, 0666);
  if (fd < 0) return nullptr;
  FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
#else
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (!f) close(fd);
#endif
  return f;
}

unsigned long ProcessId() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

bool AtomicOutputFile::Open(const char* target) {
  Discard();
  if (!target || !*target) return false;
  target_ = target;
  // The address of this object tells concurrent runs of one process apart.
  const uintptr_t tag = reinterpret_cast<uintptr_t>(this);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".kvtmp-%lu-%lx-%u", ProcessId(), static_cast<unsigned long>(tag & 0xFFFFFFFFu),
                  attempt);
    // The name is complete before the file exists: nothing that can fail comes after creating it.
    temp_ = target_ + suffix;
    file_ = CreateExclusive(temp_);
    if (file_) return true;
    temp_.clear();
    if (errno != EEXIST) break;
  }
  return false;
}

bool AtomicOutputFile::Commit() {
  if (!file_) return false;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  ok = (std::fclose(file_) == 0) && ok;
  file_ = nullptr;
  if (ok) {
#ifdef _WIN32
    ok = MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    ok = std::rename(temp_.c_str(), target_.c_str()) == 0;
#endif
  }
  if (!ok) std::remove(temp_.c_str());
  temp_.clear();
  return ok;
}

void AtomicOutputFile::Discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    std::remove(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace korvanta
