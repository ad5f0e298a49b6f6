// Control base: lifetime, the interface table, class information, connection points, property pages.
#include "control/control_base.h"

#include <new>
#include <utility>
#include <vector>

#include "control/com_enum.h"
#include "control/connection_point.h"

namespace korvanta {

CControlBase::CControlBase() {
  extent_.cx = kDefaultExtentX;
  extent_.cy = kDefaultExtentY;
}

// Runs before the members are destroyed, so window teardown can still use the sites and other
// pointers held in them.
CControlBase::~CControlBase() { DestroyControlWindow(); }

// Keeps the addresses, not copies, so both IIDs must outlive the control; static constants fit.
void CControlBase::InitializeIIDs(const IID* dispatchIid, const IID* eventIid) {
  dispatchIid_ = dispatchIid;
  eventIid_ = eventIid;
  // An allocation failure is not reported here. It leaves eventPoint_ null, which
  // EnumConnectionPoints and FindConnectionPoint later turn into E_OUTOFMEMORY.
  eventPoint_.reset(new (std::nothrow) CConnectionPoint(this, eventIid_));
}

STDMETHODIMP CControlBase::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  void* p = nullptr;
  // Each interface base has its own vtable pointer, so every branch must cast to the exact base
  // before the result becomes a void*. IUnknown goes through IDispatch each time, because COM
  // compares IUnknown pointers to decide whether two interfaces belong to one object.
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
      (dispatchIid_ != nullptr && IsEqualIID(riid, *dispatchIid_)))
    p = static_cast<IDispatch*>(this);
  else if (IsEqualIID(riid, IID_IOleObject))
    p = static_cast<IOleObject*>(this);
  else if (IsEqualIID(riid, IID_IOleWindow) || IsEqualIID(riid, IID_IOleInPlaceObject))
    p = static_cast<IOleInPlaceObject*>(this);
  else if (IsEqualIID(riid, IID_IOleInPlaceActiveObject))
    p = static_cast<IOleInPlaceActiveObject*>(this);
  else if (IsEqualIID(riid, IID_IOleControl))
    p = static_cast<IOleControl*>(this);
  else if (IsEqualIID(riid, IID_IViewObject) || IsEqualIID(riid, IID_IViewObject2))
    p = static_cast<IViewObject2*>(this);
  else if (IsEqualIID(riid, IID_IPersist) || IsEqualIID(riid, IID_IPersistStreamInit))
    p = static_cast<IPersistStreamInit*>(this);
  else if (IsEqualIID(riid, IID_IPersistPropertyBag))
    p = static_cast<IPersistPropertyBag*>(this);
  else if (IsEqualIID(riid, IID_IProvideClassInfo) || IsEqualIID(riid, IID_IProvideClassInfo2))
    p = static_cast<IProvideClassInfo2*>(this);
  else if (IsEqualIID(riid, IID_IConnectionPointContainer))
    p = static_cast<IConnectionPointContainer*>(this);
  else if (IsEqualIID(riid, IID_ISpecifyPropertyPages))
    p = static_cast<ISpecifyPropertyPages*>(this);
  *ppv = p;
  if (p == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

// --- class information ---

STDMETHODIMP CControlBase::GetClassInfo(ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  ComPtr<ITypeLib> typeLib;
  // The library is looked up without a language preference, and the CLSID then picks the coclass
  // description from it.
  HRESULT hr = GetTypeLib(LOCALE_NEUTRAL, &typeLib);
  if (FAILED(hr)) return hr;
  return typeLib->GetTypeInfoOfGuid(ControlClsid(), info);
}

STDMETHODIMP CControlBase::GetGUID(DWORD kind, GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  // The default event interface is the one kind of GUID given out; any other kind, or a control
  // without events, gets GUID_NULL and an error.
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID || eventIid_ == nullptr) {
    *guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *guid = *eventIid_;
  return S_OK;
}

// --- connection points ---

STDMETHODIMP CControlBase::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (points == nullptr) return E_POINTER;
  *points = nullptr;
  if (eventPoint_ == nullptr) return E_OUTOFMEMORY;
  try {
    // A list of exactly one, since the control has a single event interface. The pointer is
    // borrowed from eventPoint_.
    std::vector<IConnectionPoint*> items(1, eventPoint_.get());
    return MakeEnum<IEnumConnectionPoints, IConnectionPoint*, InterfaceItem<IConnectionPoint*>>(
        IID_IEnumConnectionPoints, std::move(items), points);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP CControlBase::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  // An unknown interface is refused before the null check, so the out-of-memory answer is kept for
  // the control's real event interface.
  if (eventIid_ == nullptr || !IsEqualIID(riid, *eventIid_)) return CONNECT_E_NOCONNECTION;
  if (eventPoint_ == nullptr) return E_OUTOFMEMORY;
  *point = eventPoint_.get();
  // This raises the control's own count, as the connection point forwards to it; the caller's
  // reference keeps both alive.
  eventPoint_->AddRef();
  return S_OK;
}

// --- property pages ---

STDMETHODIMP CControlBase::GetPages(CAUUID* pages) {
  if (pages == nullptr) return E_POINTER;
  ULONG count = 0;
  const CLSID* ids = GetPropPageIDs(&count);
  // Cleared before the allocation, so a control without pages and a failed allocation both leave
  // an empty array that is valid to free.
  pages->cElems = 0;
  pages->pElems = nullptr;
  if (count == 0) return S_OK;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * count));
  if (pages->pElems == nullptr) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < count; ++i) pages->pElems[i] = ids[i];
  // Set last, once the elements it counts are filled in.
  pages->cElems = count;
  return S_OK;
}

HRESULT CControlBase::OnProperties(HWND parent) {
  ULONG count = 0;
  const CLSID* ids = GetPropPageIDs(&count);
  if (count == 0) return S_OK;
  // The frame's owner is the given window, else the parent of the control's window, else the
  // thread's active window.
  if (parent == nullptr && window_ != nullptr) parent = GetParent(window_);
  if (parent == nullptr) parent = GetActiveWindow();
  try {
    std::wstring caption = TheModule().ResourceString(GetUserTypeNameID());
    // The cast names one base because IUnknown is reachable through many; it is the same pointer
    // QueryInterface returns for IUnknown.
    IUnknown* self = static_cast<IDispatch*>(this);
    return OleCreatePropertyFrame(parent, 0, 0, caption.c_str(), 1, &self, count, const_cast<CLSID*>(ids),
                                  GetUserDefaultLCID(), 0, nullptr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace korvanta
