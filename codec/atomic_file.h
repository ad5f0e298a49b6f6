// An output file that appears at its path only when the run succeeds.
//
// A regular target (or a new one) is written to a temporary beside it, synced and renamed into place:
// an unnamed O_TMPFILE where the file system has it (nothing is left behind even by SIGKILL), otherwise
// a uniquely named file created with O_EXCL. A target that is a symbolic link is written through to the
// file it names; a replaced file keeps its mode (and its owner where permitted). A target that is not a
// regular file (a character device, a FIFO) is never renamed over: the output is gathered in an unnamed
// temporary and copied to it, every write checked.
#ifndef KORVANTA_CODEC_ATOMIC_FILE_H
#define KORVANTA_CODEC_ATOMIC_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace korvanta {

class BackgroundSync;

class AtomicOutputFile {
 public:
  AtomicOutputFile();
  ~AtomicOutputFile();  // discards an uncommitted temporary
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  // Creates the temporary for target, opened for binary writing (and seeking). unnamedAllowed false
  // asks for a named temporary even where the file system offers unnamed ones.
  bool Open(const char* target, bool unnamedAllowed = true);
  FILE* file() const { return file_; }
  // Has a helper thread sync what has been written so far while the caller goes on, so that the sync at
  // Commit has little left to wait for. For callers that run more than one thread; failures show at Commit.
  void SyncInBackground();
  // Flushes, syncs and closes the temporary and puts it in place; on failure nothing is left behind.
  bool Commit();
  // Closes and removes the temporary.
  void Discard();

  // After a failed write through file(): keeps the system's reason if the stream saw the error.
  void NoteWriteFailure(int systemError);
  // The system's error number of the first failure on the target's side; 0 when there was none.
  int error() const { return error_; }

  // Removes every named temporary this process has made for target, for a program that ends on a
  // signal. Not async-signal-safe: call it from a thread that waits for the signal.
  static void RemoveTemporaries(const char* target);

 private:
  bool OpenRegular(bool unnamedAllowed);
  bool OpenDirect();
  bool CommitRegular();
  bool CommitDirect();
  bool PlaceUnnamed();
  bool Fail(int systemError);

  FILE* file_ = nullptr;
  std::unique_ptr<BackgroundSync> background_;  // uses the temporary's descriptor: stopped before it closes
  int error_ = 0;
  int dirFd_ = -1;        // the folder of the real target
  int directFd_ = -1;     // a target that is not a regular file
  bool unnamed_ = false;  // the temporary has no name yet
  std::string folder_;    // folder and file name of the real target
  std::string name_;
  std::string temp_;  // the temporary's name within the folder, when it has one
};

// Writes size bytes to path through an AtomicOutputFile. On failure *systemError (when not null) receives
// the system's reason, or 0 when nothing else is known.
bool WriteFileAtomically(const char* path, const uint8_t* data, size_t size, int* systemError);

}  // namespace korvanta

#endif
