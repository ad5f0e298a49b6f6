// Application object, modal dialog and bitmap button.
#include "testapp/framework.h"

#include <new>
#include <string>

namespace korvanta {

// Runs the application object, ties each modal dialog's C++ object to its window and paints bitmap
// buttons. DoModal passes the object's address to DialogProc, which stores it at WM_INITDIALOG and
// finds it again for later messages; Dispatch offers those to the derived OnMessage before its own
// default. Run ignores the result of InitInstance and goes on to ExitInstance, which must
// therefore cope with a start that failed. A button needs AutoLoad before its dialog can pass
// WM_DRAWITEM to DrawItem.
int CAppBase::Run() {
  // A dialog program does all its work modally inside InitInstance.
  InitInstance();
  return ExitInstance();
}

INT_PTR CDialogBase::DoModal() {
  return DialogBoxParamA(instance_, MAKEINTRESOURCEA(templateId_), parent_, DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

void CDialogBase::EndDialog(INT_PTR result) {
  if (hwnd_ != nullptr) ::EndDialog(hwnd_, result);
}

bool CDialogBase::OnMessage(UINT, WPARAM, LPARAM, INT_PTR*) { return false; }

INT_PTR CDialogBase::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  INT_PTR result = FALSE;
  if (OnMessage(message, wParam, lParam, &result)) return result;
  // Default handling: Enter, Esc and the close box end the dialog.
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED &&
      (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    // DoModal then returns the id of the button, IDOK or IDCANCEL.
    EndDialog(LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

INT_PTR CALLBACK CDialogBase::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CDialogBase* self;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<CDialogBase*>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->hwnd_ = hwnd;
  } else {
    self = reinterpret_cast<CDialogBase*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  }
  // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, when no object is stored yet.
  if (self == nullptr) return FALSE;
  // No exception leaves a window procedure: a handler that runs out of memory ends the dialog.
  try {
    INT_PTR result = message == WM_INITDIALOG ? self->OnInitDialog() : self->Dispatch(message, wParam, lParam);
    // This is the window's last message, so the handle is cleared only after the handler has used
    // it; EndDialog does nothing from then on.
    if (message == WM_NCDESTROY) self->hwnd_ = nullptr;
    return result;
  } catch (const std::bad_alloc&) {
    ::EndDialog(hwnd, -1);
    return FALSE;
  }
}

CPictureButton::~CPictureButton() { FreeBitmaps(); }

void CPictureButton::FreeBitmaps() {
  if (face_ != nullptr) DeleteObject(face_);
  if (pressed_ != nullptr) DeleteObject(pressed_);
  face_ = pressed_ = nullptr;
}

bool CPictureButton::AutoLoad(HWND dialog, int id, HINSTANCE instance) {
  HWND button = GetDlgItem(dialog, id);
  if (button == nullptr) return false;
  hwnd_ = button;
  id_ = id;
  // Bitmaps from an earlier call are freed here, so loading again does not leak them.
  FreeBitmaps();
  char caption[64] = {};
  GetWindowTextA(button, caption, static_cast<int>(sizeof caption));
  // Resource names are matched without regard to case.
  std::string name(caption);
  face_ = LoadBitmapA(instance, (name + "U").c_str());
  pressed_ = LoadBitmapA(instance, (name + "D").c_str());
  // The pressed picture may be missing, as DrawItem falls back on the face; without a face the
  // load fails.
  if (face_ == nullptr) return false;
  BITMAP info{};
  if (GetObjectA(face_, sizeof info, &info) == 0) return false;
  SetWindowPos(button, nullptr, 0, 0, info.bmWidth, info.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(button, nullptr, FALSE);
  return true;
}

bool CPictureButton::DrawItem(const DRAWITEMSTRUCT* item) const {
  if (item == nullptr || item->CtlType != ODT_BUTTON || static_cast<int>(item->CtlID) != id_) return false;
  HBITMAP picture = (item->itemState & ODS_SELECTED) && pressed_ != nullptr ? pressed_ : face_;
  // The item still belongs to this button, so the result is true although nothing is drawn.
  if (picture == nullptr) return true;
  HDC memory = CreateCompatibleDC(item->hDC);
  if (memory == nullptr) return true;
  HGDIOBJ old = SelectObject(memory, picture);
  const RECT& r = item->rcItem;
  BitBlt(item->hDC, r.left, r.top, r.right - r.left, r.bottom - r.top, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteDC(memory);
  return true;
}

}  // namespace korvanta
