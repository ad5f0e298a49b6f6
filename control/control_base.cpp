// ActiveX control base: dispatch, embedding, in-place activation, drawing, persistence, connection points.
#include "control/control_base.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

namespace korvanta {

namespace {

// 100 x 50 pixels at 96 dots per inch, in HIMETRIC units.
constexpr LONG kDefaultExtentX = 2646;
constexpr LONG kDefaultExtentY = 1323;

wchar_t* CoTaskStrDup(const std::wstring& s) {
  size_t bytes = (s.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, s.c_str(), bytes);
  return out;
}

// BSTR to a narrow string in the ANSI code page, up to the first NUL.
std::string NarrowFromBstr(BSTR text) {
  if (text == nullptr) return std::string();
  int len = static_cast<int>(wcsnlen(text, SysStringLen(text)));
  if (len == 0) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, text, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, len, &out[0], n, nullptr, nullptr);
  return out;
}

// --- enumerators ---

template <class Item>
struct InterfaceItem {  // items that are interface pointers
  static void Hold(Item& item) { item->AddRef(); }
  static void Drop(Item& item) { item->Release(); }
  static HRESULT CopyOut(Item* dst, const Item& src) {
    *dst = src;
    src->AddRef();
    return S_OK;
  }
};

struct ConnectionItem {
  static void Hold(CONNECTDATA& item) { item.pUnk->AddRef(); }
  static void Drop(CONNECTDATA& item) { item.pUnk->Release(); }
  static HRESULT CopyOut(CONNECTDATA* dst, const CONNECTDATA& src) {
    *dst = src;
    src.pUnk->AddRef();
    return S_OK;
  }
};

struct VerbItem {  // stored names are static; handed-out names belong to the caller
  static void Hold(OLEVERB&) {}
  static void Drop(OLEVERB&) {}
  static HRESULT CopyOut(OLEVERB* dst, const OLEVERB& src) {
    *dst = src;
    if (src.lpszVerbName != nullptr) {
      dst->lpszVerbName = CoTaskStrDup(src.lpszVerbName);
      if (dst->lpszVerbName == nullptr) return E_OUTOFMEMORY;
    }
    return S_OK;
  }
};

template <class IEnum, class Item, class Policy>
class CEnum final : public CModuleObject, public IEnum {
 public:
  CEnum(const IID& iid, std::vector<Item> items, size_t pos) : iid_(iid), items_(std::move(items)), pos_(pos) {
    for (Item& item : items_) Policy::Hold(item);
  }
  ~CEnum() override {
    for (Item& item : items_) Policy::Drop(item);
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *ppv = static_cast<IEnum*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

  STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override {
    if (out == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos_ < items_.size()) {
      HRESULT hr = Policy::CopyOut(&out[n], items_[pos_]);
      if (FAILED(hr)) {
        if (fetched != nullptr) *fetched = n;
        return hr;
      }
      ++n;
      ++pos_;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    size_t left = items_.size() - pos_;
    if (count > left) {
      pos_ = items_.size();
      return S_FALSE;
    }
    pos_ += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    pos_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnum** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
      auto* copy = new (std::nothrow) CEnum(iid_, items_, pos_);
      if (copy == nullptr) return E_OUTOFMEMORY;
      *out = copy;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  const IID& iid_;
  std::vector<Item> items_;
  size_t pos_;
};

template <class IEnum, class Item, class Policy>
HRESULT MakeEnum(const IID& iid, std::vector<Item> items, IEnum** out) {
  *out = nullptr;
  auto* e = new (std::nothrow) CEnum<IEnum, Item, Policy>(iid, std::move(items), 0);
  if (e == nullptr) return E_OUTOFMEMORY;
  *out = e;
  return S_OK;
}

// --- property exchanges ---

class CDefaultsExchange final : public CPropExchange {
 public:
  bool IsLoading() const override { return true; }
  bool ExchangeLong(const wchar_t*, LONG* value, LONG defaultValue) override {
    *value = defaultValue;
    return true;
  }
};

// Stream form: each value as 4 bytes, little-endian, in exchange order.
class CStreamExchange final : public CPropExchange {
 public:
  CStreamExchange(IStream* stream, bool loading) : stream_(stream), loading_(loading) {}
  bool IsLoading() const override { return loading_; }
  bool ExchangeLong(const wchar_t*, LONG* value, LONG defaultValue) override {
    unsigned char bytes[4];
    if (loading_) {
      ULONG got = 0;
      if (!ok_ || FAILED(stream_->Read(bytes, 4, &got)) || got != 4) {
        ok_ = false;
        *value = defaultValue;
        return false;
      }
      *value = static_cast<LONG>(static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) |
                                 (static_cast<DWORD>(bytes[2]) << 16) | (static_cast<DWORD>(bytes[3]) << 24));
      return true;
    }
    DWORD v = static_cast<DWORD>(*value);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    ULONG put = 0;
    if (!ok_ || FAILED(stream_->Write(bytes, 4, &put)) || put != 4) ok_ = false;
    return ok_;
  }
  bool Ok() const { return ok_; }

 private:
  IStream* stream_;
  bool loading_;
  bool ok_ = true;
};

// Counts the bytes the stream form needs.
class CSizeExchange final : public CPropExchange {
 public:
  bool IsLoading() const override { return false; }
  bool ExchangeLong(const wchar_t*, LONG*, LONG) override {
    bytes_ += 4;
    return true;
  }
  ULONG Bytes() const { return bytes_; }

 private:
  ULONG bytes_ = 0;
};

class CBagExchange final : public CPropExchange {
 public:
  CBagExchange(IPropertyBag* bag, IErrorLog* log, bool loading) : bag_(bag), log_(log), loading_(loading) {}
  bool IsLoading() const override { return loading_; }
  bool ExchangeLong(const wchar_t* name, LONG* value, LONG defaultValue) override {
    VARIANT v;
    VariantInit(&v);
    if (loading_) {
      V_VT(&v) = VT_I4;
      *value = defaultValue;
      if (FAILED(bag_->Read(name, &v, log_))) return true;  // missing: default
      VARIANT n;
      VariantInit(&n);
      bool ok = SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4));
      if (ok) *value = V_I4(&n);
      VariantClear(&n);
      VariantClear(&v);
      if (!ok) ok_ = false;
      return ok;
    }
    V_VT(&v) = VT_I4;
    V_I4(&v) = *value;
    if (FAILED(bag_->Write(name, &v))) ok_ = false;
    return ok_;
  }
  bool Ok() const { return ok_; }

