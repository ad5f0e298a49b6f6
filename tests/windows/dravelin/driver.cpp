// Drives Dravelin.exe through its main dialog the way a user would (posted clicks, typed texts) and
// checks what the dialog shows. Compressed and decompressed files are judged afterwards by run.sh.
//
//   dravelin_driver run DRAVELIN_EXE WORKDIR
//   dravelin_driver unregistered DRAVELIN_EXE WORKDIR
//
// WORKDIR holds the source picture src.bmp; outputs go there too. Screenshots are asked for by
// writing WORKDIR\shots\NAME.req (a window rectangle "x y w h"); run.sh takes the picture and
// renames the request to NAME.done. One line per check on standard output ("ok" or "FAIL"), then
// "N passed, N failed".
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <string>
#include <vector>

namespace {

// Compared character for character with captions and child texts, never as a part. The About box
// carries kMainCaption too, so a caption alone cannot tell it from the main window; WaitForDialog
// excludes the main window by its handle instead.
const wchar_t kMainCaption[] = L"Korvanta控件测试程序";
const wchar_t kRatioPrompt[] = L"请输入压缩倍率";
const wchar_t kRatioRefused[] = L"这个版本支持1,2,3,4,5,6,7,8,9,10,20,30,40,50,60,70,80,90,100倍的压缩";
const wchar_t kAppName[] = L"Dravelin";

// Dialog item ids that Dravelin::Item hands to GetDlgItem; they must match the ids in the
// program's dialog, otherwise the lookups give null.
enum Item {
  kCompress = 1001, kDecompress = 1002, kSourcePath = 1003, kBrowseSource = 1004, kCompressedPath = 1005,
  kBrowseCompressed = 1006, kOutputPath = 1007, kBrowseOutput = 1008, kRatio = 1009, kVersionInfo = 1010,
  kCompressTime = 1011, kDecompressTime = 1012, kMode = 1014, kRatioLabel = 1015, kControl = 1016,
};

// Upper bounds for WaitFor, which returns as soon as its condition holds, so generous limits cost
// time only when something goes wrong.
constexpr DWORD kStartTimeoutMs = 120000;
constexpr DWORD kWindowTimeoutMs = 60000;
constexpr DWORD kOperationTimeoutMs = 300000;

// Measures with a first call and converts with a second. The length is passed explicitly, so no
// terminator is counted, and the early return is needed because WideCharToMultiByte fails on a
// length of 0.
std::string Utf8(const std::wstring& s) {
  if (s.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const char* s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  // With length -1 the count includes the terminator, so 1 means an empty string and 0 a failed
  // conversion; both give an empty result.
  if (n <= 1) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, &out[0], n);
  // Drops the terminator that was converted along: "main" gives n = 5 and is cut back to 4
  // characters.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Polls every 50 ms. The condition is tried before the clock is looked at, so even a timeout of 0
// tests it; it runs again on each pass, so side effects in it repeat.
bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (done()) return true;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 0x20, 32 ms.
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(50);
  }
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

// Text of a window of another process (WM_GETTEXT is marshalled; GetWindowText is not, for controls).
std::wstring TextOf(HWND hwnd) {
  DWORD_PTR length = 0;
  // A window that does not answer within 10 seconds yields a text that matches no expected one and
  // shows up in the check's detail.
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 10000, &length)) return L"<hung>";
  // Zero-filled with room to spare, so the text is terminated whatever the window copies, and it
  // reads as empty if the second message fails.
  std::vector<wchar_t> buffer(length + 2, L'\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                      10000, &got);
  return std::wstring(buffer.data());
}

void SetText(HWND hwnd, const std::wstring& text) {
  DWORD_PTR r = 0;
  SendMessageTimeoutW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 10000, &r);
}

// Sends with a 10 second limit, so a hung program cannot block the driver. A timeout gives -2,
// which differs from the CB_ERR (-1) of a combo box.
LRESULT Send(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  DWORD_PTR r = 0;
  if (!SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_ABORTIFHUNG, 10000, &r)) return -2;
  return static_cast<LRESULT>(r);
}

