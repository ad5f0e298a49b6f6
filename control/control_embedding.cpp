// Control base, IOleObject: the client site, verbs, user type, extent and the container's advise sinks.
#include <new>
#include <vector>

#include "control/com_enum.h"
#include "control/com_strings.h"
#include "control/control_base.h"

namespace korvanta {

STDMETHODIMP CControlBase::SetClientSite(IOleClientSite* site) {
  // Reset takes the new reference before dropping the old one, so setting the same site again does
  // not free it in between.
  clientSite_.Reset(site);
  return S_OK;
}

STDMETHODIMP CControlBase::GetClientSite(IOleClientSite** site) {
  if (site == nullptr) return E_POINTER;
  // Without a site the caller gets null together with S_OK.
  clientSite_.CopyTo(site);
  return S_OK;
}

STDMETHODIMP CControlBase::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

STDMETHODIMP CControlBase::Close(DWORD) {
  // The control leaves its in-place state before the sinks hear of the close. The save option is
  // not consulted, so nothing is saved here.
  InPlaceDeactivate();
  if (adviseHolder_) adviseHolder_->SendOnClose();
  return S_OK;
}

STDMETHODIMP CControlBase::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }

STDMETHODIMP CControlBase::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
  // The out pointer is cleared even on failure, so a caller that releases it without looking at
  // the result does no harm.
  if (moniker != nullptr) *moniker = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CControlBase::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CControlBase::GetClipboardData(DWORD, IDataObject** data) {
  if (data != nullptr) *data = nullptr;
  return E_NOTIMPL;
}

// The verb number selects how far to activate: hiding and properties are handled apart, and the
// activating verbs share InPlaceActivate.
STDMETHODIMP CControlBase::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT posRect) {
  switch (verb) {
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
      return InPlaceActivate(false, site, parent, posRect);
    case OLEIVERB_PRIMARY:
    case OLEIVERB_UIACTIVATE:
      return InPlaceActivate(true, site, parent, posRect);
    case OLEIVERB_HIDE:
      // The user interface is given up before the window is hidden; the window itself is kept for
      // a later show.
      UIDeactivate();
      if (window_ != nullptr) ShowWindow(window_, SW_HIDE);
      return S_OK;
    case OLEIVERB_PROPERTIES:
      return OnProperties(parent);
    default:
      // Negative numbers are reserved for verbs defined by OLE, so one not handled above, such as
      // OLEIVERB_OPEN, is refused.
      if (verb < 0) return E_NOTIMPL;
      // An unknown positive verb, 5 for example, acts like the primary verb, and the success code
      // returned below tells the container that the number was not recognised.
      InPlaceActivate(true, site, parent, posRect);
      return OLEOBJ_S_INVALIDVERB;
  }
}

STDMETHODIMP CControlBase::EnumVerbs(IEnumOLEVERB** verbs) {
  if (verbs == nullptr) return E_POINTER;
  try {
    OLEVERB verb;
    verb.lVerb = OLEIVERB_PROPERTIES;
    // The cast is needed because the field is not const; the literal lives for the whole program,
    // so the pointer stays valid after this function returns.
    verb.lpszVerbName = const_cast<LPOLESTR>(L"&Properties...");
    verb.fuFlags = MF_ENABLED;
    verb.grfAttribs = OLEVERBATTRIB_ONCONTAINERMENU;
    return MakeEnum<IEnumOLEVERB, OLEVERB, VerbItem>(IID_IEnumOLEVERB, std::vector<OLEVERB>(1, verb), verbs);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP CControlBase::Update() { return S_OK; }

STDMETHODIMP CControlBase::IsUpToDate() { return S_OK; }

STDMETHODIMP CControlBase::GetUserClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = ControlClsid();
  return S_OK;
}

STDMETHODIMP CControlBase::GetUserType(DWORD form, LPOLESTR* userType) {
  if (userType == nullptr) return E_POINTER;
  *userType = nullptr;
  try {
    std::wstring name = TheModule().ResourceString(GetUserTypeNameID());
    // With no name in the resources, the registry entry for the class is used, and
    // OleRegGetUserType allocates the string instead.
    if (name.empty()) return OleRegGetUserType(ControlClsid(), form, userType);
    *userType = CoTaskStrDup(name);
    // CoTaskStrDup reports failure by returning null and does not throw, hence this check besides
    // the catch.
    return *userType != nullptr ? S_OK : E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP CControlBase::SetExtent(DWORD aspect, SIZEL* size) {
  if (size == nullptr) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // Compared before extent_ is overwritten, so a container that repeats the current size does not
  // make the control need saving.
  if (size->cx != extent_.cx || size->cy != extent_.cy) dirty_ = true;
  extent_ = *size;
  return S_OK;
}

STDMETHODIMP CControlBase::GetExtent(DWORD aspect, SIZEL* size) {
  if (size == nullptr) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *size = extent_;
  return S_OK;
}

STDMETHODIMP CControlBase::Advise(IAdviseSink* sink, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  // The holder is made on first use, so a control nobody watches does without one. A failure to
  // create it is reported as out of memory.
  if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(adviseHolder_.Receive()))) return E_OUTOFMEMORY;
  return adviseHolder_->Advise(sink, cookie);
}

STDMETHODIMP CControlBase::Unadvise(DWORD cookie) {
  // With no holder no sink was registered, so no cookie can be valid.
  if (!adviseHolder_) return OLE_E_NOCONNECTION;
  return adviseHolder_->Unadvise(cookie);
}

STDMETHODIMP CControlBase::EnumAdvise(IEnumSTATDATA** advise) {
  if (advise == nullptr) return E_POINTER;
  *advise = nullptr;
  // Creates the holder even when nothing is registered, so that the caller can get its enumerator
  // from it.
  if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(adviseHolder_.Receive()))) return E_OUTOFMEMORY;
  return adviseHolder_->EnumAdvise(advise);
}

STDMETHODIMP CControlBase::GetMiscStatus(DWORD, DWORD* status) {
  if (status == nullptr) return E_POINTER;
  *status = GetMiscStatusBits();
  return S_OK;
}

STDMETHODIMP CControlBase::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

}  // namespace korvanta
