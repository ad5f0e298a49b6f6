// The main dialog of Dravelin.
#include "testapp/dravelin_dlg.h"

#include <commdlg.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "testapp/about_dlg.h"
#include "testapp/resource.h"

namespace korvanta {
namespace {

// Runs the main window: it reads paths and settings from the dialog items, passes them to the
// bound control and shows the time taken. Messages enter through OnMessage, which sends button
// clicks and mode changes on to OnCommand and from there to one handler each. The handlers keep no
// state of their own; paths, mode and ratio live in the dialog items and are read again at each
// click. OnInitDialog has to bind the control before any handler can do useful work.
const COLORREF kDarkRed = RGB(230, 0, 0);
const COLORREF kYellow = RGB(255, 255, 0);

// The values are also the list positions of the combo box entries, so they must follow the order
// in which OnInitDialog inserts them.
enum Mode { kLossless = 0, kLossy = 1 };

// Room for the names of a multiple selection.
constexpr DWORD kFileBufferChars = 32768;

// "text|pattern|" filter as the file dialog wants it: NUL-separated, double NUL at the end. The
// bars are found character by character, so a trail byte of the code page is never taken for one.
std::vector<char> MakeFilter(const char* filter) {
  std::vector<char> out;
  for (const char* p = filter; *p;) {
    const char* next = CharNextA(p);
    if (next == p) break;
    if (*p == '|') {
      out.push_back('\0');
    } else {
      out.insert(out.end(), p, next);
    }
    p = next;
  }
  // The first NUL ends the last string even without a closing bar and the second ends the list:
  // "a|b" becomes a, NUL, b, NUL, NUL.
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

}  // namespace

CDravelinDlg::CDravelinDlg(HINSTANCE instance, const char* appName)
    : CDialogBase(instance, IDD_DRAVELIN_DIALOG, nullptr),
      icon_(LoadIconA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME))),
      appName_(appName),
      brush_(CreateSolidBrush(kDarkRed)) {}

CDravelinDlg::~CDravelinDlg() {
  if (brush_ != nullptr) DeleteObject(brush_);
}

BOOL CDravelinDlg::OnInitDialog() {
  CDialogBase::OnInitDialog();
  // The template created the control; without it (not registered) the program cannot work.
  if (!korvanta_.Bind(hwnd_, IDC_KORVANTA)) {
    EndDialog(-1);
    return FALSE;
  }

  HMENU sysMenu = GetSystemMenu(hwnd_, FALSE);
  char about[128] = {};
  if (sysMenu != nullptr && LoadStringA(Instance(), IDS_ABOUTBOX, about, static_cast<int>(sizeof about)) > 0) {
    AppendMenuA(sysMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(sysMenu, MF_STRING, IDM_ABOUTBOX, about);
  }

  SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageA(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));

  HWND control = korvanta_.GetSafeHwnd();
  // The control is used only through its methods, so its window gets no size and is hidden.
  MoveWindow(control, 0, 0, 0, 0, TRUE);
  ShowWindow(control, SW_HIDE);

  HWND mode = GetDlgItem(hwnd_, IDC_MODE);
  SendMessageA(mode, CB_INSERTSTRING, kLossless, reinterpret_cast<LPARAM>("无损压缩"));
  SendMessageA(mode, CB_INSERTSTRING, kLossy, reinterpret_cast<LPARAM>("有损压缩"));
  // Selecting by message sends no CBN_SELCHANGE, so OnSelchangeMode does not run and the ratio
  // items are hidden directly below.
  SendMessageA(mode, CB_SETCURSEL, kLossless, 0);
  ShowWindow(GetDlgItem(hwnd_, IDC_RATIO_LABEL), SW_HIDE);
  ShowWindow(GetDlgItem(hwnd_, IDC_RATIO), SW_HIDE);

  compress_.AutoLoad(hwnd_, IDC_COMPRESS, Instance());
  decompress_.AutoLoad(hwnd_, IDC_DECOMPRESS, Instance());
  versionInfo_.AutoLoad(hwnd_, IDC_VERSION_INFO, Instance());
  browseSource_.AutoLoad(hwnd_, IDC_BROWSE_SOURCE, Instance());
  browseCompressed_.AutoLoad(hwnd_, IDC_BROWSE_COMPRESSED, Instance());
  browseDecompressed_.AutoLoad(hwnd_, IDC_BROWSE_OUTPUT, Instance());
  return TRUE;
}

