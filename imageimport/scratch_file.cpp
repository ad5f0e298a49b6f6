#include "imageimport/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvanta {
namespace import {

ScratchFile::~ScratchFile() {
  Close();
  if (!path_.empty()) std::remove(path_.c_str());
}

bool ScratchFile::Create(const std::string& beside, const char* extension) {
  // The object's address tells concurrent runs of one process apart.
  const unsigned long tag = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this) & 0xFFFFFFFFu);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char suffix[80];
    std::snprintf(suffix, sizeof suffix, ".kvimport-%lu-%lx-%u%s", static_cast<unsigned long>(getpid()), tag, attempt,
                  extension);
    const std::string path = beside + suffix;
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    path_ = path;
    file_ = fdopen(fd, "w+b");
    if (!file_) close(fd);
    return file_ != nullptr;
  }
  return false;
}

bool ScratchFile::Close() {
  if (!file_) return true;
  const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok && closed;
}

}  // namespace import
}  // namespace korvanta
