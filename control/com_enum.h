// CEnum: the standard COM enumerator (Next, Skip, Reset, Clone) over a copied list of items.
#ifndef KORVANTA_CONTROL_COM_ENUM_H
#define KORVANTA_CONTROL_COM_ENUM_H

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>

#include <new>
#include <utility>
#include <vector>

#include "control/com_strings.h"
#include "control/control_module.h"

namespace korvanta {

// How an enumerator keeps its items and hands out copies: a policy per kind of item.
template <class Item>
struct InterfaceItem {  // items that are interface pointers
  static void Hold(Item& item) { item->AddRef(); }
  static void Drop(Item& item) { item->Release(); }
  static HRESULT CopyOut(Item* dst, const Item& src) {
    *dst = src;
    src->AddRef();
    return S_OK;
  }
};

struct ConnectionItem {
  static void Hold(CONNECTDATA& item) { item.pUnk->AddRef(); }
  static void Drop(CONNECTDATA& item) { item.pUnk->Release(); }
  static HRESULT CopyOut(CONNECTDATA* dst, const CONNECTDATA& src) {
    *dst = src;
    src.pUnk->AddRef();
    return S_OK;
  }
};

struct VerbItem {  // stored names are static; handed-out names belong to the caller
  static void Hold(OLEVERB&) {}
  static void Drop(OLEVERB&) {}
  static HRESULT CopyOut(OLEVERB* dst, const OLEVERB& src) {
    *dst = src;
    if (src.lpszVerbName != nullptr) {
      dst->lpszVerbName = CoTaskStrDup(src.lpszVerbName);
      if (dst->lpszVerbName == nullptr) return E_OUTOFMEMORY;
    }
    return S_OK;
  }
};

// The enumerator holds its items (Policy::Hold) for its whole life and drops them when it goes.
template <class IEnum, class Item, class Policy>
class CEnum final : public CModuleObject, public IEnum {
 public:
  CEnum(const IID& iid, std::vector<Item> items, size_t pos) : iid_(iid), items_(std::move(items)), pos_(pos) {
    for (Item& item : items_) Policy::Hold(item);
  }
  ~CEnum() override {
    for (Item& item : items_) Policy::Drop(item);
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *ppv = static_cast<IEnum*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

  STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override {
    if (out == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos_ < items_.size()) {
      HRESULT hr = Policy::CopyOut(&out[n], items_[pos_]);
      if (FAILED(hr)) {
        if (fetched != nullptr) *fetched = n;
        return hr;
      }
      ++n;
      ++pos_;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    size_t left = items_.size() - pos_;
    if (count > left) {
      pos_ = items_.size();
      return S_FALSE;
    }
    pos_ += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    pos_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnum** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
      auto* copy = new (std::nothrow) CEnum(iid_, items_, pos_);
      if (copy == nullptr) return E_OUTOFMEMORY;
      *out = copy;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  const IID& iid_;
  std::vector<Item> items_;
  size_t pos_;
};

// A new enumerator over items, with one reference for the caller.
template <class IEnum, class Item, class Policy>
HRESULT MakeEnum(const IID& iid, std::vector<Item> items, IEnum** out) {
  *out = nullptr;
  auto* e = new (std::nothrow) CEnum<IEnum, Item, Policy>(iid, std::move(items), 0);
  if (e == nullptr) return E_OUTOFMEMORY;
  *out = e;
  return S_OK;
}

}  // namespace korvanta

#endif
