// CKorvantaPropPage: dialog 200 captioned "General"; it binds no properties.
#include "control/korvanta_proppage.h"

#include <new>

#include "control/korvanta_ids.h"
#include "control/resource.h"

namespace korvanta {

// Supplies the concrete General page: the base class gets the dialog and caption ids here and runs
// the window, while the static methods create the object and maintain its registry entries.
CKorvantaPropPage::CKorvantaPropPage() : CPropertyPageBase(IDD_PROPPAGE_KORVANTA, IDS_KORVANTA_PPG_CAPTION) {}

CKorvantaPropPage::~CKorvantaPropPage() = default;

// Returns null when memory runs out instead of throwing. The cast selects the same IPropertyPage
// base that QueryInterface returns for IUnknown.
IUnknown* CKorvantaPropPage::CreateObject() {
  auto* page = new (std::nothrow) CKorvantaPropPage();
  return page != nullptr ? static_cast<IPropertyPage*>(page) : nullptr;
}

bool CKorvantaPropPage::UpdateRegistry(bool bRegister) {
  if (!bRegister) return UnregisterClassEntries(kClsidKorvantaPropPage, nullptr);
  ClassRegistration r;
  r.clsid = &kClsidKorvantaPropPage;
  r.typeNameId = IDS_KORVANTA_PPG;
  return RegisterClassEntries(r);
}

HRESULT CKorvantaPropPage::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = kClsidKorvantaPropPage;
  return S_OK;
}

// The base version moves nothing, so Apply succeeds without changing an object.
void CKorvantaPropPage::DoDataExchange(bool saving) { CPropertyPageBase::DoDataExchange(saving); }

}  // namespace korvanta
