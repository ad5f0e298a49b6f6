// Temporary files of the import and export that never outlive the process, whatever ends it.
#ifndef KORVANTA_IMAGEIMPORT_SCRATCH_FILE_H
#define KORVANTA_IMAGEIMPORT_SCRATCH_FILE_H

#include <cstdio>
#include <string>

namespace korvanta {
namespace import {

// An unnamed file, gone with its last descriptor (SIGKILL included). It is made in the folder of
// the path it is for, or in the temporary folder where that folder cannot hold unnamed files.
class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Creates the file, opened for reading and writing.
  bool Create(const std::string& beside);
  FILE* file() const { return file_; }
  // A name that opens the file while this object holds it, for readers that take a path.
  const std::string& path() const { return path_; }
  // Flushes what was written; false when a write failed. The file stays open.
  bool Flush();

 private:
  FILE* file_ = nullptr;
  std::string path_;
};

// A folder of its own in the temporary folder for one output that must have a name while it is
// written (the codec's file forms take paths). Open() takes the finished file away from the
// folder: it stays open, unnamed, and the folder goes.
class PrivateOutput {
 public:
  PrivateOutput() = default;
  ~PrivateOutput();
  PrivateOutput(const PrivateOutput&) = delete;
  PrivateOutput& operator=(const PrivateOutput&) = delete;

  // Makes the folder; path() is then a name inside it that nothing uses yet.
  bool Create(const char* extension);
  const std::string& path() const { return path_; }
  // Opens the file at path() for reading and removes its name and the folder. The caller closes it.
  FILE* Open();

 private:
  void Remove();

  std::string folder_;
  std::string path_;
};

}  // namespace import
}  // namespace korvanta

#endif
