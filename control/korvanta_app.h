// CKorvantaApp: the module object of Korvanta.OCX.
#ifndef KORVANTA_CONTROL_KORVANTA_APP_H
#define KORVANTA_CONTROL_KORVANTA_APP_H

#include "control/control_module.h"

namespace korvanta {

class CKorvantaApp final : public CControlModule {
 public:
  BOOL InitInstance(HINSTANCE instance) override;
  int ExitInstance() override;
};

}  // namespace korvanta

#endif