 private:
  IPropertyBag* bag_;
  IErrorLog* log_;
  bool loading_;
  bool ok_ = true;
};

}  // namespace

// --- connection point ---

// The connection point for one outgoing interface; its references are the container's.
class CConnectionPoint final : public IConnectionPoint {
 public:
  CConnectionPoint(IConnectionPointContainer* container, const IID* iid) : container_(container), iid_(iid) {}
  ~CConnectionPoint() {
    for (CONNECTDATA& c : sinks_) c.pUnk->Release();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return container_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return container_->Release(); }

  STDMETHODIMP GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = *iid_;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override {
    if (container == nullptr) return E_POINTER;
    *container = container_;
    container_->AddRef();
    return S_OK;
  }
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    *cookie = 0;
    IUnknown* iface = nullptr;
    if (FAILED(sink->QueryInterface(*iid_, reinterpret_cast<void**>(&iface))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&iface))))
      return CONNECT_E_CANNOTCONNECT;
    try {
      CONNECTDATA c;
      c.pUnk = iface;
      c.dwCookie = ++lastCookie_;
      sinks_.push_back(c);
      *cookie = c.dwCookie;
      return S_OK;
    } catch (const std::bad_alloc&) {
      iface->Release();
      return E_OUTOFMEMORY;
    }
  }
  STDMETHODIMP Unadvise(DWORD cookie) override {
    for (size_t i = 0; i < sinks_.size(); ++i) {
      if (sinks_[i].dwCookie == cookie) {
        IUnknown* sink = sinks_[i].pUnk;
        sinks_.erase(sinks_.begin() + static_cast<std::ptrdiff_t>(i));
        sink->Release();
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
  STDMETHODIMP EnumConnections(IEnumConnections** out) override {
    if (out == nullptr) return E_POINTER;
    try {
      return MakeEnum<IEnumConnections, CONNECTDATA, ConnectionItem>(IID_IEnumConnections, sinks_, out);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  IConnectionPointContainer* container_;
  const IID* iid_;
  std::vector<CONNECTDATA> sinks_;
  DWORD lastCookie_ = 0;
};

// --- control base ---

CControlBase::CControlBase() {
  extent_.cx = kDefaultExtentX;
  extent_.cy = kDefaultExtentY;
}

CControlBase::~CControlBase() {
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (inPlaceSite_ != nullptr) inPlaceSite_->Release();
  if (clientSite_ != nullptr) clientSite_->Release();
  if (adviseHolder_ != nullptr) adviseHolder_->Release();
  if (viewSink_ != nullptr) viewSink_->Release();
  delete eventPoint_;
}

void CControlBase::InitializeIIDs(const IID* dispatchIid, const IID* eventIid) {
  dispatchIid_ = dispatchIid;
  eventIid_ = eventIid;
  delete eventPoint_;
  eventPoint_ = new (std::nothrow) CConnectionPoint(this, eventIid_);
}

STDMETHODIMP CControlBase::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  void* p = nullptr;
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

// --- IDispatch ---

HRESULT CControlBase::GetTypeLib(LCID lcid, ITypeLib** typeLib) const {
  return LoadRegTypeLib(TypeLibId(), TypeLibMajor(), TypeLibMinor(), lcid, typeLib);
}

STDMETHODIMP CControlBase::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

STDMETHODIMP CControlBase::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  ITypeLib* typeLib = nullptr;
  HRESULT hr = GetTypeLib(lcid, &typeLib);
  if (FAILED(hr)) return hr;
  hr = typeLib->GetTypeInfoOfGuid(*dispatchIid_, info);
  typeLib->Release();
  return hr;
}

const DispMethod* CControlBase::FindMethod(DISPID id) const {
  size_t count = 0;
  const DispMethod* methods = GetDispatchMap(&count);
  for (size_t i = 0; i < count; ++i)
    if (methods[i].id == id) return &methods[i];
  return nullptr;
}

STDMETHODIMP CControlBase::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (names == nullptr || ids == nullptr) return E_POINTER;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  size_t methodCount = 0;
  const DispMethod* methods = GetDispatchMap(&methodCount);
  const DispMethod* method = nullptr;
  for (size_t i = 0; i < methodCount && names[0] != nullptr; ++i) {
    if (lstrcmpiW(methods[i].name, names[0]) == 0) {
      method = &methods[i];
      break;
    }
  }
  if (method == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = method->id;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    for (int p = 0; p < method->paramCount && names[i] != nullptr; ++p) {
      if (lstrcmpiW(method->params[p].name, names[i]) == 0) {
        ids[i] = p;
        break;
      }
    }
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT CControlBase::CoerceArgument(const DispParam& param, VARIANT* in, DispArg* out) {
  VARTYPE target = VT_EMPTY;
  switch (param.type) {
    case DispType::Bstr: target = VT_BSTR; break;
    case DispType::Float: target = VT_R4; break;
    case DispType::Long:
    case DispType::Bool: target = VT_I4; break;
    case DispType::ShortPtr: {
      // A 16-bit integer by reference; the address reaches the method unchanged.
      VARIANT* v = in;
      if (V_VT(v) == (VT_VARIANT | VT_BYREF) && V_VARIANTREF(v) != nullptr) v = V_VARIANTREF(v);
      if (V_VT(v) != (VT_I2 | VT_BYREF)) return DISP_E_TYPEMISMATCH;
      out->pointer = V_I2REF(v);
      return S_OK;
    }
    case DispType::Void: return DISP_E_TYPEMISMATCH;
  }
  VARIANT v;
  VariantInit(&v);
  HRESULT hr = VariantChangeType(&v, in, 0, target);
  if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
  switch (param.type) {
    case DispType::Bstr: out->text = NarrowFromBstr(V_BSTR(&v)); break;
    case DispType::Float: out->real = V_R4(&v); break;
    default: out->integer = V_I4(&v); break;
  }
  VariantClear(&v);
  return S_OK;
}

STDMETHODIMP CControlBase::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                  EXCEPINFO*, UINT* argErr) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  const DispMethod* method = FindMethod(id);
  if (method == nullptr) return DISP_E_MEMBERNOTFOUND;
  if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0 ||
      (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0)
    return DISP_E_MEMBERNOTFOUND;
  if (params == nullptr) return E_INVALIDARG;
  if ((params->cArgs != 0 && params->rgvarg == nullptr) || params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs != 0 && params->rgdispidNamedArgs == nullptr))
    return E_INVALIDARG;
  if (params->cArgs != static_cast<UINT>(method->paramCount)) return DISP_E_BADPARAMCOUNT;

  // Parameter position -> index in rgvarg: named arguments first, the positional ones in reverse.
  int slot[kMaxDispParams];
  for (int& s : slot) s = -1;
  for (UINT i = 0; i < params->cNamedArgs; ++i) {
    DISPID p = params->rgdispidNamedArgs[i];
    if (p < 0 || p >= method->paramCount || slot[p] != -1) return DISP_E_PARAMNOTFOUND;
    slot[p] = static_cast<int>(i);
  }
  UINT positional = params->cArgs - params->cNamedArgs;
  for (UINT j = 0; j < positional; ++j) {
    if (slot[j] != -1) return DISP_E_PARAMNOTFOUND;
    slot[j] = static_cast<int>(params->cArgs - 1 - j);
  }

  try {
    DispArg args[kMaxDispParams];
    for (int p = 0; p < method->paramCount; ++p) {
      HRESULT hr = CoerceArgument(method->params[p], &params->rgvarg[slot[p]], &args[p]);
      if (FAILED(hr)) {
        if (argErr != nullptr) *argErr = static_cast<UINT>(slot[p]);
        return hr;
      }
    }
    LONG value = 0;
    HRESULT hr = InvokeMethod(id, args, &value);
    if (FAILED(hr)) return hr;
    if (result != nullptr) {
      VariantInit(result);
      if (method->result == DispType::Long) {
        V_VT(result) = VT_I4;
        V_I4(result) = value;
      }
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// --- IOleObject ---

STDMETHODIMP CControlBase::SetClientSite(IOleClientSite* site) {
  if (site != nullptr) site->AddRef();
  if (clientSite_ != nullptr) clientSite_->Release();
  clientSite_ = site;
  return S_OK;
}

STDMETHODIMP CControlBase::GetClientSite(IOleClientSite** site) {
  if (site == nullptr) return E_POINTER;
  *site = clientSite_;
  if (clientSite_ != nullptr) clientSite_->AddRef();
  return S_OK;
}

STDMETHODIMP CControlBase::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

STDMETHODIMP CControlBase::Close(DWORD) {
  InPlaceDeactivate();
  if (adviseHolder_ != nullptr) adviseHolder_->SendOnClose();
  return S_OK;
}

STDMETHODIMP CControlBase::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }

STDMETHODIMP CControlBase::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
  if (moniker != nullptr) *moniker = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CControlBase::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CControlBase::GetClipboardData(DWORD, IDataObject** data) {
  if (data != nullptr) *data = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CControlBase::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT posRect) {
  switch (verb) {
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
      return InPlaceActivate(false, site, parent, posRect);
    case OLEIVERB_PRIMARY:
    case OLEIVERB_UIACTIVATE:
      return InPlaceActivate(true, site, parent, posRect);
    case OLEIVERB_HIDE:
      UIDeactivate();
      if (window_ != nullptr) ShowWindow(window_, SW_HIDE);
      return S_OK;
    case OLEIVERB_PROPERTIES:
      return OnProperties(parent);
    default:
      if (verb < 0) return E_NOTIMPL;
      InPlaceActivate(true, site, parent, posRect);
      return OLEOBJ_S_INVALIDVERB;
  }
}

STDMETHODIMP CControlBase::EnumVerbs(IEnumOLEVERB** verbs) {
  if (verbs == nullptr) return E_POINTER;
  try {
    OLEVERB verb;
    verb.lVerb = OLEIVERB_PROPERTIES;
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
    if (name.empty()) return OleRegGetUserType(ControlClsid(), form, userType);
    *userType = CoTaskStrDup(name);
    return *userType != nullptr ? S_OK : E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP CControlBase::SetExtent(DWORD aspect, SIZEL* size) {
  if (size == nullptr) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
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
  if (adviseHolder_ == nullptr && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
  return adviseHolder_->Advise(sink, cookie);
}

STDMETHODIMP CControlBase::Unadvise(DWORD cookie) {
  if (adviseHolder_ == nullptr) return OLE_E_NOCONNECTION;
  return adviseHolder_->Unadvise(cookie);
}

STDMETHODIMP CControlBase::EnumAdvise(IEnumSTATDATA** advise) {
  if (advise == nullptr) return E_POINTER;
  *advise = nullptr;
  if (adviseHolder_ == nullptr && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
  return adviseHolder_->EnumAdvise(advise);
}

STDMETHODIMP CControlBase::GetMiscStatus(DWORD, DWORD* status) {
  if (status == nullptr) return E_POINTER;
  *status = GetMiscStatusBits();
  return S_OK;
}

STDMETHODIMP CControlBase::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// --- in-place activation ---

LRESULT CALLBACK CControlBase::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<CControlBase*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (self != nullptr) {
        RECT client;
        GetClientRect(hwnd, &client);
        self->OnDraw(dc, client);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_NCDESTROY:
      if (self != nullptr && self->window_ == hwnd) self->window_ = nullptr;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HRESULT CControlBase::InPlaceActivate(bool uiActivate, IOleClientSite* site, HWND parentHint,
                                      LPCRECT posRectHint) {
  IOleClientSite* useSite = site != nullptr ? site : clientSite_;
  if (useSite == nullptr) return E_UNEXPECTED;
  if (inPlaceSite_ == nullptr) {
    IOleInPlaceSite* ips = nullptr;
    if (FAILED(useSite->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&ips))) || ips == nullptr)
      return OLE_E_NOT_INPLACEACTIVE;
    if (ips->CanInPlaceActivate() != S_OK) {
      ips->Release();
      return E_FAIL;
    }
    HRESULT hr = ips->OnInPlaceActivate();
    if (FAILED(hr)) {
      ips->Release();
      return hr;
    }
    inPlaceSite_ = ips;
  }

  IOleInPlaceFrame* frame = nullptr;
  IOleInPlaceUIWindow* doc = nullptr;
  RECT pos = {0, 0, 0, 0};
  RECT clip = {0, 0, 0, 0};
  OLEINPLACEFRAMEINFO frameInfo;
  frameInfo.cb = sizeof(frameInfo);
  HRESULT hrContext = inPlaceSite_->GetWindowContext(&frame, &doc, &pos, &clip, &frameInfo);
  if (FAILED(hrContext) && posRectHint != nullptr) pos = *posRectHint;

  if (window_ == nullptr) {
    HWND parent = nullptr;
    if (FAILED(inPlaceSite_->GetWindow(&parent)) || parent == nullptr) parent = parentHint;
    HINSTANCE instance = TheModule().Instance();
    WNDCLASSEXW wc;
    wc.cbSize = sizeof(wc);
    if (!GetClassInfoExW(instance, kControlWindowClass, &wc)) {
      wc = WNDCLASSEXW();
      wc.cbSize = sizeof(wc);
      wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
      wc.lpfnWndProc = &CControlBase::WindowProc;
      wc.hInstance = instance;
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.lpszClassName = kControlWindowClass;
      RegisterClassExW(&wc);
    }
    window_ = CreateWindowExW(0, kControlWindowClass, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, pos.left,
                              pos.top, pos.right - pos.left, pos.bottom - pos.top, parent, nullptr, instance, this);
    if (window_ == nullptr) {
      if (frame != nullptr) frame->Release();
      if (doc != nullptr) doc->Release();
      inPlaceSite_->OnInPlaceDeactivate();
      inPlaceSite_->Release();
      inPlaceSite_ = nullptr;
      return E_FAIL;
    }
  }
  ShowWindow(window_, SW_SHOWNA);

  if (uiActivate && !uiActive_) {
    inPlaceSite_->OnUIActivate();
    uiActive_ = true;
    auto* active = static_cast<IOleInPlaceActiveObject*>(this);
    if (frame != nullptr) frame->SetActiveObject(active, nullptr);
    if (doc != nullptr) doc->SetActiveObject(active, nullptr);
    SetFocus(window_);
  }
  if (frame != nullptr) frame->Release();
  if (doc != nullptr) doc->Release();
  return S_OK;
}

STDMETHODIMP CControlBase::GetWindow(HWND* hwnd) {
  if (hwnd == nullptr) return E_POINTER;
  *hwnd = window_;
  return window_ != nullptr ? S_OK : E_FAIL;
}

STDMETHODIMP CControlBase::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }

STDMETHODIMP CControlBase::InPlaceDeactivate() {
  UIDeactivate();
  if (window_ != nullptr) {
    HWND w = window_;
    window_ = nullptr;
    SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    DestroyWindow(w);
  }
  if (inPlaceSite_ != nullptr) {
    IOleInPlaceSite* site = inPlaceSite_;
    inPlaceSite_ = nullptr;
    site->OnInPlaceDeactivate();
    site->Release();
  }
  return S_OK;
}

STDMETHODIMP CControlBase::UIDeactivate() {
  if (!uiActive_ || inPlaceSite_ == nullptr) {
    uiActive_ = false;
    return S_OK;
  }
  uiActive_ = false;
  IOleInPlaceFrame* frame = nullptr;
  IOleInPlaceUIWindow* doc = nullptr;
  RECT pos, clip;
  OLEINPLACEFRAMEINFO frameInfo;
  frameInfo.cb = sizeof(frameInfo);
  if (SUCCEEDED(inPlaceSite_->GetWindowContext(&frame, &doc, &pos, &clip, &frameInfo))) {
    if (frame != nullptr) {
      frame->SetActiveObject(nullptr, nullptr);
      frame->Release();
    }
    if (doc != nullptr) {
      doc->SetActiveObject(nullptr, nullptr);
      doc->Release();
    }
  }
  inPlaceSite_->OnUIDeactivate(FALSE);
  return S_OK;
}

STDMETHODIMP CControlBase::SetObjectRects(LPCRECT posRect, LPCRECT) {
  if (posRect == nullptr) return E_POINTER;
  if (window_ != nullptr)
    MoveWindow(window_, posRect->left, posRect->top, posRect->right - posRect->left, posRect->bottom - posRect->top,
               TRUE);
  return S_OK;
}

STDMETHODIMP CControlBase::ReactivateAndUndo() { return E_NOTIMPL; }

STDMETHODIMP CControlBase::TranslateAccelerator(LPMSG) { return S_FALSE; }

STDMETHODIMP CControlBase::OnFrameWindowActivate(BOOL) { return S_OK; }

STDMETHODIMP CControlBase::OnDocWindowActivate(BOOL) { return S_OK; }

STDMETHODIMP CControlBase::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) { return S_OK; }

STDMETHODIMP CControlBase::EnableModeless(BOOL) { return S_OK; }

// --- IOleControl ---

STDMETHODIMP CControlBase::GetControlInfo(CONTROLINFO* info) {
  if (info == nullptr) return E_POINTER;
  info->hAccel = nullptr;
  info->cAccel = 0;
  info->dwFlags = 0;
  return S_OK;
}

STDMETHODIMP CControlBase::OnMnemonic(MSG*) { return E_NOTIMPL; }

STDMETHODIMP CControlBase::OnAmbientPropertyChange(DISPID) { return S_OK; }

STDMETHODIMP CControlBase::FreezeEvents(BOOL) { return S_OK; }

// --- IViewObject2 ---

STDMETHODIMP CControlBase::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC drawDc, LPCRECTL bounds,
                                LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (drawDc == nullptr || bounds == nullptr) return E_INVALIDARG;
  RECT r = {bounds->left, bounds->top, bounds->right, bounds->bottom};
  OnDraw(drawDc, r);
  return S_OK;
}

STDMETHODIMP CControlBase::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors) {
  if (colors != nullptr) *colors = nullptr;
  return S_FALSE;
}

STDMETHODIMP CControlBase::Freeze(DWORD, LONG, void*, DWORD*) { return E_NOTIMPL; }

STDMETHODIMP CControlBase::Unfreeze(DWORD) { return E_NOTIMPL; }

STDMETHODIMP CControlBase::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
  if (sink != nullptr) sink->AddRef();
  if (viewSink_ != nullptr) viewSink_->Release();
  viewSink_ = sink;
  viewAspects_ = aspects;
  viewFlags_ = flags;
  return S_OK;
}

STDMETHODIMP CControlBase::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
  if (aspects != nullptr) *aspects = viewAspects_;
  if (flags != nullptr) *flags = viewFlags_;
  if (sink != nullptr) {
    *sink = viewSink_;
    if (viewSink_ != nullptr) viewSink_->AddRef();
  }
  return S_OK;
}

