// Base of an ActiveX control in plain COM: a dispatch interface driven by a method table, OLE embedding
// and in-place activation, drawing, persistence, class information, connection points, property pages.
#ifndef KORVANTA_CONTROL_BASE_H
#define KORVANTA_CONTROL_BASE_H

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>
#include <olectl.h>

#include <string>
#include <vector>

#include "control/control_module.h"

namespace korvanta {

// Parameter and result types of dispatch methods.
enum class DispType { Void, Bstr, Float, Long, Bool, ShortPtr };

struct DispParam {
  const wchar_t* name;
  DispType type;
};

constexpr int kMaxDispParams = 8;

struct DispMethod {
  DISPID id;
  const wchar_t* name;
  DispType result;
  int paramCount;
  DispParam params[kMaxDispParams];
};

// One argument after coercion: BSTRs become narrow strings in the ANSI code page.
struct DispArg {
  std::string text;
  float real = 0.0f;
  LONG integer = 0;
  short* pointer = nullptr;
};

// Property exchange: one code path for loading, saving and resetting to defaults.
class CPropExchange {
 public:
  virtual ~CPropExchange() = default;
  virtual bool IsLoading() const = 0;
  // Exchanges a 32-bit value; on loading a missing value takes the default.
  virtual bool ExchangeLong(const wchar_t* name, LONG* value, LONG defaultValue) = 0;
};

class CConnectionPoint;

class CControlBase : public CModuleObject,
                     public IDispatch,
                     public IOleObject,
                     public IOleInPlaceObject,
                     public IOleInPlaceActiveObject,
                     public IOleControl,
                     public IViewObject2,
                     public IPersistStreamInit,
                     public IPersistPropertyBag,
                     public IProvideClassInfo2,
                     public IConnectionPointContainer,
                     public ISpecifyPropertyPages {
 public:
  // Identifiers of the control's interfaces (handed over by the derived constructor).
  void InitializeIIDs(const IID* dispatchIid, const IID* eventIid);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excepInfo, UINT* argErr) override;

