// ComPtr: owns one reference to a COM interface and releases it when it goes.
#ifndef KORVANTA_CONTROL_COM_PTR_H
#define KORVANTA_CONTROL_COM_PTR_H

#include <windows.h>
#include <unknwn.h>

#include <cstddef>

namespace korvanta {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT: converts like a plain null pointer
  // Takes a reference of its own to p.
  explicit ComPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) {
    Reset(other.p_);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Holds p (with a reference of its own) in place of the current interface.
  void Reset(T* p = nullptr) {
    if (p != nullptr) p->AddRef();
    T* old = p_;
    p_ = p;
    if (old != nullptr) old->Release();
  }
  // Takes over a reference the caller already owns.
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  // Gives up the reference without releasing it.
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Address for an out parameter that hands over a reference; releases the current one first.
  T** Receive() {
    Reset();
    return &p_;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }
  // Hands a new reference to *out (null when empty).
  void CopyTo(T** out) const {
    *out = p_;
    if (p_ != nullptr) p_->AddRef();
  }
  // Asks for another interface of the same object.
  template <class U>
  HRESULT As(REFIID iid, ComPtr<U>* out) const {
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(iid, out->ReceiveVoid());
  }

 private:
  T* p_ = nullptr;
};

}  // namespace korvanta

#endif
