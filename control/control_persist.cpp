// Control base, persistence: IPersistStreamInit and IPersistPropertyBag over one property exchange.
#include "control/control_base.h"

namespace korvanta {

void CControlBase::ExchangeVersion(CPropExchange& px, LONG currentVersion) {
  if (px.IsLoading()) {
    px.ExchangeLong(L"_Version", &loadedVersion_, currentVersion);
  } else {
    LONG version = currentVersion;
    px.ExchangeLong(L"_Version", &version, currentVersion);
  }
}

void CControlBase::DoPropExchange(CPropExchange& px) {
  px.ExchangeLong(L"_ExtentX", &extent_.cx, kDefaultExtentX);
  px.ExchangeLong(L"_ExtentY", &extent_.cy, kDefaultExtentY);
}

void CControlBase::OnResetState() {
  CDefaultsExchange px;
  DoPropExchange(px);
  dirty_ = false;
}

STDMETHODIMP CControlBase::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = ControlClsid();
  return S_OK;
}

STDMETHODIMP CControlBase::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

// A failed load leaves every property at its default.
HRESULT CControlBase::LoadProperties(CPropExchange& px) {
  DoPropExchange(px);
  dirty_ = false;
  if (px.Ok()) return S_OK;
  OnResetState();
  return E_FAIL;
}

HRESULT CControlBase::SaveProperties(CPropExchange& px, BOOL clearDirty, HRESULT writeFault) {
  DoPropExchange(px);
  if (!px.Ok()) return writeFault;
  if (clearDirty) dirty_ = false;
  return S_OK;
}

STDMETHODIMP CControlBase::Load(LPSTREAM stream) {
  if (stream == nullptr) return E_POINTER;
  CStreamExchange px(stream, true);
  return LoadProperties(px);
}

STDMETHODIMP CControlBase::Save(LPSTREAM stream, BOOL clearDirty) {
  if (stream == nullptr) return E_POINTER;
  CStreamExchange px(stream, false);
  return SaveProperties(px, clearDirty, STG_E_WRITEFAULT);
}

STDMETHODIMP CControlBase::GetSizeMax(ULARGE_INTEGER* size) {
  if (size == nullptr) return E_POINTER;
  CSizeExchange px;
  DoPropExchange(px);
  size->QuadPart = px.Bytes();
  return S_OK;
}

STDMETHODIMP CControlBase::InitNew() {
  OnResetState();
  return S_OK;
}

STDMETHODIMP CControlBase::Load(IPropertyBag* bag, IErrorLog* log) {
  if (bag == nullptr) return E_POINTER;
  CBagExchange px(bag, log, true);
  return LoadProperties(px);
}

STDMETHODIMP CControlBase::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
  if (bag == nullptr) return E_POINTER;
  CBagExchange px(bag, nullptr, false);
  return SaveProperties(px, clearDirty, E_FAIL);
}

}  // namespace korvanta