// State for CollectTop, passed through the LPARAM of EnumWindows: pid goes in, the matching
// windows come out.
struct TopWindows {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectTop(HWND hwnd, LPARAM lParam) {
  auto* top = reinterpret_cast<TopWindows*>(lParam);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  // Hidden windows are left out, so a dialog counts only once it is shown. Returning TRUE below
  // keeps the enumeration going to the last window.
  if (pid == top->pid && IsWindowVisible(hwnd)) top->found.push_back(hwnd);
  return TRUE;
}

// Visible top-level dialogs of the process.
std::vector<HWND> Dialogs(DWORD pid) {
  TopWindows top{pid, {}};
  EnumWindows(CollectTop, reinterpret_cast<LPARAM>(&top));
  std::vector<HWND> dialogs;
  // #32770 is the system's dialog class. Message boxes and the common file dialogs have it as well
  // as program dialogs, so one filter serves every wait in this driver.
  for (HWND h : top.found)
    if (ClassOf(h) == L"#32770") dialogs.push_back(h);
  return dialogs;
}

BOOL CALLBACK CollectChild(HWND hwnd, LPARAM lParam) {
  reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hwnd);
  return TRUE;
}

// EnumChildWindows also descends into children of children, so an empty result means the window
// holds no controls at any depth.
std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

bool HasChildText(HWND dialog, const std::wstring& text) {
  for (HWND c : Children(dialog))
    if (TextOf(c) == text) return true;
  return false;
}

// A folder counts as existing too; a path whose attributes cannot be read counts as missing.
bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// "  %3.2f秒": two blanks, a number with two decimals, then 秒.
bool IsTimeText(const std::wstring& t) {
  // Seven characters is the shortest valid text: two blanks, four for a number such as 0.00, and
  // the unit.
  if (t.size() < 7 || t.compare(0, 2, L"  ") != 0 || t.back() != L'秒') return false;
  // Cuts the two blanks and the unit, three characters in all: a text of 7 with 1.25 inside leaves
  // those 4.
  const std::wstring number = t.substr(2, t.size() - 3);
  const size_t dot = number.find(L'.');
  // The dot plus two decimals make 3: for 10.05 the dot is at 2 and 5 - 2 = 3. A dot at 0, as in
  // .25, is refused.
  if (dot == std::wstring::npos || dot == 0 || number.size() - dot != 3) return false;
  // Skips the first dot alone, so a second dot, a sign or an inner blank fails the digit test.
  for (size_t i = 0; i < number.size(); ++i)
    if (i != dot && !std::iswdigit(number[i])) return false;
  return number.size() >= 4;
}

// One run of the program: its process handles, its main window and the tally of checks. Start
// comes first, then WaitForMain; Item, Text, Set, Click and SelectMode work on the window that
// WaitForMain finds.
class Dravelin {
 public:
  Dravelin(const std::wstring& exe, const std::wstring& work) : exe_(exe), work_(work) {}
  ~Dravelin() {
    if (pi_.hProcess != nullptr) {
      // A wait of 0 just asks whether the process still runs. A run that stopped early is ended
      // here, so no program window is left on the desktop for the next run.
      if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
  }

  // Records one check: "ok NAME" or "FAIL NAME: DETAIL".
  bool Check(bool ok, const std::string& name, const std::wstring& detail = std::wstring()) {
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ",
                Utf8(detail).c_str());
    // Flushed line by line, so the results so far are in the log even if the driver itself is
    // stopped.
    std::fflush(stdout);
    (ok ? passed_ : failed_)++;
    // Returning the verdict lets a caller stop when later steps need what this check looked for.
    return ok;
  }
  // The result becomes the exit status of the driver: 0 when no check failed, otherwise 1.
  int Summary() const {
    std::printf("%d passed, %d failed\n", passed_, failed_);
    return failed_ == 0 ? 0 : 1;
  }

