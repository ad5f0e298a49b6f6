// The few window classes Dravelin is built on: an application object, a modal dialog and an
// owner-drawn bitmap button.
#ifndef DRAVELIN_FRAMEWORK_H
#define DRAVELIN_FRAMEWORK_H

#include <windows.h>

namespace korvanta {

// Application object: InitInstance does the program's work (a dialog program runs its main dialog
// modally there), ExitInstance gives the exit code.
class CAppBase {
 public:
  CAppBase(HINSTANCE instance, const char* appName) : instance_(instance), appName_(appName) {}
  virtual ~CAppBase() = default;
  CAppBase(const CAppBase&) = delete;
  CAppBase& operator=(const CAppBase&) = delete;

  virtual BOOL InitInstance() = 0;
  virtual int ExitInstance() { return 0; }
  int Run();

  HINSTANCE Instance() const { return instance_; }
  const char* AppName() const { return appName_; }

 private:
  HINSTANCE instance_;
  const char* appName_;
};

// Modal dialog from a resource template. Derived classes handle messages in OnMessage; what they
// leave goes to the default dialog handling (IDOK and IDCANCEL end the dialog).
class CDialogBase {
 public:
  CDialogBase(HINSTANCE instance, UINT templateId, HWND parent)
      : instance_(instance), templateId_(templateId), parent_(parent) {}
  virtual ~CDialogBase() = default;
  CDialogBase(const CDialogBase&) = delete;
  CDialogBase& operator=(const CDialogBase&) = delete;

  // Result of EndDialog, or -1 when the dialog could not be created.
  INT_PTR DoModal();
  HWND GetSafeHwnd() const { return hwnd_; }
  HINSTANCE Instance() const { return instance_; }

 protected:
  virtual BOOL OnInitDialog() { return TRUE; }
  // Returns true when the message was handled; *result is what the dialog procedure returns.
  virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result);
  void EndDialog(INT_PTR result);

  HWND hwnd_ = nullptr;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

  HINSTANCE instance_;
  UINT templateId_;
  HWND parent_;
};

// Owner-drawn push button showing a face bitmap, and a pressed bitmap while it is held down. The
// bitmaps are the resources named by the button's caption followed by "U" and "D".
class CPictureButton {
 public:
  CPictureButton() = default;
  ~CPictureButton();
  CPictureButton(const CPictureButton&) = delete;
  CPictureButton& operator=(const CPictureButton&) = delete;

  // Binds the button to dialog item id, loads its bitmaps and sizes the button to the face.
  bool AutoLoad(HWND dialog, int id, HINSTANCE instance);
  // Draws the item if it is this button's; false otherwise.
  bool DrawItem(const DRAWITEMSTRUCT* item) const;
  HWND GetSafeHwnd() const { return hwnd_; }

 private:
  void FreeBitmaps();

  HWND hwnd_ = nullptr;
  int id_ = 0;
  HBITMAP face_ = nullptr;
  HBITMAP pressed_ = nullptr;
};

}  // namespace korvanta

#endif
