// Base of an ActiveX control in plain COM: a dispatch interface driven by a method table, OLE embedding
// and in-place activation, drawing, persistence, class information, connection points, property pages.
// Its parts live in control_*.cpp, one file per concern.
#ifndef KORVANTA_CONTROL_BASE_H
#define KORVANTA_CONTROL_BASE_H

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>
#include <olectl.h>

#include <memory>

#include "control/com_ptr.h"
#include "control/control_module.h"
#include "control/dispatch_map.h"
#include "control/prop_exchange.h"

namespace korvanta {

// A forward declaration is enough for the unique_ptr below, as long as the destructor is defined
// where the full class is visible; control_base.cpp includes it for that reason.
class CConnectionPoint;

// The default size: 100 x 50 pixels at 96 dots per inch, in HIMETRIC units.
constexpr LONG kDefaultExtentX = 2646;
// One inch is 2540 HIMETRIC units, so 100 * 2540 / 96 = 2645.8 and 50 * 2540 / 96 = 1322.9, both
// rounded to the nearest unit.
constexpr LONG kDefaultExtentY = 1323;

// A derived control supplies the identifiers, the method table and the drawing, and this class
// answers the container from them. Calls through IDispatch are looked up in the table, their
// arguments coerced, and then passed to InvokeMethod. The interface bases share one object and one
// reference count. The derived constructor should call InitializeIIDs before the object is handed
// to a client, since class information, events and the control's own dispatch interface depend on
// it.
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
  // This one override serves all the interface bases, so a reference taken through one may be
  // released through another.
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  // The first name is the method and the rest are its parameters; a parameter's id is its
  // zero-based position, which Invoke accepts back as a named argument.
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
  // Show and in-place activation leave the user interface inactive, while the primary and UI verbs
  // activate it too.
  STDMETHODIMP DoVerb(LONG verb, LPMSG msg, IOleClientSite* site, LONG index, HWND parent,
                      LPCRECT posRect) override;
  STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
  STDMETHODIMP Update() override;
  STDMETHODIMP IsUpToDate() override;
  STDMETHODIMP GetUserClassID(CLSID* clsid) override;
  // Returns task memory that the caller frees with CoTaskMemFree.
  STDMETHODIMP GetUserType(DWORD form, LPOLESTR* userType) override;
  // Takes HIMETRIC units and accepts the content aspect only.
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
  // The IViewObject2 form; its longer parameter list keeps it apart from the IOleObject method of
  // the same name.
  STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* target, LPSIZEL size) override;

  // IPersist, IPersistStreamInit, IPersistPropertyBag
  STDMETHODIMP GetClassID(CLSID* clsid) override;
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(LPSTREAM stream) override;
  STDMETHODIMP Save(LPSTREAM stream, BOOL clearDirty) override;
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
  STDMETHODIMP InitNew() override;
  // Overloads the stream form of Load, so a call with a bare null pointer as its argument list
  // must make clear which one is meant.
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
  // Protected, so outside code cannot delete a control through this class and has to go through
  // Release.
  ~CControlBase() override;

  // Supplied by the control.
  virtual const CLSID& ControlClsid() const = 0;
  // The id and the two version numbers together select the registered library in GetTypeLib; they
  // must match what was registered, or class and type information fail.
  virtual REFGUID TypeLibId() const = 0;
  virtual WORD TypeLibMajor() const = 0;
  virtual WORD TypeLibMinor() const = 0;
  // The table must stay valid and unchanged during a call, since Invoke keeps a pointer to one of
  // its entries. No entry may have more than kMaxDispParams parameters, the size of the arrays
  // Invoke fills, and ids should be unique because the first match wins.
  virtual const DispMethod* GetDispatchMap(size_t* count) const = 0;
  // Runs one dispatch method with coerced arguments; *result receives a Long result.
  virtual HRESULT InvokeMethod(DISPID id, DispArg* args, LONG* result) = 0;
  virtual void DoPropExchange(CPropExchange& px);
  virtual void OnResetState();
  virtual void OnDraw(HDC dc, const RECT& bounds) = 0;
  // Sets *count to the length of the returned array, or to 0 for a control without pages. Callers
  // read the array and do not free it, so it should be static data.
  virtual const CLSID* GetPropPageIDs(ULONG* count) const = 0;
  // Resource id of the display name, used for the caption of the property frame and for
  // GetUserType; when the string comes back empty, GetUserType asks the registry instead.
  virtual UINT GetUserTypeNameID() const = 0;
  // Reported unchanged for every aspect the container asks about.
  virtual DWORD GetMiscStatusBits() const = 0;
  // The Properties verb: shows the property pages in a frame.
  virtual HRESULT OnProperties(HWND parent);

  // Exchanges the control's persisted version.
  void ExchangeVersion(CPropExchange& px, LONG currentVersion);
  // Loads the registered type library.
  HRESULT GetTypeLib(LCID lcid, ComPtr<ITypeLib>* typeLib) const;
  // Null while no window is recorded.
  HWND ControlWindow() const { return window_; }
  LONG LoadedVersion() const { return loadedVersion_; }

 private:
  // The common path of the activating verbs in DoVerb, which passes on the container's site,
  // parent window and position as received.
  HRESULT InPlaceActivate(bool uiActivate, IOleClientSite* site, HWND parentHint, LPCRECT posRectHint);
  // Steps of in-place activation: the site, the window, the UI.
  HRESULT AttachInPlaceSite(IOleClientSite* site);
  HRESULT CreateControlWindow(HWND parentHint, const RECT& pos);
  void AbandonInPlaceSite();
  void UIActivate(IOleInPlaceFrame* frame, IOleInPlaceUIWindow* doc);
  void DestroyControlWindow();
  // Converts one argument to its declared type and fills only the matching field of *out: text,
  // real, integer or pointer.
  HRESULT CoerceArgument(const DispParam& param, VARIANT* in, DispArg* out);
  // Persistence steps the stream and property bag forms share; `writeFault` is the form's error for a failed save.
  HRESULT LoadProperties(CPropExchange& px);
  HRESULT SaveProperties(CPropExchange& px, BOOL clearDirty, HRESULT writeFault);
  // Returns a pointer into the control's own table, or null for an unknown id; the caller must not
  // free it.
  const DispMethod* FindMethod(DISPID id) const;

  // Borrowed addresses set by InitializeIIDs. Null until then, which QueryInterface and the event
  // lookups test for.
  const IID* dispatchIid_ = nullptr;
  const IID* eventIid_ = nullptr;
  // Holds a counted reference until SetClientSite replaces it; a null site drops it.
  ComPtr<IOleClientSite> clientSite_;
  ComPtr<IOleInPlaceSite> inPlaceSite_;
  // Created on the first Advise or EnumAdvise, so a null holder means no sink was ever registered
  // through it.
  ComPtr<IOleAdviseHolder> adviseHolder_;
  ComPtr<IAdviseSink> viewSink_;
  DWORD viewAspects_ = 0;
  DWORD viewFlags_ = 0;
  // Tested against null before use, as a control can be shown, asked for properties or closed
  // without a window.
  HWND window_ = nullptr;
  bool uiActive_ = false;
  // The constructor replaces the zeros with the default size, and SetExtent takes whatever the
  // container sends.
  SIZEL extent_ = {0, 0};  // HIMETRIC
  LONG loadedVersion_ = 0;
  // Set by SetExtent when the size really changes.
  bool dirty_ = false;
  bool initialized_ = false;
  // Owned here, although its AddRef and Release count on the control; it is freed with the control
  // and not by its own Release.
  std::unique_ptr<CConnectionPoint> eventPoint_;
};

}  // namespace korvanta

#endif
