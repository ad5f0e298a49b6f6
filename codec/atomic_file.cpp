/*
 * Writes output so that an existing regular file keeps its old contents until the new ones are
 * complete. Open creates a temporary in the target's folder, the caller writes through file(), and
 * Commit flushes it and moves it over the target. Discard, which Fail and the destructor also run,
 * drops whatever has not been committed. Open and Commit report failure through Fail, which keeps
 * the first error code in error_. On POSIX, Commit also syncs the file and its folder, and a
 * target that is not a regular file is filled from a spool at Commit instead of being replaced.
 */
#include "codec/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>

#include <vector>
#endif

namespace korvanta {

namespace {

constexpr unsigned kAttempts = 100;
constexpr size_t kSuffixRoom = 24;  // ".kvtmp-" + 8 hex digits + "-" + 8 hex digits

unsigned long ProcessId() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// The temporary's name without its final random part: the target's name, shortened so that the whole
// name stays within nameMax bytes.
std::string TemporaryStem(const std::string& name, size_t nameMax) {
  // With nameMax 255, up to 231 bytes of the name are kept, and the 24 bytes of suffix bring the
  // result to 255 at most.
  const size_t keep = nameMax > kSuffixRoom ? nameMax - kSuffixRoom : 1;
  char pid[24];
  // The mask holds the number to 8 hex digits, which kSuffixRoom counts on. The closing dash stops
  // a search for process 12 from matching files of process 123.
  std::snprintf(pid, sizeof pid, ".kvtmp-%lx-", ProcessId() & 0xFFFFFFFFul);
  return name.substr(0, keep) + pid;
}

// A name for attempt number attempt; the random part keeps concurrent objects of one process apart.
std::string TemporaryName(const std::string& stem, const void* owner, unsigned attempt) {
  // Address, clock and attempt number are mixed so that a retry after a name collision gets a
  // different name. Uniqueness is not assumed: callers create the file with O_EXCL and try again
  // on EEXIST.
  uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(owner)) ^
               uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (uint64_t(attempt) * 0x9E3779B97F4A7C15ull);
  h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  char tail[12];
  std::snprintf(tail, sizeof tail, "%08lx", static_cast<unsigned long>(h & 0xFFFFFFFFu));
  return stem + tail;
}

}  // namespace

// Syncs a file's data on a helper thread each time it is asked to, until stopped.
class BackgroundSync {
 public:
  // The descriptor is borrowed, not owned, so it has to stay open until Stop has joined the
  // thread.
  explicit BackgroundSync(int fd) : fd_(fd), thread_(&BackgroundSync::Loop, this) {}
  ~BackgroundSync() { Stop(); }
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  void Request() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_ = true;
    }
    wake_.notify_one();
  }

  // Waits for the thread; the system's error of the first failed sync, 0 when none failed.
  int Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    // The joinable test lets Stop run twice, as when Commit calls it and the destructor follows.
    // After the join, error_ can be read without the lock.
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || requested_; });
      // Stopping wins over a pending request, which is then dropped; Commit does a full sync of
      // its own afterwards.
      if (stop_) return;
      // Cleared before the sync, so a request arriving during it causes one more pass. Several
      // requests made meanwhile merge into that one pass.
      requested_ = false;
      // The lock is released during the slow disk call so that Request does not wait for it.
      lock.unlock();
      const int e = SyncData(fd_);
      lock.lock();
      if (e && !error_) error_ = e;
    }
  }

  static int SyncData(int fd) {
#ifdef _WIN32
    return _commit(fd) == 0 ? 0 : errno;
#else
    return fdatasync(fd) == 0 || errno == EINVAL || errno == ENOTSUP ? 0 : errno;
#endif
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;  // last: starts once the rest is set up
};

AtomicOutputFile::AtomicOutputFile() = default;

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

bool AtomicOutputFile::Fail(int systemError) {
  // An earlier error is kept, and 0 becomes EIO so that a failure never reads as success. The code
  // arrives by value, so the system calls in Discard cannot overwrite it.
  if (!error_) error_ = systemError ? systemError : EIO;
  Discard();
  return false;
}

void AtomicOutputFile::NoteWriteFailure(int systemError) {
  // Records an error only if the stream itself has failed, and leaves the temporary for Discard to
  // remove.
  if (file_ && std::ferror(file_) && !error_) error_ = systemError ? systemError : EIO;
}