// Gives an empty string for a missing or empty item. The buffer has one character more than the
// length, for the closing NUL, and the resize cuts it to what was copied: a length of 5 gives 6,
// then 5 again.
std::string CDravelinDlg::ItemText(int id) const {
  HWND item = GetDlgItem(hwnd_, id);
  const int length = item != nullptr ? GetWindowTextLengthA(item) : 0;
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  const int got = GetWindowTextA(item, &text[0], length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

void CDravelinDlg::ShowElapsed(int id, clock_t t0) {
  const clock_t t1 = clock();
  char text[64];
  // For example, 1500 ticks at 1000 per second are shown as 1.50.
  std::snprintf(text, sizeof text, "  %3.2f秒", static_cast<double>(t1 - t0) / CLOCKS_PER_SEC);
  SetDlgItemTextA(hwnd_, id, text);
}

void CDravelinDlg::OnCompress() {
  // The clock starts before the paths are read and is read again once the control's call has
  // returned, so the time covers both.
  const clock_t t0 = clock();
  const std::string source = ItemText(IDC_SOURCE_PATH);
  const std::string compressed = ItemText(IDC_COMPRESSED_PATH);
  // Lossless unless the lossy entry is selected; text typed into the box selects nothing.
  int ratio = 1;
  if (SendDlgItemMessageA(hwnd_, IDC_MODE, CB_GETCURSEL, 0, 0) == kLossy) {
    BOOL ok = FALSE;
    ratio = static_cast<int>(GetDlgItemInt(hwnd_, IDC_RATIO, &ok, TRUE));
    // GetDlgItemInt gives 0 for empty or non-numeric text as well as for a typed 0, so this one
    // test covers them without looking at ok. The time item keeps its former text.
    if (ratio == 0) {
      MessageBoxA(hwnd_, "请输入压缩倍率", appName_, MB_OK | MB_ICONEXCLAMATION);
      return;
    }
  }
  korvanta_.CompressImageOut(source.c_str(), compressed.c_str(), static_cast<float>(ratio), 1);
  ShowElapsed(IDC_COMPRESS_TIME, t0);
}

void CDravelinDlg::OnDecompress() {
  const clock_t t0 = clock();
  const std::string compressed = ItemText(IDC_COMPRESSED_PATH);
  const std::string output = ItemText(IDC_OUTPUT_PATH);
  korvanta_.DeCompressImageOut(compressed.c_str(), output.c_str());
  ShowElapsed(IDC_DECOMPRESS_TIME, t0);
}

void CDravelinDlg::Browse(bool open, const char* filter, int editId) {
  const std::vector<char> filterText = MakeFilter(filter);
  std::vector<char> file(kFileBufferChars, '\0');
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = hwnd_;
  // The structure holds bare pointers, so filterText and file must live until the file dialog
  // returns.
  ofn.lpstrFilter = filterText.data();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = kFileBufferChars;
  ofn.lpstrDefExt = "bmp";
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_ALLOWMULTISELECT | OFN_EXPLORER;
  const BOOL chosen = open ? GetOpenFileNameA(&ofn) : GetSaveFileNameA(&ofn);
  // A multiple selection comes back as the folder followed by the names; the edit gets the folder.
  file.back() = '\0';
  // The text ends at the first NUL, which OFN_EXPLORER puts between the folder and the names; a
  // single choice is one full path. Cancelling empties the edit.
  SetDlgItemTextA(hwnd_, editId, chosen ? file.data() : "");
}

void CDravelinDlg::OnBrowseSource() { Browse(true, "原始文件(*.bmp)|*.bmp|", IDC_SOURCE_PATH); }

// OnCompress writes to this path and OnDecompress reads from it.
void CDravelinDlg::OnBrowseCompressed() { Browse(false, "压缩文件(*.cmp)|*.cmp|", IDC_COMPRESSED_PATH); }

void CDravelinDlg::OnBrowseDecompressed() { Browse(false, "解压文件(*.bmp)|*.bmp|", IDC_OUTPUT_PATH); }

void CDravelinDlg::OnVersionInfo() {
  CAboutDlg about(Instance(), hwnd_);
  about.DoModal();
}

void CDravelinDlg::OnSelchangeMode() {
  const LRESULT selection = SendDlgItemMessageA(hwnd_, IDC_MODE, CB_GETCURSEL, 0, 0);
  // With nothing selected CB_GETCURSEL gives CB_ERR, and the ratio items stay as they are.
  if (selection != kLossless && selection != kLossy) return;
  const int show = selection == kLossy ? SW_SHOW : SW_HIDE;
  ShowWindow(GetDlgItem(hwnd_, IDC_RATIO_LABEL), show);
  ShowWindow(GetDlgItem(hwnd_, IDC_RATIO), show);
}

// A false result lets Dispatch apply its default handling, which is how IDOK and IDCANCEL still
// end the dialog.
bool CDravelinDlg::OnCommand(WORD id, WORD code) {
  if (id == IDC_MODE) {
    if (code != CBN_SELCHANGE) return false;
    OnSelchangeMode();
    return true;
  }
  if (code != BN_CLICKED) return false;
  switch (id) {
    case IDC_COMPRESS: OnCompress(); return true;
    case IDC_DECOMPRESS: OnDecompress(); return true;
    case IDC_BROWSE_SOURCE: OnBrowseSource(); return true;
    case IDC_BROWSE_COMPRESSED: OnBrowseCompressed(); return true;
    case IDC_BROWSE_OUTPUT: OnBrowseDecompressed(); return true;
    case IDC_VERSION_INFO: OnVersionInfo(); return true;
    default: return false;
  }
}

bool CDravelinDlg::OnPaintIconic() {
  // This test comes before BeginPaint: a window that is not minimised must keep its update region
  // for the default painting.
  if (!IsIconic(hwnd_)) return false;
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  if (dc != nullptr) {
    SendMessageA(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(hwnd_, &client);
    // The + 1 rounds the margin up: a client width of 37 with a 32-pixel icon gives (37 - 32 + 1)
    // / 2 = 3.
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, icon_);
  }
  EndPaint(hwnd_, &ps);
  return true;
}

bool CDravelinDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  switch (message) {
    case WM_COMMAND:
      if (!OnCommand(LOWORD(wParam), HIWORD(wParam))) return false;
      *result = TRUE;
      return true;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of a WM_SYSCOMMAND code itself, so they are masked off;
      // IDM_ABOUTBOX can match only if its own are zero.
      if ((wParam & 0xFFF0) != IDM_ABOUTBOX) return false;
      OnVersionInfo();
      *result = TRUE;
      return true;
    case WM_PAINT:
      if (!OnPaintIconic()) return false;
      *result = TRUE;
      return true;
    case WM_QUERYDRAGICON:
      *result = reinterpret_cast<INT_PTR>(icon_);
      return true;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      // A button refuses items with another id, so the loop ends at the one that owns the item.
      for (const CPictureButton* b :
           {&compress_, &decompress_, &versionInfo_, &browseSource_, &browseCompressed_, &browseDecompressed_}) {
        if (b->DrawItem(item)) {
          *result = TRUE;
          return true;
        }
      }
      return false;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      if (message != WM_CTLCOLORDLG) SetTextColor(dc, kYellow);
      // The text background has the colour of the brush returned below, so no boxes show behind
      // the letters. The brush stays the dialog object's and must outlive the window.
      SetBkColor(dc, kDarkRed);
      *result = reinterpret_cast<INT_PTR>(brush_);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace korvanta
