// Module object, class factories, server entry points and registry helpers.
#include "control/control_module.h"

#include <new>
#include <vector>

#include "control/com_ptr.h"

namespace korvanta {

BOOL CControlModule::InitInstance(HINSTANCE instance) {
  instance_ = instance;
  return TRUE;
}

int CControlModule::ExitInstance() {
  UnregisterClassW(kControlWindowClass, instance_);
  return 0;
}

std::wstring CControlModule::ModulePath() const {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(instance_, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::wstring();
    if (n < buf.size()) return std::wstring(buf.data(), n);
    if (buf.size() >= 32768) return std::wstring();
    buf.resize(buf.size() * 2);
  }
}

std::wstring CControlModule::ModulePathShort() const {
  std::wstring path = ModulePath();
  if (path.empty()) return path;
  DWORD n = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (n == 0) return path;
  std::vector<wchar_t> buf(n);
  DWORD m = GetShortPathNameW(path.c_str(), buf.data(), n);
  if (m == 0 || m >= n) return path;
  return std::wstring(buf.data(), m);
}

std::wstring CControlModule::ModuleName() const {
  std::wstring path = ModulePath();
  size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name;
}

std::wstring CControlModule::ResourceString(UINT id) const {
  const wchar_t* text = nullptr;
  // With a zero length the call returns a read-only pointer into the resource itself.
  int n = ::LoadStringW(instance_, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || text == nullptr) return std::wstring();
  return std::wstring(text, static_cast<size_t>(n));
}

// --- class factory ---

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() {
  TheModule().LockModule();
  return 2;
}

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  TheModule().UnlockModule();
  return 1;
}

STDMETHODIMP CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ComPtr<IUnknown> object;
  object.Attach(entry_.create());
  if (!object) return E_OUTOFMEMORY;
  return object->QueryInterface(riid, ppv);
}

STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
  if (lock)
    TheModule().LockModule();
  else
    TheModule().UnlockModule();
  return S_OK;
}

// --- server entry points ---

HRESULT ModuleGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  size_t count = 0;
  CClassFactory* const* factories = TheFactories(&count);
  for (size_t i = 0; i < count; ++i) {
    if (IsEqualCLSID(clsid, factories[i]->Clsid())) return factories[i]->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ModuleCanUnloadNow() { return TheModule().CanUnload() ? S_OK : S_FALSE; }

bool ModuleRegisterTypeLib(REFGUID libid) {
  std::wstring path = TheModule().ModulePath();
  if (path.empty()) return false;
  ComPtr<ITypeLib> typeLib;
  if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, typeLib.Receive())) || !typeLib) return false;
  bool ok = false;
  TLIBATTR* attr = nullptr;
  if (SUCCEEDED(typeLib->GetLibAttr(&attr)) && attr != nullptr) {
    ok = IsEqualGUID(attr->guid, libid) != FALSE;
    typeLib->ReleaseTLibAttr(attr);
  }
  if (ok) {
    std::vector<wchar_t> pathBuf(path.begin(), path.end());
    pathBuf.push_back(L'\0');
    ok = SUCCEEDED(RegisterTypeLib(typeLib.Get(), pathBuf.data(), nullptr));
  }
  return ok;
}

bool ModuleUnregisterTypeLib(REFGUID libid, WORD major, WORD minor) {
  wchar_t version[32];
  wsprintfW(version, L"%d.%d", major, minor);
  std::wstring key = L"TypeLib\\" + reg::GuidString(libid) + L"\\" + version;
  if (!reg::KeyExists(HKEY_CLASSES_ROOT, key)) return true;
  if (SUCCEEDED(UnRegisterTypeLib(libid, major, minor, 0, SYS_WIN32))) return true;
  return !reg::KeyExists(HKEY_CLASSES_ROOT, key);
}