bool WriteFileAtomically(const char* path, const uint8_t* data, size_t size, int* systemError) {
  AtomicOutputFile out;
  bool ok = out.Open(path);
  // An empty output skips fwrite, so data may be null when size is 0; Commit then produces an
  // empty file.
  if (ok && size != 0 && std::fwrite(data, 1, size, out.file()) != size) {
    out.NoteWriteFailure(errno);
    ok = false;
  }
  if (ok) ok = out.Commit();
  if (systemError) *systemError = ok ? 0 : out.error();
  return ok;
}

#ifdef _WIN32

void AtomicOutputFile::RemoveTemporaries(const char*) {}

void AtomicOutputFile::SyncInBackground() {}

bool AtomicOutputFile::Open(const char* target, bool) {
  Discard();
  error_ = 0;
  if (!target || !*target) return Fail(EINVAL);
  name_ = target;
  // The limit passed in is the path's length plus the suffix room, so nothing is cut off and the
  // temporary lands in the target's folder.
  const std::string stem = TemporaryStem(name_, name_.size() + kSuffixRoom);
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    temp_ = TemporaryName(stem, this, attempt);
    const int fd = _open(temp_.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, 0666);
    if (fd >= 0) {
      file_ = _fdopen(fd, "wb");
      if (file_) return true;
      const int e = errno;
      _close(fd);
      return Fail(e);  // removes the temporary
    }
    if (errno != EEXIST) break;
  }
  const int e = errno;
  // No file was created under this name, and on EEXIST it belongs to someone else, so it is
  // forgotten before Fail runs Discard, which would delete it.
  temp_.clear();
  return Fail(e);
}

bool AtomicOutputFile::Commit() {
  if (!file_) return Fail(EBADF);
  if (std::fflush(file_) != 0 || std::ferror(file_)) return Fail(errno);
  const int closed = std::fclose(file_);
  // fclose releases the stream even when it fails, so the pointer is cleared first to keep Discard
  // from closing it again.
  file_ = nullptr;
  if (closed != 0) return Fail(errno);
  if (!MoveFileExA(temp_.c_str(), name_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(EACCES);
  temp_.clear();
  return true;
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

#else  // POSIX

namespace {

// Follows symbolic links at the end of path; missing files end the walk (a dangling link names the file
// to create). Splits the result into its folder and file name.
bool ResolveTarget(const std::string& target, std::string* folder, std::string* name) {
  std::string path = target;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // Forty links are followed; a forty-first, as in a cycle, gives ELOOP.
    if (hops == 40) {
      errno = ELOOP;
      return false;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), link, sizeof link);
    // A result that fills the buffer may have been cut short, so it is refused.
    if (n <= 0 || size_t(n) >= sizeof link) {
      if (n >= 0) errno = ENAMETOOLONG;
      return false;
    }
    // A relative link counts from the folder that holds it: "a/b" pointing to "c" becomes "a/c",
    // while "/c" replaces the whole path.
    const size_t slash = path.rfind('/');
    if (link[0] == '/' || slash == std::string::npos)
      path.assign(link, size_t(n));
    else
      path = path.substr(0, slash + 1) + std::string(link, size_t(n));
  }
  // "/x/y" splits into "/x" and "y", "/y" into "/" and "y", and a bare "y" into "." and "y". A
  // path ending in a slash leaves an empty name and is rejected below.
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    errno = EISDIR;
    return false;
  }
  return true;
}

size_t NameMax(int dirFd) {
  const long n = fpathconf(dirFd, _PC_NAME_MAX);
  return n > 0 ? size_t(n) : size_t(NAME_MAX);
}

// Writes all of size bytes, retrying short writes and interruptions.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Copies everything in from (from its start) to to.
bool CopyAll(int from, int to) {
  // Writing left the shared file position at the end, so without this the copy would find nothing
  // to read.
  if (lseek(from, 0, SEEK_SET) != 0) return false;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buf, size_t(n))) return false;
  }
}

// fsync, where the file system supports it.
bool Sync(int fd) { return fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP; }

