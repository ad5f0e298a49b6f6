// The connection point of one outgoing interface; its references are those of its container.
#ifndef KORVANTA_CONTROL_CONNECTION_POINT_H
#define KORVANTA_CONTROL_CONNECTION_POINT_H

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>
#include <olectl.h>

#include <vector>

#include "control/com_ptr.h"

namespace korvanta {

// One entry per advised sink, held in a vector and searched by cookie. AddRef and Release go to
// the container, so this object has no count of its own and must not be deleted through Release.
class CConnectionPoint final : public IConnectionPoint {
 public:
  CConnectionPoint(IConnectionPointContainer* container, const IID* iid) : container_(container), iid_(iid) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return container_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return container_->Release(); }

  STDMETHODIMP GetConnectionInterface(IID* iid) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** out) override;

 private:
  struct Sink {
    ComPtr<IUnknown> unknown;
    DWORD cookie;
  };

  // Not counted: the container owns this object, and a reference back would keep both alive
  // forever.
  IConnectionPointContainer* container_;
  // Only the address is kept, so the IID has to outlive this object.
  const IID* iid_;
  std::vector<Sink> sinks_;
  DWORD lastCookie_ = 0;
};

}  // namespace korvanta

#endif
