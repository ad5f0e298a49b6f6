/*
 * Implements IPropertyPage over a modeless child dialog built from a resource template. Activate
 * creates the window and Deactivate destroys it; Show and Move need it to exist and return
 * E_UNEXPECTED otherwise. Data passes through the virtual DoDataExchange, towards the controls on
 * activation and towards the objects on Apply. GetPageInfo and SetObjects work without an active
 * dialog.
 */
#include "control/property_page_base.h"

#include <new>

#include "control/com_strings.h"

namespace korvanta {

// Covers a page released without a Deactivate call, whose window would otherwise outlive it.
CPropertyPageBase::~CPropertyPageBase() {
  if (dialog_ != nullptr) DestroyWindow(dialog_);
}

void CPropertyPageBase::DoDataExchange(bool) {}

INT_PTR CALLBACK CPropertyPageBase::DialogProc(HWND, UINT msg, WPARAM, LPARAM) {
  // TRUE for WM_INITDIALOG lets the system set the default keyboard focus; FALSE leaves other
  // messages to the default dialog handling.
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
  site_.Reset(site);
  return S_OK;
}

STDMETHODIMP CPropertyPageBase::Activate(HWND parent, LPCRECT rect, BOOL) {
  // A second activation would overwrite the handle and leak the first window.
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
  // If the probe window cannot be created, the size stays 0 by 0 and the call still goes on to the
  // title. A window spanning 10 to 310 across gives a width of 300.
  if (probe != nullptr) {
    RECT r;
    GetWindowRect(probe, &r);
    info->size.cx = r.right - r.left;
    info->size.cy = r.bottom - r.top;
    DestroyWindow(probe);
  }
  // Loading the caption can run out of memory, and a C++ exception must not cross the COM
  // boundary, so it becomes an HRESULT.
  try {
    info->pszTitle = CoTaskStrDup(TheModule().ResourceString(captionId_));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return info->pszTitle != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CPropertyPageBase::SetObjects(ULONG count, IUnknown** objects) {
  if (count != 0 && objects == nullptr) return E_POINTER;
  // The new set replaces the old one, so a count of 0 just empties the list. Null entries are
  // skipped, and running out of memory leaves the list empty rather than half filled.
  objects_.clear();
  try {
    for (ULONG i = 0; i < count; ++i)
      if (objects[i] != nullptr) objects_.emplace_back(objects[i]);
  } catch (const std::bad_alloc&) {
    objects_.clear();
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
  // IsDialogMessageW handles keys such as Tab for the page; S_FALSE tells the caller that the
  // message was not consumed.
  return dialog_ != nullptr && IsDialogMessageW(dialog_, msg) ? S_OK : S_FALSE;
}

}  // namespace korvanta
