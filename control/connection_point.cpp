/*
 * Keeps the list of sinks listening to one outgoing interface. Advise adds a sink under a new
 * cookie, Unadvise finds it by that cookie, and EnumConnections hands out a snapshot of the list.
 * Reference counts go to the container, so a client holding this object keeps the container alive.
 */
#include "control/connection_point.h"

#include <new>
#include <utility>

#include "control/com_enum.h"

namespace korvanta {

STDMETHODIMP CConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP CConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = *iid_;
  return S_OK;
}

STDMETHODIMP CConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return E_POINTER;
  *container = container_;
  container_->AddRef();
  return S_OK;
}

STDMETHODIMP CConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  *cookie = 0;
  ComPtr<IUnknown> iface;
  // A sink that does not know the event interface itself may still take the events through plain
  // IDispatch.
  if (FAILED(sink->QueryInterface(*iid_, iface.ReceiveVoid())) &&
      FAILED(sink->QueryInterface(IID_IDispatch, iface.ReceiveVoid())))
    return CONNECT_E_CANNOTCONNECT;
  try {
    // The counter moves only after push_back succeeds, so a failed allocation uses up no cookie;
    // the first sink gets 1.
    sinks_.push_back(Sink{std::move(iface), lastCookie_ + 1});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *cookie = ++lastCookie_;
  return S_OK;
}

STDMETHODIMP CConnectionPoint::Unadvise(DWORD cookie) {
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->cookie == cookie) {
      ComPtr<IUnknown> gone = std::move(it->unknown);  // released once the list is consistent again
      sinks_.erase(it);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

STDMETHODIMP CConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (out == nullptr) return E_POINTER;
  try {
    std::vector<CONNECTDATA> items;
    // These pointers are borrowed; sinks_ holds the references while the enumerator is built.
    for (const Sink& s : sinks_) items.push_back(CONNECTDATA{s.unknown.Get(), s.cookie});
    return MakeEnum<IEnumConnections, CONNECTDATA, ConnectionItem>(IID_IEnumConnections, std::move(items), out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace korvanta