bool ModuleUpdateFactories(bool bRegister) {
  size_t count = 0;
  CClassFactory* const* factories = TheFactories(&count);
  bool ok = true;
  for (size_t i = 0; i < count; ++i) ok = factories[i]->UpdateRegistry(bRegister) && ok;
  return ok;
}

// --- class registration ---

bool RegisterClassEntries(const ClassRegistration& r) {
  try {
    std::wstring clsid = reg::GuidString(*r.clsid);
    if (clsid.empty()) return false;
    std::wstring key = L"CLSID\\" + clsid;
    std::wstring typeName = TheModule().ResourceString(r.typeNameId);
    if (typeName.empty()) typeName = clsid;
    std::wstring path = TheModule().ModulePathShort();
    if (path.empty()) return false;
    HKEY root = HKEY_CLASSES_ROOT;
    bool ok = reg::SetString(root, key, nullptr, typeName);
    if (r.progId != nullptr) {
      ok = ok && reg::SetString(root, key + L"\\ProgID", nullptr, r.progId);
      ok = ok && reg::SetString(root, r.progId, nullptr, typeName);
      ok = ok && reg::SetString(root, std::wstring(r.progId) + L"\\CLSID", nullptr, clsid);
    }
    ok = ok && reg::SetString(root, key + L"\\InprocServer32", nullptr, path);
    if (r.threadingModel != nullptr)
      ok = ok && reg::SetString(root, key + L"\\InprocServer32", L"ThreadingModel", r.threadingModel);
    if (r.control) {
      wchar_t buf[64];
      wsprintfW(buf, L", %u", r.toolboxBitmapId);
      ok = ok && reg::SetString(root, key + L"\\ToolboxBitmap32", nullptr, path + buf);
      ok = ok && reg::SetString(root, key + L"\\MiscStatus", nullptr, L"0");
      wsprintfW(buf, L"%lu", static_cast<unsigned long>(r.miscStatus));
      ok = ok && reg::SetString(root, key + L"\\MiscStatus\\1", nullptr, buf);
      ok = ok && reg::SetString(root, key + L"\\Control", nullptr, L"");
      ok = ok && reg::SetString(root, key + L"\\TypeLib", nullptr, reg::GuidString(*r.libId));
      wsprintfW(buf, L"%d.%d", r.libMajor, r.libMinor);
      ok = ok && reg::SetString(root, key + L"\\Version", nullptr, buf);
    }
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool UnregisterClassEntries(REFCLSID clsidValue, const wchar_t* progId) {
  try {
    std::wstring clsid = reg::GuidString(clsidValue);
    if (clsid.empty()) return false;
    std::wstring key = L"CLSID\\" + clsid;
    HKEY root = HKEY_CLASSES_ROOT;
    if (reg::KeyExists(root, key + L"\\InprocServer")) {
      bool ok = reg::DeleteTree(root, key + L"\\InprocServer32");
      return reg::DeleteTree(root, key + L"\\ToolboxBitmap32") && ok;
    }
    bool ok = reg::DeleteTree(root, key);
    if (progId != nullptr) ok = reg::DeleteTree(root, progId) && ok;
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// --- registry helpers ---

namespace reg {

std::wstring GuidString(REFGUID guid) {
  wchar_t buf[64];
  int n = StringFromGUID2(guid, buf, 64);
  return n > 0 ? std::wstring(buf) : std::wstring();
}

bool SetString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &h,
                      nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

bool DeleteTree(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  LONG rc = RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | KEY_WRITE, &h);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  bool ok = true;
  wchar_t name[256];
  for (;;) {
    DWORD len = 256;
    // Always take the first subkey: the enumeration shifts as keys are deleted.
    rc = RegEnumKeyExW(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    if (!DeleteTree(h, name)) {
      ok = false;
      break;
    }
  }
  RegCloseKey(h);
  if (!ok) return false;
  rc = RegDeleteKeyW(root, key.c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace reg

}  // namespace korvanta