// An unnamed file for gathering output that is copied elsewhere at the end.
int OpenSpool() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
#ifdef O_TMPFILE
  const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = std::string(dir) + "/korvanta-spool-XXXXXX";
  const int named = mkstemp(&name[0]);
  // Removing the name at once means the spool disappears when its descriptor is closed, even if
  // the process dies.
  if (named >= 0) unlink(name.c_str());
  return named;
}

void KeepOwnerAndMode(int fd, const struct stat& target) {
  // Ownership comes before the mode because chown can clear the set-user-ID and set-group-ID bits.
  // If the owner cannot be changed, the group alone is tried.
  if (fchown(fd, target.st_uid, target.st_gid) != 0 && fchown(fd, uid_t(-1), target.st_gid) != 0) {
    // Not permitted: the file stays ours.
  }
  (void)fchmod(fd, target.st_mode & 07777);
}

}  // namespace

void AtomicOutputFile::RemoveTemporaries(const char* target) {
  std::string folder, name;
  if (!target || !ResolveTarget(target, &folder, &name)) return;
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  // The stem carries this process's ID, so temporaries of other processes stay. One that another
  // object of this process is still writing for the same target does match.
  const std::string stem = TemporaryStem(name, NameMax(dirFd));
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return;
  }
  // Names are gathered first so that the folder is not changed while it is being read.
  std::vector<std::string> found;
  while (const dirent* e = readdir(dir))
    if (std::strncmp(e->d_name, stem.c_str(), stem.size()) == 0) found.push_back(e->d_name);
  for (const std::string& n : found) unlinkat(dirfd(dir), n.c_str(), 0);
  // Also closes dirFd, which the directory stream took over.
  closedir(dir);
}

bool AtomicOutputFile::Open(const char* target, bool unnamedAllowed) {
  Discard();
  error_ = 0;
  if (!target || !*target) return Fail(ENOENT);
  if (!ResolveTarget(target, &folder_, &name_)) return Fail(errno);
  dirFd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return Fail(errno);
  if (name_.size() > NameMax(dirFd_)) return Fail(ENAMETOOLONG);
  struct stat st;
  if (fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
    // Renaming over a device or pipe would replace it with a plain file, so such targets are
    // written in place.
    return S_ISREG(st.st_mode) ? OpenRegular(unnamedAllowed) : OpenDirect();
  }
  if (errno != ENOENT) return Fail(errno);
  return OpenRegular(unnamedAllowed);
}

