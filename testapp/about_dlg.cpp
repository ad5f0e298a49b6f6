// The About dialog: bitmap 139 as background, red text moving up one pixel per timer tick.
#include "testapp/about_dlg.h"

#include "testapp/resource.h"

namespace korvanta {
namespace {

// Shows a modal box whose text rises over a bitmap: each timer tick lifts the top of textRect_ and
// invalidates it, and the paint that follows draws the picture afresh. OnPaint measures the text
// height and OnTimer uses it to decide when to start again from the bottom, so the two work
// through that shared state. OnInitDialog starts the timer, which WM_DESTROY stops.
const COLORREF kRed = RGB(255, 0, 0);

}  // namespace

const char* AboutText() {
  return "                        Korvanta V5.0\n"
         "\n"
         "      1 采用小波技术\n"
         "      2 可支持无损压缩\n"
         "      3 可支持有损压缩\n"
         "      4 可支持bmp/tif图像压缩解压\n"
         "      5 支持本地硬盘上压缩解压\n"
         "      6 支持网络传输压缩解压\n"
         "      7 具有对应的Linux版本\n"
         "      8 具有对应嵌入式系统版本  \n";
}

CAboutDlg::CAboutDlg(HINSTANCE instance, HWND parent)
    : CDialogBase(instance, IDD_ABOUTBOX, parent), text_(AboutText()), brush_(CreateSolidBrush(kRed)) {}

CAboutDlg::~CAboutDlg() {
  if (brush_ != nullptr) DeleteObject(brush_);
}

BOOL CAboutDlg::OnInitDialog() {
  CDialogBase::OnInitDialog();
  SetTimer(hwnd_, kTimerId, kTimerPeriodMs, nullptr);
  SetWindowPos(hwnd_, nullptr, 0, 0, area_.cx, area_.cy, SWP_NOMOVE | SWP_NOZORDER);
  ShowWindow(hwnd_, SW_SHOW);
  painting_ = true;
  return TRUE;
}

void CAboutDlg::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  if (dc != nullptr) {
    HDC memory = CreateCompatibleDC(dc);
    // DrawTextA writes into the bitmap itself, so it is loaded anew for each paint; a kept one
    // would still show the text at its earlier heights.
    HBITMAP background = LoadBitmapA(Instance(), MAKEINTRESOURCEA(IDB_ABOUT_BACKGROUND));
    if (memory != nullptr && background != nullptr) {
      HGDIOBJ old = SelectObject(memory, background);
      SetBkMode(memory, TRANSPARENT);
      SetTextColor(memory, kRed);
      RECT r = textRect_;
      textHeight_ = DrawTextA(memory, text_.c_str(), -1, &r, DT_WORDBREAK);
      BitBlt(dc, origin_.x, origin_.y, area_.cx, area_.cy, memory, 0, 0, SRCCOPY);
      // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
      // back first.
      SelectObject(memory, old);
    }
    if (background != nullptr) DeleteObject(background);
    if (memory != nullptr) DeleteDC(memory);
  }
  EndPaint(hwnd_, &ps);
}

void CAboutDlg::OnTimer() {
  textRect_.top -= 1;
  // The text has left at the top once textRect_.top is more than its height above the origin. With
  // a height of 200, -200 is kept and -201 turns into 250.
  if (textRect_.top < origin_.y - textHeight_) textRect_.top = area_.cy;
  InvalidateRect(hwnd_, &textRect_, FALSE);
}

bool CAboutDlg::OnMessage(UINT message, WPARAM wParam, LPARAM, INT_PTR* result) {
  switch (message) {
    case WM_PAINT:
      if (!painting_) return false;
      OnPaint();
      *result = TRUE;
      return true;
    case WM_TIMER:
      if (wParam == kTimerId) OnTimer();
      return false;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      if (message == WM_CTLCOLORSTATIC) SetTextColor(dc, RGB(255, 255, 0));
      SetBkColor(dc, kRed);
      *result = reinterpret_cast<INT_PTR>(brush_);
      return true;
    }
    case WM_DESTROY:
      KillTimer(hwnd_, kTimerId);
      return false;
    default:
      return false;
  }
}

}  // namespace korvanta