STDMETHODIMP CControlBase::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  return GetExtent(aspect, size);
}

// --- persistence ---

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

STDMETHODIMP CControlBase::Load(LPSTREAM stream) {
  if (stream == nullptr) return E_POINTER;
  CStreamExchange px(stream, true);
  DoPropExchange(px);
  dirty_ = false;
  if (!px.Ok()) {
    OnResetState();
    return E_FAIL;
  }
  return S_OK;
}

STDMETHODIMP CControlBase::Save(LPSTREAM stream, BOOL clearDirty) {
  if (stream == nullptr) return E_POINTER;
  CStreamExchange px(stream, false);
  DoPropExchange(px);
  if (!px.Ok()) return STG_E_WRITEFAULT;
  if (clearDirty) dirty_ = false;
  return S_OK;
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
  DoPropExchange(px);
  dirty_ = false;
  if (!px.Ok()) {
    OnResetState();
    return E_FAIL;
  }
  return S_OK;
}

STDMETHODIMP CControlBase::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
  if (bag == nullptr) return E_POINTER;
  CBagExchange px(bag, nullptr, false);
  DoPropExchange(px);
  if (!px.Ok()) return E_FAIL;
  if (clearDirty) dirty_ = false;
  return S_OK;
}

// --- class information, connection points, property pages ---

