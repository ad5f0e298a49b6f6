// CKorvantaPropPage: the control's (empty) General property page.
#ifndef KORVANTA_CONTROL_KORVANTA_PROPPAGE_H
#define KORVANTA_CONTROL_KORVANTA_PROPPAGE_H

#include "control/property_page_base.h"

namespace korvanta {

// Ties the generic page in CPropertyPageBase to one class identifier, dialog and caption, and adds
// static entry points for creating and registering it; window handling stays in the base.
class CKorvantaPropPage final : public CPropertyPageBase {
 public:
  CKorvantaPropPage();
  ~CKorvantaPropPage() override;

  static IUnknown* CreateObject();
  static bool UpdateRegistry(bool bRegister);

  HRESULT GetClassID(CLSID* clsid) override;

 protected:
  void DoDataExchange(bool saving) override;
};

}  // namespace korvanta

#endif