  // IOleObject
  STDMETHODIMP SetClientSite(IOleClientSite* site) override;
  STDMETHODIMP GetClientSite(IOleClientSite** site) override;
  STDMETHODIMP SetHostNames(LPCOLESTR app, LPCOLESTR obj) override;
  STDMETHODIMP Close(DWORD saveOption) override;
  STDMETHODIMP SetMoniker(DWORD which, IMoniker* moniker) override;
  STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
  STDMETHODIMP InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
  STDMETHODIMP GetClipboardData(DWORD reserved, IDataObject** data) override;
  STDMETHODIMP DoVerb(LONG verb, LPMSG msg, IOleClientSite* site, LONG index, HWND parent,
                      LPCRECT posRect) override;
  STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
  STDMETHODIMP Update() override;
  STDMETHODIMP IsUpToDate() override;
  STDMETHODIMP GetUserClassID(CLSID* clsid) override;
  STDMETHODIMP GetUserType(DWORD form, LPOLESTR* userType) override;
  STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP Advise(IAdviseSink* sink, DWORD* cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  STDMETHODIMP EnumAdvise(IEnumSTATDATA** advise) override;
  STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
  STDMETHODIMP SetColorScheme(LOGPALETTE* palette) override;

  // IOleWindow, IOleInPlaceObject, IOleInPlaceActiveObject
  STDMETHODIMP GetWindow(HWND* hwnd) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL enter) override;
  STDMETHODIMP InPlaceDeactivate() override;
  STDMETHODIMP UIDeactivate() override;
  STDMETHODIMP SetObjectRects(LPCRECT posRect, LPCRECT clipRect) override;
  STDMETHODIMP ReactivateAndUndo() override;
  STDMETHODIMP TranslateAccelerator(LPMSG msg) override;
  STDMETHODIMP OnFrameWindowActivate(BOOL activate) override;
  STDMETHODIMP OnDocWindowActivate(BOOL activate) override;
  STDMETHODIMP ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frameWindow) override;
  STDMETHODIMP EnableModeless(BOOL enable) override;

  // IOleControl
  STDMETHODIMP GetControlInfo(CONTROLINFO* info) override;
  STDMETHODIMP OnMnemonic(MSG* msg) override;
  STDMETHODIMP OnAmbientPropertyChange(DISPID id) override;
  STDMETHODIMP FreezeEvents(BOOL freeze) override;

  // IViewObject2
  STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target, HDC targetDc, HDC drawDc,
                    LPCRECTL bounds, LPCRECTL wbounds, BOOL(STDMETHODCALLTYPE* cont)(ULONG_PTR),
                    ULONG_PTR contArg) override;
  STDMETHODIMP GetColorSet(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target, HDC targetDc,
                           LOGPALETTE** colors) override;
  STDMETHODIMP Freeze(DWORD aspect, LONG index, void* aspectInfo, DWORD* freeze) override;
  STDMETHODIMP Unfreeze(DWORD freeze) override;
  STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
  STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
  STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* target, LPSIZEL size) override;

  // IPersist, IPersistStreamInit, IPersistPropertyBag
  STDMETHODIMP GetClassID(CLSID* clsid) override;
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(LPSTREAM stream) override;
  STDMETHODIMP Save(LPSTREAM stream, BOOL clearDirty) override;
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
  STDMETHODIMP InitNew() override;
  STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
  STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

  // IProvideClassInfo2
  STDMETHODIMP GetClassInfo(ITypeInfo** info) override;
  STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override;

  // Window procedure of the control's in-place window.
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 protected:
  CControlBase();
  ~CControlBase() override;

  // Supplied by the control.
  virtual const CLSID& ControlClsid() const = 0;
  virtual REFGUID TypeLibId() const = 0;
  virtual WORD TypeLibMajor() const = 0;
  virtual WORD TypeLibMinor() const = 0;
  virtual const DispMethod* GetDispatchMap(size_t* count) const = 0;
  // Runs one dispatch method with coerced arguments; *result receives a Long result.
  virtual HRESULT InvokeMethod(DISPID id, DispArg* args, LONG* result) = 0;
  virtual void DoPropExchange(CPropExchange& px);
  virtual void OnResetState();
  virtual void OnDraw(HDC dc, const RECT& bounds) = 0;
  virtual const CLSID* GetPropPageIDs(ULONG* count) const = 0;
  virtual UINT GetUserTypeNameID() const = 0;
  virtual DWORD GetMiscStatusBits() const = 0;
  // The Properties verb: shows the property pages in a frame.
  virtual HRESULT OnProperties(HWND parent);

  // Exchanges the control's persisted version.
  void ExchangeVersion(CPropExchange& px, LONG currentVersion);
  // Loads the registered type library (caller releases).
  HRESULT GetTypeLib(LCID lcid, ITypeLib** typeLib) const;
  HWND ControlWindow() const { return window_; }
  LONG LoadedVersion() const { return loadedVersion_; }

 private:
  HRESULT InPlaceActivate(bool uiActivate, IOleClientSite* site, HWND parentHint, LPCRECT posRectHint);
  HRESULT CoerceArgument(const DispParam& param, VARIANT* in, DispArg* out);
  const DispMethod* FindMethod(DISPID id) const;

  const IID* dispatchIid_ = nullptr;
  const IID* eventIid_ = nullptr;
  IOleClientSite* clientSite_ = nullptr;
  IOleInPlaceSite* inPlaceSite_ = nullptr;
  IOleAdviseHolder* adviseHolder_ = nullptr;
  IAdviseSink* viewSink_ = nullptr;
  DWORD viewAspects_ = 0;
  DWORD viewFlags_ = 0;
  HWND window_ = nullptr;
  bool uiActive_ = false;
  SIZEL extent_ = {0, 0};  // HIMETRIC
  LONG loadedVersion_ = 0;
  bool dirty_ = false;
  bool initialized_ = false;
  CConnectionPoint* eventPoint_ = nullptr;
};

// Property page base: a child dialog from a resource, with a caption from a string resource.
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
  void ReleaseObjects();

  UINT dialogId_;
  UINT captionId_;
  IPropertyPageSite* site_ = nullptr;
  std::vector<IUnknown*> objects_;
  HWND dialog_ = nullptr;
};

}  // namespace korvanta

#endif
