// Module object and class factories of an in-process control server (plain COM).
#ifndef KORVANTA_CONTROL_MODULE_H
#define KORVANTA_CONTROL_MODULE_H

#include <windows.h>
#include <ole2.h>

#include <atomic>
#include <string>

namespace korvanta {

// Window class of the controls' in-place windows; registered on first use, removed at module exit.
constexpr const wchar_t* kControlWindowClass = L"KorvantaControlWindow";

// The module object: instance handle, the counts behind DllCanUnloadNow, module paths.
class CControlModule {
 public:
  CControlModule() = default;
  virtual ~CControlModule() = default;
  CControlModule(const CControlModule&) = delete;
  CControlModule& operator=(const CControlModule&) = delete;

  virtual BOOL InitInstance(HINSTANCE instance);
  virtual int ExitInstance();

  HINSTANCE Instance() const { return instance_; }
  void LockModule() { ++locks_; }
  void UnlockModule() { --locks_; }
  bool CanUnload() const { return locks_.load() == 0; }

  // Full path of this module's file (wide), empty on failure.
  std::wstring ModulePath() const;
  // Short (8.3) form of the module path, or the long path when the system gives none.
  std::wstring ModulePathShort() const;
  // The module's file name without directory and extension ("Korvanta").
  std::wstring ModuleName() const;
  // String resource as UTF-16; empty when missing.
  std::wstring ResourceString(UINT id) const;

 private:
  HINSTANCE instance_ = nullptr;
  std::atomic<long> locks_{0};  // live objects, factory references and LockServer calls
};

// The one module object of this library (defined by the library's application source).
CControlModule& TheModule();

// Creates a new object of a class; returns it with one reference, or null when out of memory.
using CreateObjectFn = IUnknown* (*)();
// Writes (bRegister true) or removes the registry entries of a class.
using UpdateRegistryFn = bool (*)(bool bRegister);

struct FactoryEntry {
  const CLSID* clsid;
  CreateObjectFn create;
  UpdateRegistryFn updateRegistry;
};

// Class factory object; lives as long as the module, its references lock the module.
class CClassFactory final : public IClassFactory {
 public:
  explicit CClassFactory(const FactoryEntry& entry) : entry_(entry) {}

  const CLSID& Clsid() const { return *entry_.clsid; }
  bool UpdateRegistry(bool bRegister) const { return entry_.updateRegistry(bRegister); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  STDMETHODIMP LockServer(BOOL lock) override;

 private:
  FactoryEntry entry_;
};

// The factories of this library (defined by the library's application source).
CClassFactory* const* TheFactories(size_t* count);

// Generic server entry points, called by the library's exports.
HRESULT ModuleGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT ModuleCanUnloadNow();
// Registers the type library held as resource TYPELIB 1 after checking its library GUID.
bool ModuleRegisterTypeLib(REFGUID libid);
// Removes the type library's registration; a library that is not registered counts as removed.
bool ModuleUnregisterTypeLib(REFGUID libid, WORD major, WORD minor);
// Asks every factory to write (true) or remove (false) its registry entries.
bool ModuleUpdateFactories(bool bRegister);

// Base for reference-counted objects whose life keeps the module loaded.
class CModuleObject {
 public:
  CModuleObject() { TheModule().LockModule(); }
  virtual ~CModuleObject() { TheModule().UnlockModule(); }
  CModuleObject(const CModuleObject&) = delete;
  CModuleObject& operator=(const CModuleObject&) = delete;

 protected:
  ULONG AddRefImpl() { return static_cast<ULONG>(++refs_); }
  ULONG ReleaseImpl() {
    long n = --refs_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

 private:
  std::atomic<long> refs_{1};
};

// Registry entries of one class under HKEY_CLASSES_ROOT.
struct ClassRegistration {
  const CLSID* clsid = nullptr;
  const wchar_t* progId = nullptr;         // null: no ProgID key
  UINT typeNameId = 0;                     // string resource; the CLSID string when missing
  const wchar_t* threadingModel = nullptr;  // null: no ThreadingModel value
  bool control = false;                    // adds ToolboxBitmap32, MiscStatus, Control, TypeLib, Version
  UINT toolboxBitmapId = 0;
  DWORD miscStatus = 0;
  const GUID* libId = nullptr;
  WORD libMajor = 0;
  WORD libMinor = 0;
};
bool RegisterClassEntries(const ClassRegistration& r);
// Removes a class's entries; with a 16-bit server (InprocServer) beside ours only our server keys go.
bool UnregisterClassEntries(REFCLSID clsid, const wchar_t* progId);

// Registry helpers (HKEY_CLASSES_ROOT unless a root is given).
namespace reg {
std::wstring GuidString(REFGUID guid);  // "{XXXXXXXX-...}"
bool SetString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value);
bool DeleteTree(HKEY root, const std::wstring& key);  // a missing key counts as deleted
bool KeyExists(HKEY root, const std::wstring& key);
}  // namespace reg

}  // namespace korvanta

#endif
