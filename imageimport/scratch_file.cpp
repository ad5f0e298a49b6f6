/*
 * Provides temporary storage in two forms. One is a file without a name, tried first beside its
 * target, then in the temporary folder, and last as a named file unlinked right after opening;
 * callers use its stream or its descriptor's path under /proc. The other is a private folder for
 * one named output, which opening turns into a nameless stream by deleting both name and folder.
 * Destructors release whatever is still held.
 */
#include "imageimport/scratch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace korvanta {
namespace import {

namespace {

std::string TemporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int OpenUnnamed(const std::string& folder) {
#ifdef O_TMPFILE
  return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
  (void)folder;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Where no file system offers unnamed files: a private name, removed as soon as it is open.
int OpenUnlinked(const std::string& folder) {
  std::string name = folder + "/korvanta-scratch-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd >= 0) unlink(buffer.data());
  return fd;
}

}  // namespace

ScratchFile::~ScratchFile() {
  if (file_) std::fclose(file_);
}

bool ScratchFile::Create(const std::string& beside) {
  const std::string temporary = TemporaryFolder();
  int fd = OpenUnnamed(FolderOf(beside));
  if (fd < 0) fd = OpenUnnamed(temporary);
  if (fd < 0) fd = OpenUnlinked(temporary);
  if (fd < 0) return false;
  file_ = fdopen(fd, "w+b");
  if (!file_) {
    // fdopen takes over the descriptor only when it succeeds, so here it must still be closed.
    close(fd);
    return false;
  }
  path_ = "/proc/self/fd/" + std::to_string(fd);
  return true;
}

bool ScratchFile::Flush() { return file_ && std::fflush(file_) == 0 && !std::ferror(file_); }

PrivateOutput::~PrivateOutput() { Remove(); }

bool PrivateOutput::Create(const char* extension) {
  std::string pattern = TemporaryFolder() + "/korvanta-export-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return false;
  folder_ = buffer.data();
  path_ = folder_ + "/image" + extension;
  return true;
}

FILE* PrivateOutput::Open() {
  FILE* f = path_.empty() ? nullptr : std::fopen(path_.c_str(), "rb");
  // An open stream keeps the data after its name is gone. The names are removed even when opening
  // failed.
  Remove();
  return f;
}

void PrivateOutput::Remove() {
  if (folder_.empty()) return;
  // The codec names its output only when it is complete; an unfinished one has no name to remove.
  unlink(path_.c_str());
  // rmdir works only on an empty folder, so the file has to go first.
  rmdir(folder_.c_str());
  folder_.clear();
  path_.clear();
}

}  // namespace import
}  // namespace korvanta
