// Property page base: a child dialog from a resource, with a caption from a string resource.
#ifndef KORVANTA_CONTROL_PROPERTY_PAGE_BASE_H
#define KORVANTA_CONTROL_PROPERTY_PAGE_BASE_H

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>

#include <vector>

#include "control/com_ptr.h"
#include "control/control_module.h"

namespace korvanta {

class CPropertyPageBase : public CModuleObject, public IPropertyPage {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
  STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
  STDMETHODIMP Show(UINT cmdShow) override;
  STDMETHODIMP Move(LPCRECT rect) override;
  STDMETHODIMP IsPageDirty() override;
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR helpDir) override;
  STDMETHODIMP TranslateAccelerator(MSG* msg) override;

  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  CPropertyPageBase(UINT dialogId, UINT captionId) : dialogId_(dialogId), captionId_(captionId) {}
  ~CPropertyPageBase() override;
  // Moves values between the page's controls and the objects (saving true: controls to objects).
  virtual void DoDataExchange(bool saving);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  UINT dialogId_;
  UINT captionId_;
  ComPtr<IPropertyPageSite> site_;
  std::vector<ComPtr<IUnknown>> objects_;
  HWND dialog_ = nullptr;
};

}  // namespace korvanta

#endif
