// CAboutDlg: the version box, with its text rising over a black background.
#ifndef DRAVELIN_ABOUT_DLG_H
#define DRAVELIN_ABOUT_DLG_H

#include <string>

#include "testapp/framework.h"

namespace korvanta {

class CAboutDlg : public CDialogBase {
 public:
  CAboutDlg(HINSTANCE instance, HWND parent);
  ~CAboutDlg() override;

  static constexpr UINT_PTR kTimerId = 11111;
  static constexpr UINT kTimerPeriodMs = 20;

 protected:
  BOOL OnInitDialog() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) override;

 private:
  void OnPaint();
  void OnTimer();

  std::string text_;
  bool painting_ = false;
  POINT origin_{0, 0};
  SIZE area_{300, 250};
  RECT textRect_{0, 250, 300, 250};
  int textHeight_ = 0;
  HBRUSH brush_;
};

// The scrolling text, in the ANSI code page.
const char* AboutText();

}  // namespace korvanta

#endif