  // Starts the program in WORKDIR with its standard output (where the codec writes its error texts)
  // going to WORKDIR\STDOUT_NAME.
  bool Start(const wchar_t* stdoutName) {
    // The TRUE makes the handle inheritable. The child receives it because CreateProcessW is also
    // told to pass inheritable handles on.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Read sharing lets Output open the file while the program still writes to it; CREATE_ALWAYS
    // drops the text of an earlier run, which a search could otherwise find.
    HANDLE out = CreateFileW(Path(stdoutName).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    // The quotes keep a path with blanks together as one argument. CreateProcessW may write into
    // the command line, so it needs this modifiable buffer.
    std::wstring command = L"\"" + exe_ + L"\"";
    const BOOL started =
        CreateProcessW(exe_.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, work_.c_str(), &si, &pi_);
    // The child has its own inherited copy, so the driver's handle can go whether or not the start
    // worked.
    CloseHandle(out);
    return started != FALSE;
  }

  // The program's standard output so far, in the ANSI code page.
  std::string Output(const wchar_t* stdoutName) const {
    std::string text;
    // Binary mode keeps the bytes as written, since HasGbkText searches for an encoded byte
    // sequence. A file that cannot be opened gives empty text.
    FILE* f = _wfopen(Path(stdoutName).c_str(), L"rb");
    if (f == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }

  // Waits for the main window; false if the process ends or the time runs out first.
  bool WaitForMain(DWORD timeoutMs) {
    // The wait also ends when the process exits, so a failed start is reported at once and not
    // after the full timeout. Testing main_ afterwards tells the two endings apart.
    return WaitFor([&] {
      for (HWND h : Dialogs(pi_.dwProcessId)) {
        wchar_t caption[128] = {};
        // For a top-level window of another process GetWindowTextW reads the stored caption
        // without sending a message, so it does not wait on a busy program.
        GetWindowTextW(h, caption, 128);
        if (kMainCaption == std::wstring(caption)) {
          main_ = h;
          return true;
        }
      }
      return Exited();
    }, timeoutMs) && main_ != nullptr;
  }

  bool Exited() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; }
  bool WaitExit(DWORD timeoutMs) const { return WaitForSingleObject(pi_.hProcess, timeoutMs) == WAIT_OBJECT_0; }
  // Call it after the exit has been seen; for a running process Windows reports STILL_ACTIVE (259)
  // here.
  DWORD ExitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }
  DWORD Pid() const { return pi_.dwProcessId; }
  HWND Main() const { return main_; }
  // Needs main_ from WaitForMain; gives null for an id the dialog does not have.
  HWND Item(int id) const { return GetDlgItem(main_, id); }
  std::wstring Text(int id) const { return TextOf(Item(id)); }
  void Set(int id, const std::wstring& text) const { SetText(Item(id), text); }
  std::wstring Path(const wchar_t* name) const { return work_ + L"\\" + name; }

  // A click as the button gets it from the mouse; posted, so modal loops may start inside.
  void Click(int id) const { PostMessageW(Item(id), BM_CLICK, 0, 0); }

  // Picks a mode entry (or none, -1) as the drop-down list would, with its notification.
  void SelectMode(int index) const {
    // CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE that a user's choice would
    // cause is sent by hand. Both messages are sent, not posted, so the dialog has handled them
    // before the next step.
    Send(Item(kMode), CB_SETCURSEL, static_cast<WPARAM>(index));
    Send(main_, WM_COMMAND, MAKEWPARAM(kMode, CBN_SELCHANGE), reinterpret_cast<LPARAM>(Item(kMode)));
  }

  // A visible dialog of the process other than the main window and those listed.
  HWND WaitForDialog(DWORD timeoutMs, const std::vector<HWND>& known = {}) const {
    // Stays null when the time runs out or the process ends first. With a timeout of 0 the method
    // serves as a test that nothing else is open.
    HWND found = nullptr;
    WaitFor([&] {
      for (HWND h : Dialogs(pi_.dwProcessId)) {
        bool old = h == main_;
        for (HWND k : known) old = old || h == k;
        if (!old) {
          found = h;
          return true;
        }
      }
      return Exited();
    }, timeoutMs);
    return found;
  }

  // Runs an operation button and waits for its time label.
  bool RunTimed(int button, int label, std::wstring* shown) const {
    // Emptied first, because any text in the label is taken as the end of the operation; the time
    // of an earlier run would end the wait at once.
    Set(label, L"");
    Click(button);
    const bool done = WaitFor([&] { return !Text(label).empty() || Exited(); }, kOperationTimeoutMs);
    *shown = Text(label);
    // The wait also ends when the program exits, so the process must still be alive for the run to
    // count.
    return done && !Exited();
  }