bool AtomicOutputFile::OpenDirect() {
  // Opened now, so that a missing permission shows up before any output is produced. The target
  // receives nothing until CommitDirect.
  directFd_ = openat(dirFd_, name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (directFd_ < 0) return Fail(errno);
  const int spool = OpenSpool();
  if (spool < 0) return Fail(errno);
  file_ = fdopen(spool, "w+b");
  if (!file_) {
    const int e = errno;
    close(spool);
    return Fail(e);
  }
  return true;
}

bool AtomicOutputFile::OpenRegular(bool unnamedAllowed) {
  struct stat target;
  const bool exists = fstatat(dirFd_, name_.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode);
  // A replaced file's contents stay private to its owner until the mode is copied.
  const mode_t mode = exists ? 0600 : 0666;
  int fd = -1;
#ifdef O_TMPFILE
  // An unnamed file leaves nothing behind if the process dies. Where it cannot be created, fd
  // stays negative and a named temporary is used.
  if (unnamedAllowed) fd = openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  unnamed_ = fd >= 0;
#endif
  if (fd < 0) {
    const std::string stem = TemporaryStem(name_, NameMax(dirFd_));
    for (unsigned attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
      temp_ = TemporaryName(stem, this, attempt);
      fd = openat(dirFd_, temp_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      const int e = errno;
      temp_.clear();
      return Fail(e);
    }
  }
  if (exists) KeepOwnerAndMode(fd, target);
  file_ = fdopen(fd, "w+b");
  if (!file_) {
    const int e = errno;
    close(fd);
    return Fail(e);
  }
  return true;
}

void AtomicOutputFile::SyncInBackground() {
  // The flush hands stdio's buffered bytes to the system, as a sync covers only what has arrived
  // there. If it fails, the stream's error flag makes Commit fail later.
  if (!file_ || directFd_ >= 0 || std::fflush(file_) != 0) return;
  try {
    if (!background_) background_.reset(new BackgroundSync(fileno(file_)));
    background_->Request();
  } catch (...) {
    // No helper thread: Commit syncs everything itself.
  }
}

bool AtomicOutputFile::Commit() {
  if (!file_) return Fail(EBADF);
  if (std::fflush(file_) != 0 || std::ferror(file_)) return Fail(errno);
  if (background_) {
    // The helper is stopped before the commit steps, which close the descriptor it uses.
    const int e = background_->Stop();
    background_.reset();
    if (e) return Fail(e);  // the system reports a failed write once: the helper may have seen it
  }
  const bool ok = directFd_ >= 0 ? CommitDirect() : CommitRegular();
  if (ok) Discard();
  return ok;
}

bool AtomicOutputFile::CommitDirect() {
  if (!CopyAll(fileno(file_), directFd_)) return Fail(errno);
  const int fd = directFd_;
  // Cleared before close so that Discard cannot close the same number again.
  directFd_ = -1;
  if (close(fd) != 0 && errno != EINTR) return Fail(errno);
  return true;
}

bool AtomicOutputFile::CommitRegular() {
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // incomplete contents.
  if (!Sync(fileno(file_))) return Fail(errno);
  // PlaceUnnamed has already called Fail when it returns false.
  if (unnamed_ && !PlaceUnnamed()) return false;
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) return Fail(errno);
  if (renameat(dirFd_, temp_.c_str(), dirFd_, name_.c_str()) != 0) return Fail(errno);
  // The temporary name is gone after the rename, so Discard has nothing to remove. A failed folder
  // sync below returns false with the new contents already in place.
  temp_.clear();
  if (!Sync(dirFd_)) return Fail(errno);
  return true;
}

// Gives the unnamed temporary a unique name in the target's folder; where the system refuses to link it,
// its contents are copied to a new named temporary instead.
bool AtomicOutputFile::PlaceUnnamed() {
  const int fd = fileno(file_);
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  const std::string stem = TemporaryStem(name_, NameMax(dirFd_));
  bool linkable = true;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    temp_ = TemporaryName(stem, this, attempt);
    int r = -1;
#ifdef AT_EMPTY_PATH
    // A link cannot replace an existing file, so the data first gets a temporary name and
    // CommitRegular renames it. If this form is refused, the path under /proc is tried; EEXIST
    // skips that, since only the name is at fault.
    r = linkat(fd, "", dirFd_, temp_.c_str(), AT_EMPTY_PATH);
    if (r != 0 && errno != EEXIST)
#endif
      r = linkat(AT_FDCWD, procPath, dirFd_, temp_.c_str(), AT_SYMLINK_FOLLOW);
    if (r == 0) {
      unnamed_ = false;
      return true;
    }
    if (errno != EEXIST) {
      linkable = false;
      break;
    }
  }
  temp_.clear();
  // Every attempt hit a taken name, so linking itself works and copying would not help.
  if (linkable) return Fail(EEXIST);
  int copy = -1;
  for (unsigned attempt = 0; attempt < kAttempts && copy < 0; ++attempt) {
    temp_ = TemporaryName(stem, this, attempt);
    copy = openat(dirFd_, temp_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (copy < 0 && errno != EEXIST) break;
  }
  if (copy < 0) {
    const int e = errno;
    temp_.clear();
    return Fail(e);
  }
  struct stat st;
  const bool copied = fstat(fd, &st) == 0 && CopyAll(fd, copy) && Sync(copy);
  // Saved because KeepOwnerAndMode and close can change errno.
  const int e = errno;
  if (copied) KeepOwnerAndMode(copy, st);
  // temp_ still names the copy, so Fail removes it. On success CommitRegular closes the unnamed
  // original and renames the copy.
  if (close(copy) != 0 || !copied) return Fail(copied ? errno : e);
  unnamed_ = false;
  return true;
}

void AtomicOutputFile::Discard() {
  // Joins the helper thread before its descriptor is closed below.
  background_.reset();
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // The name is relative to dirFd_, so this has to come before the folder is closed.
  if (!temp_.empty() && dirFd_ >= 0) unlinkat(dirFd_, temp_.c_str(), 0);
  temp_.clear();
  if (directFd_ >= 0) close(directFd_);
  if (dirFd_ >= 0) close(dirFd_);
  directFd_ = dirFd_ = -1;
  unnamed_ = false;
}

#endif

}  // namespace korvanta
