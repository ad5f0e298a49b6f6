// An output file that appears at its path only when the run succeeds.
#ifndef KORVANTA_CODEC_ATOMIC_FILE_H
#define KORVANTA_CODEC_ATOMIC_FILE_H

#include <cstdio>
#include <string>

namespace korvanta {

class AtomicOutputFile {
 public:
  AtomicOutputFile() = default;
  ~AtomicOutputFile();  // discards an uncommitted temporary
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  // Creates a new temporary file beside target, opened for binary writing.
  bool Open(const char* target);
  FILE* file() const { return file_; }
  // Closes the temporary and moves it over the target; on failure the temporary is removed.
  bool Commit();
  // Closes and removes the temporary.
  void Discard();

 private:
  FILE* file_ = nullptr;
  std::string target_;
  std::string temp_;
};

}  // namespace korvanta

#endif
