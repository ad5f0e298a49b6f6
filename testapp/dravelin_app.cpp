// Program start of Dravelin.
#include "testapp/dravelin_app.h"

#include <ole2.h>

#include <new>

#include "testapp/dravelin_dlg.h"
#include "testapp/korvanta_wrapper.h"

namespace korvanta {

BOOL CDravelinApp::InitInstance() {
  oleStarted_ = SUCCEEDED(OleInitialize(nullptr));
  // Without the container the dialog's control item cannot be created, and the dialog ends at once.
  EnableControlContainer();
  CDravelinDlg dlg(Instance(), AppName());
  dlg.DoModal();
  // The dialog has ended; the application does not go on.
  return FALSE;
}

int CDravelinApp::ExitInstance() {
  if (oleStarted_) OleUninitialize();
  oleStarted_ = false;
  return 0;
}

}  // namespace korvanta

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  try {
    korvanta::CDravelinApp app(instance);
    return app.Run();
  } catch (const std::bad_alloc&) {
    return 1;
  }
}
