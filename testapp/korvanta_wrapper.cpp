// Dispatch calls on the Korvanta control.
#include "testapp/korvanta_wrapper.h"

#include <ole2.h>


#include "control/korvanta_ids.h"

namespace korvanta {
namespace {

using AtlAxWinInitFn = BOOL(WINAPI*)();
using AtlAxGetControlFn = HRESULT(WINAPI*)(HWND, IUnknown**);

// Adds no reference and gives nullptr unless the library is already loaded, so
// EnableControlContainer has to run before Bind.
HMODULE ContainerLibrary() { return GetModuleHandleA("atl.dll"); }

// BSTR of a narrow string in the ANSI code page; nullptr when out of memory.
BSTR MakeBstr(const char* text) {
  if (text == nullptr) text = "";
  const int chars = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (chars <= 0) return SysAllocString(L"");
  // The count includes the NUL, while SysAllocStringLen adds room for one itself: "abc" gives 4,
  // so 3 is passed and the second conversion fills all 4 places.
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(chars - 1));
  if (b != nullptr) MultiByteToWideChar(CP_ACP, 0, text, -1, b, chars);
  return b;
}

}  // namespace

// Registers the window class through which a dialog template hosts a control, so it must run
// before the dialog is created. The library stays loaded, and Bind looks it up again.
bool EnableControlContainer() {
  HMODULE atl = LoadLibraryA("atl.dll");
  if (atl == nullptr) return false;
  auto init = reinterpret_cast<AtlAxWinInitFn>(reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxWinInit")));
  return init != nullptr && init();
}

// The reference must go while COM is still running; the main dialog is a local of InitInstance, so
// this comes before ExitInstance shuts COM down.
CKorvanta::~CKorvanta() {
  if (dispatch_ != nullptr) dispatch_->Release();
}

const CLSID& CKorvanta::GetClsid() { return kClsidKorvanta; }

bool CKorvanta::Bind(HWND dialog, int id) {
  if (dispatch_ != nullptr) {
    dispatch_->Release();
    dispatch_ = nullptr;
  }
  hwnd_ = GetDlgItem(dialog, id);
  HMODULE atl = ContainerLibrary();
  if (hwnd_ == nullptr || atl == nullptr) return false;
  auto getControl =
      reinterpret_cast<AtlAxGetControlFn>(reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxGetControl")));
  if (getControl == nullptr) return false;
  IUnknown* unknown = nullptr;
  // A successful call hands over a counted reference, which is released below once the dispatch
  // interface has been asked for.
  if (FAILED(getControl(hwnd_, &unknown)) || unknown == nullptr) return false;
  // Only the Korvanta control will do: the container window might host anything.
  bool ours = false;
  IPersist* persist = nullptr;
  if (SUCCEEDED(unknown->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist))) && persist) {
    CLSID clsid;
    ours = SUCCEEDED(persist->GetClassID(&clsid)) && IsEqualCLSID(clsid, GetClsid());
    persist->Release();
  }
  // If this query fails, dispatch_ stays null and the binding counts as failed.
  if (ours) unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch_));
  unknown->Release();
  return dispatch_ != nullptr;
}

// Gives 0 when no control is bound, when the call fails and when its result does not convert to a
// long, so a caller cannot tell these from a real 0.
long CKorvanta::InvokeLong(DISPID id, VARIANTARG* args, UINT count) {
  if (dispatch_ == nullptr) return 0;
  DISPPARAMS params{args, nullptr, count, 0};
  VARIANT result;
  VariantInit(&result);
  long value = 0;
  HRESULT hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                 nullptr);
  if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&result, &result, 0, VT_I4))) value = V_I4(&result);
  VariantClear(&result);
  return value;
}

long CKorvanta::CompressImageOut(const char* pFile1, const char* pFile2, float fTime, long lType) {
  // Arguments go in reverse order.
  VARIANTARG args[4];
  for (VARIANTARG& a : args) VariantInit(&a);
  V_VT(&args[3]) = VT_BSTR;
  V_BSTR(&args[3]) = MakeBstr(pFile1);
  V_VT(&args[2]) = VT_BSTR;
  V_BSTR(&args[2]) = MakeBstr(pFile2);
  V_VT(&args[1]) = VT_R4;
  V_R4(&args[1]) = fTime;
  V_VT(&args[0]) = VT_I4;
  V_I4(&args[0]) = lType;
  long result = 0;
  // A null string here means that memory ran out; the control is then not called and the result
  // stays 0.
  if (V_BSTR(&args[3]) != nullptr && V_BSTR(&args[2]) != nullptr)
    result = InvokeLong(KORVANTA_DISPID_COMPRESS_FILE, args, 4);
  // The variants still own their strings after the call, so clearing them frees both.
  for (VARIANTARG& a : args) VariantClear(&a);
  return result;
}

// Works as CompressImageOut does, with the file to read in args[1] and the file to write in
// args[0].
long CKorvanta::DeCompressImageOut(const char* pFile1, const char* pFile2) {
  VARIANTARG args[2];
  for (VARIANTARG& a : args) VariantInit(&a);
  V_VT(&args[1]) = VT_BSTR;
  V_BSTR(&args[1]) = MakeBstr(pFile1);
  V_VT(&args[0]) = VT_BSTR;
  V_BSTR(&args[0]) = MakeBstr(pFile2);
  long result = 0;
  if (V_BSTR(&args[1]) != nullptr && V_BSTR(&args[0]) != nullptr)
    result = InvokeLong(KORVANTA_DISPID_DECOMPRESS_FILE, args, 2);
  for (VARIANTARG& a : args) VariantClear(&a);
  return result;
}

}  // namespace korvanta
