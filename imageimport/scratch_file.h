// A temporary file beside another path, removed when the object goes.
#ifndef KORVANTA_IMAGEIMPORT_SCRATCH_FILE_H
#define KORVANTA_IMAGEIMPORT_SCRATCH_FILE_H

#include <cstdio>
#include <string>

namespace korvanta {
namespace import {

class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Creates a new file named after beside, with the extension, opened for reading and writing.
  bool Create(const std::string& beside, const char* extension);
  FILE* file() const { return file_; }
  const std::string& path() const { return path_; }
  // Closes the stream; the file stays until the object goes. False when a write failed.
  bool Close();

 private:
  FILE* file_ = nullptr;
  std::string path_;
};

}  // namespace import
}  // namespace korvanta

#endif