STDMETHODIMP CControlBase::GetClassInfo(ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  ITypeLib* typeLib = nullptr;
  HRESULT hr = GetTypeLib(LOCALE_NEUTRAL, &typeLib);
  if (FAILED(hr)) return hr;
  hr = typeLib->GetTypeInfoOfGuid(ControlClsid(), info);
  typeLib->Release();
  return hr;
}

STDMETHODIMP CControlBase::GetGUID(DWORD kind, GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID || eventIid_ == nullptr) {
    *guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *guid = *eventIid_;
  return S_OK;
}

STDMETHODIMP CControlBase::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (points == nullptr) return E_POINTER;
  *points = nullptr;
  if (eventPoint_ == nullptr) return E_OUTOFMEMORY;
  try {
    std::vector<IConnectionPoint*> items(1, eventPoint_);
    return MakeEnum<IEnumConnectionPoints, IConnectionPoint*, InterfaceItem<IConnectionPoint*>>(
        IID_IEnumConnectionPoints, std::move(items), points);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP CControlBase::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  if (eventIid_ == nullptr || !IsEqualIID(riid, *eventIid_)) return CONNECT_E_NOCONNECTION;
  if (eventPoint_ == nullptr) return E_OUTOFMEMORY;
  *point = eventPoint_;
  eventPoint_->AddRef();
  return S_OK;
}

