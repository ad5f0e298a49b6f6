// Control base, in-place activation: the control's window, IOleInPlaceObject, IOleInPlaceActiveObject and
// IOleControl.
#include "control/control_base.h"

#include <utility>

namespace korvanta {

namespace {

void RegisterControlWindowClass(HINSTANCE instance, WNDPROC proc) {
  WNDCLASSEXW wc;
  wc.cbSize = sizeof(wc);
  if (GetClassInfoExW(instance, kControlWindowClass, &wc)) return;
  wc = WNDCLASSEXW();
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = kControlWindowClass;
  RegisterClassExW(&wc);
}

}  // namespace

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

// The in-place site of the given (or the known) client site, told that activation begins.
HRESULT CControlBase::AttachInPlaceSite(IOleClientSite* site) {
  IOleClientSite* useSite = site != nullptr ? site : clientSite_.Get();
  if (useSite == nullptr) return E_UNEXPECTED;
  if (inPlaceSite_) return S_OK;
  ComPtr<IOleInPlaceSite> ips;
  if (FAILED(useSite->QueryInterface(IID_IOleInPlaceSite, ips.ReceiveVoid())) || !ips)
    return OLE_E_NOT_INPLACEACTIVE;
  if (ips->CanInPlaceActivate() != S_OK) return E_FAIL;
  HRESULT hr = ips->OnInPlaceActivate();
  if (FAILED(hr)) return hr;
  inPlaceSite_ = std::move(ips);
  return S_OK;
}

void CControlBase::AbandonInPlaceSite() {
  ComPtr<IOleInPlaceSite> site = std::move(inPlaceSite_);
  if (site) site->OnInPlaceDeactivate();
}

HRESULT CControlBase::CreateControlWindow(HWND parentHint, const RECT& pos) {
  HWND parent = nullptr;
  if (FAILED(inPlaceSite_->GetWindow(&parent)) || parent == nullptr) parent = parentHint;
  HINSTANCE instance = TheModule().Instance();
  RegisterControlWindowClass(instance, &CControlBase::WindowProc);
  window_ = CreateWindowExW(0, kControlWindowClass, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, pos.left,
                            pos.top, pos.right - pos.left, pos.bottom - pos.top, parent, nullptr, instance, this);
  return window_ != nullptr ? S_OK : E_FAIL;
}

void CControlBase::DestroyControlWindow() {
  if (window_ == nullptr) return;
  HWND w = window_;
  window_ = nullptr;
  SetWindowLongPtrW(w, GWLP_USERDATA, 0);
  DestroyWindow(w);
}

void CControlBase::UIActivate(IOleInPlaceFrame* frame, IOleInPlaceUIWindow* doc) {
  inPlaceSite_->OnUIActivate();
  uiActive_ = true;
  auto* active = static_cast<IOleInPlaceActiveObject*>(this);
  if (frame != nullptr) frame->SetActiveObject(active, nullptr);
  if (doc != nullptr) doc->SetActiveObject(active, nullptr);
  SetFocus(window_);
}

HRESULT CControlBase::InPlaceActivate(bool uiActivate, IOleClientSite* site, HWND parentHint,
                                      LPCRECT posRectHint) {
  HRESULT hr = AttachInPlaceSite(site);
  if (FAILED(hr)) return hr;
  ComPtr<IOleInPlaceFrame> frame;
  ComPtr<IOleInPlaceUIWindow> doc;
  RECT pos = {0, 0, 0, 0};
  RECT clip = {0, 0, 0, 0};
  OLEINPLACEFRAMEINFO frameInfo;
  frameInfo.cb = sizeof(frameInfo);
  HRESULT hrContext = inPlaceSite_->GetWindowContext(frame.Receive(), doc.Receive(), &pos, &clip, &frameInfo);
  if (FAILED(hrContext) && posRectHint != nullptr) pos = *posRectHint;
  if (window_ == nullptr && FAILED(CreateControlWindow(parentHint, pos))) {
    AbandonInPlaceSite();
    return E_FAIL;
  }
  ShowWindow(window_, SW_SHOWNA);
  if (uiActivate && !uiActive_) UIActivate(frame.Get(), doc.Get());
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
  DestroyControlWindow();
  AbandonInPlaceSite();
  return S_OK;
}

STDMETHODIMP CControlBase::UIDeactivate() {
  if (!uiActive_ || !inPlaceSite_) {
    uiActive_ = false;
    return S_OK;
  }
  uiActive_ = false;
  ComPtr<IOleInPlaceFrame> frame;
  ComPtr<IOleInPlaceUIWindow> doc;
  RECT pos, clip;
  OLEINPLACEFRAMEINFO frameInfo;
  frameInfo.cb = sizeof(frameInfo);
  if (SUCCEEDED(inPlaceSite_->GetWindowContext(frame.Receive(), doc.Receive(), &pos, &clip, &frameInfo))) {
    if (frame) frame->SetActiveObject(nullptr, nullptr);
    if (doc) doc->SetActiveObject(nullptr, nullptr);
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

}  // namespace korvanta