  // Returns an empty string on success and otherwise the reason, which callers pass to Check as
  // the detail. The window must stay as it is until the call returns, since run.sh takes the
  // picture meanwhile.
  std::wstring Screenshot(const char* name, HWND window) const {
    RECT r{};
    GetWindowRect(window, &r);
    const std::wstring dir = work_ + L"\\shots\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring request = dir + Wide(name) + L".req", done = dir + Wide(name) + L".done";
    // A .done left from an earlier request of the same name would satisfy the wait below before a
    // new picture exists.
    DeleteFileW(done.c_str());
    FILE* f = _wfopen(request.c_str(), L"wb");
    if (f == nullptr) return L"cannot write " + request;
    // Screen coordinates, with right and bottom turned into a size: edges 100, 50, 400, 300 are
    // written as "100 50 300 250".
    std::fprintf(f, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::fclose(f);
    return WaitFor([&] { return FileExists(done); }, kWindowTimeoutMs) ? L"" : L"no screenshot taken";
  }

 private:
  std::wstring exe_, work_;
  // Zeroed, so the destructor can tell from a null hProcess that nothing was started and no handle
  // needs closing.
  PROCESS_INFORMATION pi_{};
  HWND main_ = nullptr;
  int passed_ = 0, failed_ = 0;
};

// Outer size including the frame, as in "300x250"; used as detail text and compared directly for
// the About box.
std::wstring SizeText(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return std::to_wstring(r.right - r.left) + L"x" + std::to_wstring(r.bottom - r.top);
}

// Has to run before any other check, since those change the mode, the paths and the time labels.
void CheckInitialState(Dravelin& d) {
  HWND mode = d.Item(kMode);
  const LRESULT count = Send(mode, CB_GETCOUNT);
  wchar_t entry0[64] = {}, entry1[64] = {};
  // The entries are read just when there are exactly two; otherwise both buffers stay empty and
  // the detail shows it.
  if (count == 2) {
    Send(mode, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(entry0));
    Send(mode, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(entry1));
  }
  d.Check(count == 2 && std::wstring(entry0) == L"无损压缩" && std::wstring(entry1) == L"有损压缩",
        "mode entries in inserted order", std::wstring(entry0) + L" / " + entry1);
  d.Check(Send(mode, CB_GETCURSEL) == 0 && TextOf(mode) == L"无损压缩", "starts lossless", TextOf(mode));
  d.Check(!IsWindowVisible(d.Item(kRatioLabel)) && !IsWindowVisible(d.Item(kRatio)), "ratio field hidden at start");
  d.Check(d.Text(kRatioLabel) == L"压缩倍率", "ratio label text", d.Text(kRatioLabel));
  bool empty = true;
  // A missing item fails the check as well, because its handle is tested before its text.
  for (int id : {kSourcePath, kCompressedPath, kOutputPath, kCompressTime, kDecompressTime})
    empty = empty && d.Item(id) != nullptr && d.Text(id).empty();
  d.Check(empty, "paths and times empty at start");

  HWND control = d.Item(kControl);
  RECT r{};
  GetWindowRect(control, &r);
  d.Check(control != nullptr && !IsWindowVisible(control) && r.right == r.left && r.bottom == r.top,
        "control window hidden and sized 0 x 0", control ? SizeText(control) : L"missing");

  // Expected outer size in pixels for each button; the rectangle read below must match it exactly.
  struct {
    int id;
    int width, height;
  } const buttons[] = {{kCompress, 101, 27},     {kDecompress, 101, 27},      {kVersionInfo, 101, 27},
                       {kBrowseSource, 92, 21}, {kBrowseCompressed, 92, 21}, {kBrowseOutput, 92, 21}};
  for (const auto& b : buttons) {
    HWND h = d.Item(b.id);
    RECT br{};
    GetWindowRect(h, &br);
    // Button types are numbers within the low style bits, not separate flags, so the type is
    // masked out before it is compared with BS_OWNERDRAW.
    d.Check(h != nullptr && br.right - br.left == b.width && br.bottom - br.top == b.height &&
              (GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK) == BS_OWNERDRAW,
          "button " + std::to_string(b.id) + " owner-drawn at its bitmap's size", SizeText(h));
  }
  d.Check(Send(d.Main(), WM_GETICON, ICON_BIG) != 0 && Send(d.Main(), WM_GETICON, ICON_SMALL) != 0 &&
            Send(d.Main(), WM_QUERYDRAGICON) != 0,
        "window icons and drag icon set");
  // Comparing with the whole mask demands both the minimize box and the system menu; a test for
  // non-zero would accept either one.
  d.Check((GetWindowLongW(d.Main(), GWL_EXSTYLE) & WS_EX_APPWINDOW) != 0 &&
            (GetWindowLongW(d.Main(), GWL_STYLE) & (WS_MINIMIZEBOX | WS_SYSMENU)) == (WS_MINIMIZEBOX | WS_SYSMENU),
        "main window styles");
}

// The steps build on each other: the last one clears the selection while the field is visible and
// expects it to stay visible, so it must follow a lossy step.
void CheckModeSwitch(Dravelin& d) {
  struct {
    int select;
    bool shown;
    const char* name;
  } const steps[] = {{1, true, "lossy shows the ratio field"},
                     {0, false, "lossless hides it again"},
                     {1, true, "lossy shows it once more"},
                     {-1, true, "no selection leaves it as it was"}};
  for (const auto& s : steps) {
    d.SelectMode(s.select);
    const bool label = IsWindowVisible(d.Item(kRatioLabel)) != FALSE;
    const bool edit = IsWindowVisible(d.Item(kRatio)) != FALSE;
    d.Check(label == s.shown && edit == s.shown, s.name);
  }
  // Leaves the dialog lossless with the ratio field hidden, as it started.
  d.SelectMode(0);
}

// Compress and decompress with the given mode and ratio text into NAME.cmp and NAME.bmp.
void CheckRoundTrip(Dravelin& d, int mode, const wchar_t* ratio, const wchar_t* name, const char* label) {
  // The ratio is set in both modes; WM_SETTEXT reaches the edit even while it is hidden, which
  // lets a lossless run prove that the value is ignored.
  d.SelectMode(mode);
  d.Set(kRatio, ratio);
  d.Set(kSourcePath, d.Path(L"src.bmp"));
  d.Set(kCompressedPath, d.Path((std::wstring(name) + L".cmp").c_str()));
  d.Set(kOutputPath, d.Path((std::wstring(name) + L".bmp").c_str()));
  std::wstring shown;
  bool done = d.RunTimed(kCompress, kCompressTime, &shown);
  // The wait of 0 makes sure that no message box accompanied the time.
  d.Check(done && IsTimeText(shown) && d.WaitForDialog(0) == nullptr,
        std::string(label) + ": compress shows its time", shown);
  // Works on the .cmp just written, so it depends on the compression above; the resulting .bmp
  // stays in WORKDIR for run.sh.
  done = d.RunTimed(kDecompress, kDecompressTime, &shown);
  d.Check(done && IsTimeText(shown), std::string(label) + ": decompress shows its time", shown);
}

// A message box of the process with the given text; closes it with OK.
bool ExpectMessageBox(Dravelin& d, const std::wstring& text, const std::wstring& caption, const char* name,
                      const char* screenshot) {
  HWND box = d.WaitForDialog(kWindowTimeoutMs);
  // Without a box there is nothing to read or close, so the remaining checks are skipped and the
  // caller learns of it.
  if (!d.Check(box != nullptr, std::string(name) + ": message box appears")) return false;
  wchar_t title[128] = {};
  GetWindowTextW(box, title, 128);
  d.Check(HasChildText(box, text), std::string(name) + ": message text");
  // An empty expected caption means that the caption is not checked.
  if (!caption.empty()) d.Check(caption == title, std::string(name) + ": message caption", title);
  if (screenshot != nullptr) {
    // Takes the area of the main window while the box is still open, so whatever the box covers
    // there is in the picture.
    const std::wstring error = d.Screenshot(screenshot, d.Main());
    d.Check(error.empty(), std::string("screenshot ") + screenshot, error);
  }
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  // The result says whether the box closed, not whether its text matched: a wrong text is recorded
  // above, but callers can go on as long as nothing blocks the main window.
  return d.Check(WaitFor([&] { return !IsWindow(box) || !IsWindowVisible(box); }, kWindowTimeoutMs),
               std::string(name) + ": OK closes it");
}

// Zero, nothing and letters must all lead to the same prompt. It relies on an earlier successful
// compression, because the time label has to hold a text that can be seen to stay unchanged.
void CheckRatioPrompt(Dravelin& d) {
  struct {
    const wchar_t* ratio;
    const char* name;
    const char* screenshot;
  } const cases[] = {{L"0", "lossy ratio 0", "prompt"}, {L"", "lossy ratio empty", nullptr},
                     {L"abc", "lossy ratio not a number", nullptr}};
  d.SelectMode(1);
  d.Set(kSourcePath, d.Path(L"src.bmp"));
  d.Set(kCompressedPath, d.Path(L"prompt.cmp"));
  for (const auto& c : cases) {
    d.Set(kRatio, c.ratio);
    const std::wstring before = d.Text(kCompressTime);  // the time of the last compression
    d.Click(kCompress);
    // If the box did not appear or close, the next case could meet the wrong dialog, so the loop
    // ends here.
    if (!ExpectMessageBox(d, kRatioPrompt, kAppName, c.name, c.screenshot)) return;
    // The dialog answers once its thread handles messages again, which gives the click handler
    // time to finish after the box is gone.
    Send(d.Main(), WM_NULL);
    d.Check(!before.empty() && d.Text(kCompressTime) == before && !FileExists(d.Path(L"prompt.cmp")),
            std::string(c.name) + ": nothing compressed, time label unchanged", d.Text(kCompressTime));
  }
}

void CheckRatioRefused(Dravelin& d) {
  d.SelectMode(1);
  // 15 lies between 10 and 20 in the list of supported ratios, so it passes the program's own
  // prompt and is turned down by the control.
  d.Set(kRatio, L"15");
  d.Set(kSourcePath, d.Path(L"src.bmp"));
  d.Set(kCompressedPath, d.Path(L"refused.cmp"));
  // Unlike the prompt case, a time is expected after the refusal, so the label is emptied to make
  // a new text recognisable.
  d.Set(kCompressTime, L"");
  d.Click(kCompress);
  if (!ExpectMessageBox(d, kRatioRefused, L"", "lossy ratio 15 refused by the control", nullptr)) return;
  std::wstring shown;
  const bool done = WaitFor([&] { return !d.Text(kCompressTime).empty(); }, kOperationTimeoutMs);
  shown = d.Text(kCompressTime);
  d.Check(done && IsTimeText(shown) && !FileExists(d.Path(L"refused.cmp")),
        "lossy ratio 15: time shown after the refusal, nothing written", shown);
}

// Text typed into the mode box selects nothing: the compression is lossless.
void CheckTypedMode(Dravelin& d) {
  // Lossy with a ratio of 10 is chosen first, so a program that remembered the last selection
  // would compress lossy and give itself away in the file.
  d.SelectMode(1);
  d.Set(kRatio, L"10");
  d.SelectMode(-1);
  SetText(d.Item(kMode), L"自定");
  d.Set(kSourcePath, d.Path(L"src.bmp"));
  d.Set(kCompressedPath, d.Path(L"typed.cmp"));
  std::wstring shown;
  const bool done = d.RunTimed(kCompress, kCompressTime, &shown);
  // CB_ERR confirms that the typed text did not turn into a selection.
  d.Check(done && IsTimeText(shown) && Send(d.Item(kMode), CB_GETCURSEL) == CB_ERR,
        "typed mode text: compresses and shows the time", shown);
  d.SelectMode(0);
}

// A TIFF source still goes to the control as a BMP (lType 1), so the codec refuses it with its text.
void CheckTiffSource(Dravelin& d) {
  // Here just the time is checked; the codec's refusal is looked for in RunAll after the program
  // has ended, when its buffered output has reached the file.
  d.SelectMode(0);
  d.Set(kSourcePath, d.Path(L"src.tif"));
  d.Set(kCompressedPath, d.Path(L"tif.cmp"));
  std::wstring shown;
  const bool done = d.RunTimed(kCompress, kCompressTime, &shown);
  d.Check(done && IsTimeText(shown), "TIFF source: the time is shown all the same", shown);
}

bool HasGbkText(const std::string& output, const wchar_t* text) {
  // Code page 936 is named explicitly, so the bytes searched for do not depend on the driver's own
  // ANSI code page.
  char gbk[256] = {};
  WideCharToMultiByte(936, 0, text, -1, gbk, sizeof gbk, nullptr, nullptr);
  return output.find(gbk) != std::string::npos;
}

// The open callback must return at once, so callers post their message: a call that waited for the
// modal box would never reach the checks.
void CheckAbout(Dravelin& d, const char* name, const std::function<void()>& open, bool screenshots) {
  open();
  HWND about = d.WaitForDialog(kWindowTimeoutMs);
  if (!d.Check(about != nullptr, std::string(name) + ": About box opens")) return;
  wchar_t title[128] = {};
  GetWindowTextW(about, title, 128);
  // The owner is checked along with the caption, since the main window has the same caption.
  d.Check(kMainCaption == std::wstring(title) && GetWindow(about, GW_OWNER) == d.Main(),
        std::string(name) + ": About caption and owner", title);
  d.Check(SizeText(about) == L"300x250" && Children(about).empty(), std::string(name) + ": About is 300 x 250, no controls",
        SizeText(about));
  if (screenshots) {
    // Lets the box paint first; the second picture then shows it at least 0.7 seconds later than
    // the first.
    Sleep(1000);
    std::wstring error = d.Screenshot("about-1", about);
    Sleep(700);
    if (error.empty()) error = d.Screenshot("about-2", about);
    d.Check(error.empty(), "screenshots about-1 and about-2", error);
  }
  PostMessageW(about, WM_CLOSE, 0, 0);
  d.Check(WaitFor([&] { return !IsWindow(about); }, kWindowTimeoutMs), std::string(name) + ": close box ends it");
}

// The file dialogs: cancelling empties the edit, OK puts the chosen path (or the folder of a
// multiple selection) into it.
void CheckFileDialogs(Dravelin& d, const std::wstring& work) {
  const std::wstring source = L"原始文件(*.bmp)", compressed = L"压缩文件(*.cmp)", output = L"解压文件(*.bmp)";
  struct {
    int button, edit;
    const std::wstring& filter;
    const wchar_t* typed;
    std::wstring expected;
    const char* name;
  } const cases[] = {
      {kBrowseSource, kSourcePath, source, nullptr, L"", "source dialog cancelled"},
      {kBrowseSource, kSourcePath, source, L"src.bmp", work + L"\\src.bmp", "source dialog picks a file"},
      {kBrowseSource, kSourcePath, source, L"\"src.bmp\" \"lossless.bmp\"", work,
       "source dialog, two files: the folder"},
      {kBrowseCompressed, kCompressedPath, compressed, nullptr, L"", "compressed-file dialog cancelled"},
      {kBrowseCompressed, kCompressedPath, compressed, L"picked.cmp", work + L"\\picked.cmp",
       "compressed-file dialog picks"},
      {kBrowseOutput, kOutputPath, output, nullptr, L"", "output dialog cancelled"},
      {kBrowseOutput, kOutputPath, output, L"picked.bmp", work + L"\\picked.bmp", "output dialog picks"},
  };
  for (const auto& c : cases) {
    // A text that no case expects, so that both emptying the edit on cancel and filling it on OK
    // are visible changes.
    d.Set(c.edit, L"before");
    d.Click(c.button);
    HWND dialog = d.WaitForDialog(kWindowTimeoutMs);
    if (!d.Check(dialog != nullptr && GetWindow(dialog, GW_OWNER) == d.Main(),
               std::string(c.name) + ": dialog opens, owned by the main window"))
      continue;
    // The file type box (0x470) shows the filter's text.
    const std::wstring type = TextOf(GetDlgItem(dialog, 0x470));
    d.Check(type == c.filter, std::string(c.name) + ": file type", type);
    if (c.typed == nullptr) {
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    } else {
      // The file name field: a combo box (0x47C) in the newer dialog, an edit (0x480) in the older.
      HWND field = GetDlgItem(dialog, 0x47C);
      if (field == nullptr) field = GetDlgItem(dialog, 0x480);
      SetText(field, c.typed);
      PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    }
    const bool closed = WaitFor([&] { return !IsWindow(dialog); }, kWindowTimeoutMs);
    // As the main window answers again after the modal dialog, the button's handler has had its
    // chance to write the edit that is read next.
    Send(d.Main(), WM_NULL);
    const std::wstring got = d.Text(c.edit);
    // Ignores case, as Windows paths do, because the dialog may spell the folder differently from
    // the command line.
    d.Check(closed && _wcsicmp(got.c_str(), c.expected.c_str()) == 0, c.name, got);
    // A dialog still open, for instance over a name it did not accept, would be taken for the one
    // of the next case.
    if (!closed) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  }
}

// The order matters: the initial state is checked first, the round trips leave the time that
// CheckRatioPrompt needs and the lossless.bmp that CheckFileDialogs selects, and the output is
// read after the exit.
int RunAll(const std::wstring& exe, const std::wstring& work) {
  Dravelin d(exe, work);
  if (!d.Check(d.Start(L"dravelin-stdout.txt"), "Dravelin starts") || !d.Check(d.WaitForMain(kStartTimeoutMs), "main dialog appears"))
    return d.Summary();

  CheckInitialState(d);
  CheckModeSwitch(d);
  // The ratio field holds 7 while lossless: it must not be used.
  CheckRoundTrip(d, 0, L"7", L"lossless", "lossless");
  CheckRoundTrip(d, 1, L"10", L"lossy", "lossy ratio 10");
  {
    std::wstring error = d.Screenshot("main", d.Main());
    d.Check(error.empty(), "screenshot main", error);
    // Held down, the Compress button shows its pressed face.
    HWND button = d.Item(kCompress);
    // Changes the look without a click, so no compression starts; the state is taken back after
    // the picture.
    Send(button, BM_SETSTATE, TRUE);
    error = d.Screenshot("pressed", button);
    Send(button, BM_SETSTATE, FALSE);
    d.Check(error.empty(), "screenshot pressed", error);
  }
  CheckRatioPrompt(d);
  CheckRatioRefused(d);
  CheckTypedMode(d);
  CheckTiffSource(d);
  CheckAbout(d, "version button", [&] { d.Click(kVersionInfo); }, true);
  CheckAbout(d, "system menu 0x10", [&] { PostMessageW(d.Main(), WM_SYSCOMMAND, 0x10, 0); }, false);
  // Windows uses the low four bits of a system command itself, so a handler masks them off: 0x1F &
  // 0xFFF0 is 0x10, and both commands must open the same box.
  CheckAbout(d, "system menu 0x1F", [&] { PostMessageW(d.Main(), WM_SYSCOMMAND, 0x1F, 0); }, false);
  CheckFileDialogs(d, work);

  // Esc ends the program.
  PostMessageW(d.Main(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  // The exit is awaited first, as the exit code means nothing before it.
  d.Check(d.WaitExit(kWindowTimeoutMs) && d.ExitCode() == 0, "Esc ends the program with status 0");
  d.Check(HasGbkText(d.Output(L"dravelin-stdout.txt"), L"打开的不是 BMP 文件！"),
          "TIFF source: opened as a BMP file, refused with the codec's text");
  return d.Summary();
}

// Without the control registered the dialog ends while it initialises and the program exits without a
// message. (Wine shows a visible dialog that ends inside WM_INITDIALOG for a moment; Windows does not,
// so the main dialog itself may be seen, but nothing else.)
int RunUnregistered(const std::wstring& exe, const std::wstring& work) {
  Dravelin d(exe, work);
  if (!d.Check(d.Start(L"unregistered-stdout.txt"), "Dravelin starts (control not registered)")) return d.Summary();
  std::wstring others;
  // Each pass notes the captions of dialogs other than the main one, so a message box that
  // disappears again before the exit is still recorded.
  const bool exited = WaitFor([&] {
    for (HWND h : Dialogs(d.Pid())) {
      wchar_t caption[128] = {};
      GetWindowTextW(h, caption, 128);
      if (kMainCaption != std::wstring(caption)) others += std::wstring(L"[") + caption + L"]";
    }
    return d.Exited();
  }, kStartTimeoutMs);
  d.Check(exited && others.empty() && d.ExitCode() == 0,
          "without the control the program ends by itself, without a message", exited ? others : L"still running");
  return d.Summary();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Status 2 marks a wrong call, distinct from the 1 that Summary gives for failed checks.
  if (argc != 4) {
    std::fprintf(stderr, "usage: dravelin_driver run|unregistered DRAVELIN_EXE WORKDIR\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  if (mode == L"run") return RunAll(argv[2], argv[3]);
  if (mode == L"unregistered") return RunUnregistered(argv[2], argv[3]);
  return 2;
}