STDMETHODIMP CControlBase::GetPages(CAUUID* pages) {
  if (pages == nullptr) return E_POINTER;
  ULONG count = 0;
  const CLSID* ids = GetPropPageIDs(&count);
  pages->cElems = 0;
  pages->pElems = nullptr;
  if (count == 0) return S_OK;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * count));
  if (pages->pElems == nullptr) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < count; ++i) pages->pElems[i] = ids[i];
  pages->cElems = count;
  return S_OK;
}

HRESULT CControlBase::OnProperties(HWND parent) {
  ULONG count = 0;
  const CLSID* ids = GetPropPageIDs(&count);
  if (count == 0) return S_OK;
  if (parent == nullptr && window_ != nullptr) parent = GetParent(window_);
  if (parent == nullptr) parent = GetActiveWindow();
  try {
    std::wstring caption = TheModule().ResourceString(GetUserTypeNameID());
    IUnknown* self = static_cast<IDispatch*>(this);
    return OleCreatePropertyFrame(parent, 0, 0, caption.c_str(), 1, &self, count, const_cast<CLSID*>(ids),
                                  GetUserDefaultLCID(), 0, nullptr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// --- property page base ---

CPropertyPageBase::~CPropertyPageBase() {
  if (dialog_ != nullptr) DestroyWindow(dialog_);
  ReleaseObjects();
  if (site_ != nullptr) site_->Release();
}

void CPropertyPageBase::ReleaseObjects() {
  for (IUnknown* o : objects_) o->Release();
  objects_.clear();
}

void CPropertyPageBase::DoDataExchange(bool) {}

INT_PTR CALLBACK CPropertyPageBase::DialogProc(HWND, UINT msg, WPARAM, LPARAM) {
  return msg == WM_INITDIALOG ? TRUE : FALSE;
}

STDMETHODIMP CPropertyPageBase::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyPage)) {
    *ppv = static_cast<IPropertyPage*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP CPropertyPageBase::SetPageSite(IPropertyPageSite* site) {
  if (site != nullptr) site->AddRef();
  if (site_ != nullptr) site_->Release();
  site_ = site;
  return S_OK;
}

STDMETHODIMP CPropertyPageBase::Activate(HWND parent, LPCRECT rect, BOOL) {
  if (dialog_ != nullptr) return E_UNEXPECTED;
  dialog_ = CreateDialogParamW(TheModule().Instance(), MAKEINTRESOURCEW(dialogId_), parent,
                               &CPropertyPageBase::DialogProc, 0);
  if (dialog_ == nullptr) return E_FAIL;
  if (rect != nullptr)
    MoveWindow(dialog_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, FALSE);
  DoDataExchange(false);
  return S_OK;
}

STDMETHODIMP CPropertyPageBase::Deactivate() {
  if (dialog_ != nullptr) {
    DestroyWindow(dialog_);
    dialog_ = nullptr;
  }
  return S_OK;
}

STDMETHODIMP CPropertyPageBase::GetPageInfo(PROPPAGEINFO* info) {
  if (info == nullptr) return E_POINTER;
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = nullptr;
  info->pszDocString = nullptr;
  info->pszHelpFile = nullptr;
  info->dwHelpContext = 0;
  info->size.cx = 0;
  info->size.cy = 0;
  // The page's size in pixels comes from laying out its template once.
  HWND probe = CreateDialogParamW(TheModule().Instance(), MAKEINTRESOURCEW(dialogId_), GetDesktopWindow(),
                                  &CPropertyPageBase::DialogProc, 0);
  if (probe != nullptr) {
    RECT r;
    GetWindowRect(probe, &r);
    info->size.cx = r.right - r.left;
    info->size.cy = r.bottom - r.top;
    DestroyWindow(probe);
  }
  try {
    info->pszTitle = CoTaskStrDup(TheModule().ResourceString(captionId_));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return info->pszTitle != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CPropertyPageBase::SetObjects(ULONG count, IUnknown** objects) {
  if (count != 0 && objects == nullptr) return E_POINTER;
  ReleaseObjects();
  try {
    for (ULONG i = 0; i < count; ++i) {
      if (objects[i] == nullptr) continue;
      objects_.push_back(objects[i]);
      objects[i]->AddRef();
    }
  } catch (const std::bad_alloc&) {
    ReleaseObjects();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

STDMETHODIMP CPropertyPageBase::Show(UINT cmdShow) {
  if (dialog_ == nullptr) return E_UNEXPECTED;
  ShowWindow(dialog_, static_cast<int>(cmdShow));
  return S_OK;
}

STDMETHODIMP CPropertyPageBase::Move(LPCRECT rect) {
  if (rect == nullptr) return E_POINTER;
  if (dialog_ == nullptr) return E_UNEXPECTED;
  MoveWindow(dialog_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
  return S_OK;
}

STDMETHODIMP CPropertyPageBase::IsPageDirty() { return S_FALSE; }

STDMETHODIMP CPropertyPageBase::Apply() {
  DoDataExchange(true);
  return S_OK;
}

STDMETHODIMP CPropertyPageBase::Help(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP CPropertyPageBase::TranslateAccelerator(MSG* msg) {
  if (msg == nullptr) return E_POINTER;
  return dialog_ != nullptr && IsDialogMessageW(dialog_, msg) ? S_OK : S_FALSE;
}

}  // namespace korvanta
