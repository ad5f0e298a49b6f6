// Control base, IDispatch: names and calls resolved through the control's method table.
#include <new>

#include "control/com_strings.h"
#include "control/control_base.h"

namespace korvanta {

namespace {

// Parameter position -> index in rgvarg: named arguments first, the positional ones in reverse.
HRESULT MapArguments(const DispMethod& method, const DISPPARAMS& params, int slot[kMaxDispParams]) {
  // -1 marks a parameter that no argument has claimed yet.
  for (int p = 0; p < kMaxDispParams; ++p) slot[p] = -1;
  for (UINT i = 0; i < params.cNamedArgs; ++i) {
    DISPID p = params.rgdispidNamedArgs[i];
    // A named argument's id is the parameter position. Rejecting an id out of range keeps the
    // write inside slot, and rejecting a taken one catches a parameter named twice.
    if (p < 0 || p >= method.paramCount || slot[p] != -1) return DISP_E_PARAMNOTFOUND;
    slot[p] = static_cast<int>(i);
  }
  UINT positional = params.cArgs - params.cNamedArgs;
  for (UINT j = 0; j < positional; ++j) {
    if (slot[j] != -1) return DISP_E_PARAMNOTFOUND;
    // Positional arguments arrive last to first behind the named ones. With three arguments of
    // which one names parameter 2, rgvarg[0] goes to parameter 2, rgvarg[2] to parameter 0 and
    // rgvarg[1] to parameter 1.
    slot[j] = static_cast<int>(params.cArgs - 1 - j);
  }
  // CheckParams has made the argument count equal to the parameter count, and duplicates were
  // refused above, so no slot is left at -1.
  return S_OK;
}

// The shape of DISPPARAMS before any argument is looked at.
HRESULT CheckParams(const DispMethod& method, WORD flags, const DISPPARAMS* params) {
  // A caller may set the method and property-get flags together, so either one is enough, but any
  // property-put flag is refused.
  if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0 ||
      (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0)
    return DISP_E_MEMBERNOTFOUND;
  if (params == nullptr) return E_INVALIDARG;
  if ((params->cArgs != 0 && params->rgvarg == nullptr) || params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs != 0 && params->rgdispidNamedArgs == nullptr))
    return E_INVALIDARG;
  // The count must match exactly, so there are no optional parameters. MapArguments relies on this
  // to keep its positional index within the table's range.
  if (params->cArgs != static_cast<UINT>(method.paramCount)) return DISP_E_BADPARAMCOUNT;
  return S_OK;
}

}  // namespace

HRESULT CControlBase::GetTypeLib(LCID lcid, ComPtr<ITypeLib>* typeLib) const {
  // Receive drops any library the caller's pointer already held before the new one is written.
  return LoadRegTypeLib(TypeLibId(), TypeLibMajor(), TypeLibMinor(), lcid, typeLib->Receive());
}

STDMETHODIMP CControlBase::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

STDMETHODIMP CControlBase::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // There is one type description, matching the count of 1 from GetTypeInfoCount.
  if (index != 0) return DISP_E_BADINDEX;
  ComPtr<ITypeLib> typeLib;
  HRESULT hr = GetTypeLib(lcid, &typeLib);
  if (FAILED(hr)) return hr;
  return typeLib->GetTypeInfoOfGuid(*dispatchIid_, info);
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
  // Marked unknown up front, so every early or partial failure leaves a defined value for each
  // name.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  size_t methodCount = 0;
  const DispMethod* methods = GetDispatchMap(&methodCount);
  const DispMethod* method = nullptr;
  for (size_t i = 0; i < methodCount && names[0] != nullptr; ++i) {
    // Names compare without regard to case, as Basic-style callers expect; the first match in the
    // table wins.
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
        // Position 0 is a valid id here, and DISPID_UNKNOWN is -1, so the two cannot be confused.
        ids[i] = p;
        break;
      }
    }
    // One unknown parameter name does not stop the loop; the remaining names are still resolved
    // and the call as a whole reports the failure.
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
    // Bool travels as a 32-bit integer as well, so a VARIANT_TRUE reaches the method as -1 and not
    // 1.
    case DispType::Bool: target = VT_I4; break;
    case DispType::ShortPtr: {
      // A 16-bit integer by reference; the address reaches the method unchanged.
      VARIANT* v = in;
      // Script callers often wrap a variable in a variant reference; one such level is unwrapped
      // to reach the real argument.
      if (V_VT(v) == (VT_VARIANT | VT_BYREF) && V_VARIANTREF(v) != nullptr) v = V_VARIANTREF(v);
      if (V_VT(v) != (VT_I2 | VT_BYREF)) return DISP_E_TYPEMISMATCH;
      // No conversion takes place, because a converted copy would receive what the method writes
      // instead of the caller's variable.
      out->pointer = V_I2REF(v);
      return S_OK;
    }
    case DispType::Void: return DISP_E_TYPEMISMATCH;
  }
  VARIANT v;
  VariantInit(&v);
  HRESULT hr = VariantChangeType(&v, in, 0, target);
  // Overflow keeps its own code so the caller can tell a number that is too large from a value of
  // the wrong kind; other failures become a type mismatch.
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
  // Must come before MapArguments, which reads through params without checking it again.
  HRESULT hr = CheckParams(*method, flags, params);
  if (FAILED(hr)) return hr;
  int slot[kMaxDispParams];
  hr = MapArguments(*method, *params, slot);
  if (FAILED(hr)) return hr;
  try {
    DispArg args[kMaxDispParams];
    for (int p = 0; p < method->paramCount; ++p) {
      // args is in parameter order whatever order the caller used, so InvokeMethod can index it by
      // position.
      hr = CoerceArgument(method->params[p], &params->rgvarg[slot[p]], &args[p]);
      if (FAILED(hr)) {
        // The caller expects the index into its own rgvarg and not the parameter position: with
        // two positional arguments, a bad first parameter is reported as 1.
        if (argErr != nullptr) *argErr = static_cast<UINT>(slot[p]);
        return hr;
      }
    }
    LONG value = 0;
    hr = InvokeMethod(id, args, &value);
    if (FAILED(hr)) return hr;
    if (result != nullptr) {
      // Initialised without being cleared, as the caller's variant may hold no valid value yet. A
      // method that has no Long result leaves it VT_EMPTY.
      VariantInit(result);
      if (method->result == DispType::Long) {
        V_VT(result) = VT_I4;
        V_I4(result) = value;
      }
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    // An exception must not cross the COM boundary, so running out of memory becomes a result
    // code.
    return E_OUTOFMEMORY;
  }
}

}  // namespace korvanta
