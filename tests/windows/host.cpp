// Hosting test: a dialog holds the control as an "AtlAxWin" item, the control is created through COM
// and shown; then its About box is opened, checked, photographed by run.sh and closed.
//   kv_host DIR    markers: DIR\about.ready (written here), DIR\about.shot (written by run.sh)
#include <windows.h>
#include <ole2.h>
#include <olectl.h>

#include <string>
#include <thread>

#include "control/korvanta_ids.h"
#include "tests/windows/wintest.h"

namespace {

// Used by both the dialog's thread and the watcher, but in turn: HostProc logs nothing between
// starting the watcher and joining it.
TestLog g_log;
std::wstring g_dir;
HWND g_host = nullptr;

using AtlAxWinInitFn = BOOL(WINAPI*)();
using AtlAxGetControlFn = HRESULT(WINAPI*)(HWND, IUnknown**);

// The step through void (*)() is the usual neutral type for function pointer casts and avoids a
// compiler warning about unlike types. A missing export stays null.
template <class Fn>
Fn Proc(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

AtlAxGetControlFn g_getControl = nullptr;

// Finds the child of that class at a zero-based index in Z order: index 1 takes the first match,
// then searches on behind it. Too few matches give an empty string.
std::wstring ChildText(HWND parent, const wchar_t* cls, int index) {
  HWND child = nullptr;
  for (int i = 0; i <= index; ++i) {
    child = FindWindowExW(parent, child, cls, nullptr);
    if (child == nullptr) return std::wstring();
  }
  wchar_t buf[256] = {0};
  GetWindowTextW(child, buf, 256);
  return buf;
}

// Waits for the About box, checks it, signals run.sh and closes it after the screenshot.
void WatchAbout() {
  HWND about = nullptr;
  // Up to 600 looks, 100 ms apart, allow about a minute.
  for (int i = 0; i < 600 && about == nullptr; ++i) {
    about = FindWindowW(L"#32770", L"About Korvanta Control");
    if (about == nullptr) Sleep(100);
  }
  if (!g_log.Check(about != nullptr, "About box appears")) return;
  Sleep(500);  // let it paint
  RECT r;
  GetClientRect(about, &r);
  g_log.Check(GetWindow(about, GW_OWNER) == g_host, "About box is owned by the container's dialog");
  // The icon is a Static as well, so the text may be the first or the second one.
  g_log.Check(ChildText(about, L"Static", 1) == L"Korvanta Control, Version 1.0" ||
                  ChildText(about, L"Static", 0) == L"Korvanta Control, Version 1.0",
              "About box text \"Korvanta Control, Version 1.0\"");
  HWND icon = FindWindowExW(about, nullptr, L"Static", nullptr);
  g_log.Check(icon != nullptr && SendMessageW(icon, STM_GETICON, 0, 0) != 0, "About box shows the module's icon");
  HWND ok = GetDlgItem(about, IDOK);
  wchar_t okText[16] = {0};
  if (ok) GetWindowTextW(ok, okText, 16);
  g_log.Check(ok != nullptr && std::wstring(okText) == L"OK", "About box has the OK button");
  // Written after the checks, as the sign that the box can be photographed.
  HANDLE marker = CreateFileW((g_dir + L"\\about.ready").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(marker);
  // Waits about a minute at most and then closes the box either way; otherwise Invoke in HostProc
  // would never return.
  for (int i = 0; i < 600 && !FileExists(g_dir + L"\\about.shot"); ++i) Sleep(100);
  PostMessageW(about, WM_COMMAND, IDOK, 0);
}

INT_PTR CALLBACK HostProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG: {
      g_host = dialog;
      // Dialog items are created before WM_INITDIALOG arrives, so the AtlAxWin item already holds
      // its control here.
      HWND item = GetDlgItem(dialog, 101);
      IUnknown* unk = nullptr;
      HRESULT hr = item && g_getControl ? g_getControl(item, &unk) : E_FAIL;
      g_log.Check(hr == S_OK && unk != nullptr, "AtlAxWin created the control from its CLSID");
      IDispatch* disp = nullptr;
      if (unk) unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp));
      g_log.Check(disp != nullptr, "the hosted control answers IDispatch");
      if (disp) disp->Release();
      if (unk) unk->Release();
      // The rest waits for a timer, because the dialog is not visible yet and the in-place window
      // could not pass its check.
      SetTimer(dialog, 1, 500, nullptr);
      return TRUE;
    }
    case WM_TIMER: {
      // Stopped first: the About box runs its own message loop, in which a further tick would
      // enter this case again.
      KillTimer(dialog, 1);
      IUnknown* unk = nullptr;
      IDispatch* disp = nullptr;
      if (g_getControl && SUCCEEDED(g_getControl(GetDlgItem(dialog, 101), &unk)) && unk)
        unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp));
      IOleInPlaceObject* inPlace = nullptr;
      HWND window = nullptr;
      if (unk && SUCCEEDED(unk->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)))) {
        inPlace->GetWindow(&window);
        inPlace->Release();
      }
      wchar_t cls[64] = {0};
      if (window) GetClassNameW(window, cls, 64);
      g_log.Check(window != nullptr && IsWindowVisible(window) && IsChild(dialog, window) &&
                      std::wstring(cls) == L"KorvantaControlWindow",
                  "the control is active in place: its window is a visible child of the dialog");
      if (disp != nullptr) {
        // Invoke blocks this thread until the box is closed, so another thread has to find it and
        // press OK.
        std::thread watcher(WatchAbout);
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        HRESULT hr = disp->Invoke(DISPID_ABOUTBOX, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr,
                                  nullptr, nullptr);
        watcher.join();
        g_log.Check(hr == S_OK, "AboutBox returns when the box is closed");
        disp->Release();
      }
      if (unk) unk->Release();
      EndDialog(dialog, 0);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL) EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int main() {
  std::vector<std::wstring> args = WideArgs();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: kv_host DIR\n");
    return 2;
  }
  // COM must be ready on this thread before the dialog creates the control.
  g_dir = args[1];
  OleInitialize(nullptr);
  HMODULE atl = LoadLibraryW(L"atl.dll");
  auto init = atl ? Proc<AtlAxWinInitFn>(atl, "AtlAxWinInit") : nullptr;
  g_getControl = atl ? Proc<AtlAxGetControlFn>(atl, "AtlAxGetControl") : nullptr;
  // AtlAxWinInit has to register the window class before the dialog template that names it is
  // loaded.
  if (g_log.Check(init != nullptr && init() && g_getControl != nullptr, "atl.dll: AtlAxWinInit registers AtlAxWin")) {
    INT_PTR r = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(100), nullptr, &HostProc, 0);
    // HostProc ends the dialog with 0, while DialogBoxParamW gives -1 when it cannot create it.
    g_log.Check(r == 0, "host dialog ran and closed (%d)", static_cast<int>(r));
  }
  OleUninitialize();
  return g_log.Finish();
}
