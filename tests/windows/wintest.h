// Minimal check log for the Windows test programs: one line per check, a summary line at the end.
#ifndef KORVANTA_TESTS_WINDOWS_WINTEST_H
#define KORVANTA_TESTS_WINDOWS_WINTEST_H

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

// Prints each check as it happens and keeps two running counts, which Finish turns into a process
// exit code. The free functions convert between UTF-16 and a code page, read files and split the
// command line. Check flushes after every line, so results already printed survive a later crash.
class TestLog {
 public:
  // Records one check; the name is printf-formatted.
  bool Check(bool ok, const char* format, ...) {
    // Longer names are cut to 511 characters plus the terminator.
    char name[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(name, sizeof name, format, args);
    va_end(args);
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", name);
    std::fflush(stdout);
    (ok ? passed_ : failed_)++;
    return ok;
  }
  int Finish() {
    std::printf("%d passed, %d failed\n", passed_, failed_);
    std::fflush(stdout);
    // A run with no checks also returns 0.
    return failed_ == 0 ? 0 : 1;
  }

 private:
  int passed_ = 0;
  int failed_ = 0;
};

inline std::wstring Widen(const std::string& s, UINT codePage = CP_UTF8) {
  // MultiByteToWideChar rejects a zero length, so empty input returns early.
  if (s.empty()) return std::wstring();
  // The null buffer asks only for the size; UTF-8 bytes C3 A9 give n = 1, with no terminator
  // counted.
  int n = MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
  return out;
}

inline std::string Narrow(const std::wstring& s, UINT codePage = CP_UTF8) {
  if (s.empty()) return std::string();
  // The last two arguments must stay null for CP_UTF8.
  int n = WideCharToMultiByte(codePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
  return out;
}

inline bool ReadWholeFile(const std::wstring& path, std::vector<unsigned char>* out) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return false;
  // Cleared only after a successful open, so a failed open leaves the caller's data intact.
  out->clear();
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// Directories count as existing too.
inline bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Arguments of the program as UTF-16 strings.
inline std::vector<std::wstring> WideArgs() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> out;
  for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
  // Pointers and strings share one block, so one free suffices, after the copies are made.
  LocalFree(argv);
  return out;
}

#endif
