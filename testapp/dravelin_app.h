// CDravelinApp: starts COM and the control container, then runs the main dialog.
#ifndef DRAVELIN_DRAVELIN_APP_H
#define DRAVELIN_DRAVELIN_APP_H

#include "testapp/framework.h"

namespace korvanta {

class CDravelinApp : public CAppBase {
 public:
  explicit CDravelinApp(HINSTANCE instance) : CAppBase(instance, "Dravelin") {}

  BOOL InitInstance() override;
  int ExitInstance() override;

 private:
  bool oleStarted_ = false;
};

}  // namespace korvanta

#endif
