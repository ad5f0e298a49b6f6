// Registration checks of Korvanta.OCX, seen from a 32-bit process.
//   kv_regcheck registered OCX      every registry entry, exactly
//   kv_regcheck unregistered        the entries are gone
//   kv_regcheck snapshot FILE       dump of all entries (to compare registrations)
//   kv_regcheck exports OCX         the four exports called directly
//   kv_regcheck badtypelib OCX DIR  a copy whose type library has another GUID is refused
//   kv_regcheck resources OCX       strings, bitmap, icon, dialogs, version, language
#include <windows.h>
#include <olectl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "control/korvanta_ids.h"
#include "tests/windows/wintest.h"

namespace {

// The ids in the braced form used for registry keys. The wide literals beside each macro make the
// joined literal wide.
const std::wstring kClsid = L"{" KORVANTA_CLSID_STR L"}";
const std::wstring kPageClsid = L"{" KORVANTA_PROPPAGE_CLSID_STR L"}";
const std::wstring kLibId = L"{" KORVANTA_LIBID_STR L"}";
const std::wstring kDiid = L"{" KORVANTA_DIID_STR L"}";
const std::wstring kEventsDiid = L"{" KORVANTA_EVENTS_DIID_STR L"}";
const std::wstring kProgId = L"" KORVANTA_PROGID;
const std::wstring kPageProgId = L"" KORVANTA_PAGE_PROGID;
// The system's own proxy for dispatch interfaces, expected under both interface keys.
const std::wstring kDispatchProxy = L"{00020420-0000-0000-C000-000000000046}";

// A key that cannot be opened for reading counts as absent.
bool KeyExists(const std::wstring& key) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// Reads a REG_SZ value; false when the key or value is missing or of another type.
bool ReadString(const std::wstring& key, const wchar_t* name, std::wstring* out) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0, bytes = 0;
  // The first query fetches type and size without data, so another type is refused before anything
  // is read.
  bool ok = RegQueryValueExW(h, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ;
  if (ok) {
    // One element more than the data, zero-filled, because a registry string may be stored without
    // its terminator: 10 bytes give 5 + 1 elements.
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    ok = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) == ERROR_SUCCESS;
    if (ok) *out = buf.data();
  }
  RegCloseKey(h);
  return ok;
}

// Lists value names or subkey names, depending on the flag. The default value appears as an empty
// name, and a missing key gives an empty list.
std::vector<std::wstring> Children(const std::wstring& key, bool values) {
  std::vector<std::wstring> names;
  HKEY h;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return names;
  wchar_t name[512];
  for (DWORD i = 0;; ++i) {
    // Reset on each pass, since the call replaces it with the length of the name just read.
    DWORD len = 512;
    LONG rc = values ? RegEnumValueW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr)
                     : RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  RegCloseKey(h);
  // The registry promises no order; sorting makes the joined lists comparable with fixed strings
  // and two snapshots comparable with each other.
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    return lstrcmpiW(a.c_str(), b.c_str()) < 0;
  });
  return names;
}

// An empty first name leaves just its comma: the default value plus ThreadingModel gives
// ",ThreadingModel", and the default value alone gives "".
std::string Join(const std::vector<std::wstring>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ",") + Narrow(names[i]);
  return out;
}

// A null name means the default value. A missing value fails even if the expected text is empty,
// because found is tested as well.
void ExpectString(TestLog& log, const std::wstring& key, const wchar_t* name, const std::wstring& expected) {
  std::wstring value;
  bool found = ReadString(key, name, &value);
  log.Check(found && value == expected, "HKCR\\%s [%s] = \"%s\" (found %s \"%s\")", Narrow(key).c_str(),
            name ? Narrow(name).c_str() : "default", Narrow(expected).c_str(), found ? "yes" : "no",
            Narrow(value).c_str());
}

// Compares the whole list, so an additional entry fails as a missing one does. The expected names
// have to be given in the order that Children sorts them into.
void ExpectChildren(TestLog& log, const std::wstring& key, bool values, const std::string& expected) {
  std::string got = Join(Children(key, values));
  log.Check(got == expected, "HKCR\\%s has exactly the %s {%s} (found {%s})", Narrow(key).c_str(),
            values ? "values" : "subkeys", expected.c_str(), got.c_str());
}

std::wstring ShortPath(const std::wstring& path) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetShortPathNameW(path.c_str(), buf, MAX_PATH * 2);
  // On failure n is 0, and for a small buffer it is the size needed; in both cases the path is
  // returned as it came.
  return n > 0 && n < MAX_PATH * 2 ? std::wstring(buf, n) : path;
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 2, buf, nullptr);
  // The same length test as in ShortPath; a relative path becomes absolute, based on the current
  // directory.
  return n > 0 && n < MAX_PATH * 2 ? std::wstring(buf, n) : path;
}

void CheckRegistered(TestLog& log, const std::wstring& ocx) {
  const std::wstring full = FullPath(ocx);
  // Two spellings are expected in the registry: the short path for the servers and the toolbox
  // bitmap, the full one for the type library.
  const std::wstring shortPath = ShortPath(full);
  const std::wstring cls = L"CLSID\\" + kClsid;
  ExpectString(log, cls, nullptr, L"Korvanta Control");
  ExpectChildren(log, cls, false, "Control,InprocServer32,MiscStatus,ProgID,ToolboxBitmap32,TypeLib,Version");
  ExpectChildren(log, cls, true, "");
  ExpectString(log, cls + L"\\ProgID", nullptr, kProgId);
  ExpectString(log, cls + L"\\InprocServer32", nullptr, shortPath);
  ExpectString(log, cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
  // The leading comma stands for the default value, which holds the path.
  ExpectChildren(log, cls + L"\\InprocServer32", true, ",ThreadingModel");
  // The part after the comma is the id of the bitmap resource in the module, which CheckResources
  // examines.
  ExpectString(log, cls + L"\\ToolboxBitmap32", nullptr, shortPath + L", 1");
  ExpectString(log, cls + L"\\MiscStatus", nullptr, L"0");
  ExpectChildren(log, cls + L"\\MiscStatus", false, "1");
  ExpectString(log, cls + L"\\MiscStatus\\1", nullptr, L"131473");
  ExpectString(log, cls + L"\\Control", nullptr, L"");
  ExpectString(log, cls + L"\\TypeLib", nullptr, kLibId);
  ExpectString(log, cls + L"\\Version", nullptr, L"1.0");

  ExpectString(log, kProgId, nullptr, L"Korvanta Control");
  ExpectChildren(log, kProgId, false, "CLSID");
  ExpectString(log, kProgId + L"\\CLSID", nullptr, kClsid);

  const std::wstring page = L"CLSID\\" + kPageClsid;
  ExpectString(log, page, nullptr, L"Korvanta Property Page");
  ExpectChildren(log, page, false, "InprocServer32");
  ExpectString(log, page + L"\\InprocServer32", nullptr, shortPath);
  ExpectChildren(log, page + L"\\InprocServer32", true, "");
  // The page is found by its CLSID alone, so a ProgID key for it would be a surplus entry.
  log.Check(!KeyExists(kPageProgId), "no ProgID key for the property page");

  const std::wstring lib = L"TypeLib\\" + kLibId + L"\\1.0";
  ExpectString(log, lib, nullptr, L"Korvanta ActiveX Control module");
  ExpectString(log, lib + L"\\0\\win32", nullptr, full);
  // FLAGS is the library's flag word in decimal: control (2), neither restricted (1) nor hidden (4).
  std::wstring flags;
  bool haveFlags = ReadString(lib + L"\\FLAGS", nullptr, &flags);
  unsigned long flagBits = haveFlags ? std::wcstoul(flags.c_str(), nullptr, 10) : 0;
  // A value of 2 passes: 2 & 2 is set and 2 & 5 is 0. A value of 6 fails, since 6 & 5 leaves 4.
  log.Check(haveFlags && (flagBits & 2) != 0 && (flagBits & 5) == 0, "TypeLib FLAGS mark a control library (%s)",
            Narrow(flags).c_str());
  ExpectChildren(log, L"TypeLib\\" + kLibId, false, "1.0");
  const std::pair<std::wstring, const wchar_t*> interfaces[] = {{kDiid, L"_DKorvanta"},
                                                                {kEventsDiid, L"_DKorvantaEvents"}};
  for (const auto& itf : interfaces) {
    const std::wstring key = L"Interface\\" + itf.first;
    ExpectString(log, key, nullptr, itf.second);
    ExpectString(log, key + L"\\TypeLib", nullptr, kLibId);
    ExpectString(log, key + L"\\ProxyStubClsid32", nullptr, kDispatchProxy);
  }

  // The registered library is the one in the module, with the right GUID (checks the IDL compiler too).
  ITypeLib* typeLib = nullptr;
  // Goes by GUID and version through the registry, not by the path given, so it proves that the
  // entries lead to a loadable library.
  HRESULT hr = LoadRegTypeLib(korvanta::kLibId, 1, 0, 0, &typeLib);
  bool guidOk = false;
  if (SUCCEEDED(hr)) {
    TLIBATTR* attr = nullptr;
    if (SUCCEEDED(typeLib->GetLibAttr(&attr))) {
      guidOk = IsEqualGUID(attr->guid, korvanta::kLibId) && attr->wMajorVerNum == 1 && attr->wMinorVerNum == 0 &&
               attr->lcid == 0 && attr->syskind == SYS_WIN32 && (attr->wLibFlags & LIBFLAG_FCONTROL) != 0;
      // The attributes belong to the library and must be handed back to it before it is released.
      typeLib->ReleaseTLibAttr(attr);
    }
    typeLib->Release();
  }
  log.Check(SUCCEEDED(hr) && guidOk, "registered type library loads: GUID, 1.0, locale 0, win32, control flag");
}

// The property page's ProgID is not in this list, as registration is expected never to create it.
void CheckUnregistered(TestLog& log) {
  const std::wstring keys[] = {L"CLSID\\" + kClsid, L"CLSID\\" + kPageClsid, kProgId, L"TypeLib\\" + kLibId,
                               L"Interface\\" + kDiid, L"Interface\\" + kEventsDiid};
  for (const auto& key : keys) log.Check(!KeyExists(key), "HKCR\\%s is absent", Narrow(key).c_str());
}

// Prints a key, its values and then its subkeys recursively. The empty string padded to depth * 2
// makes the indentation: a key at depth 1 starts after 2 blanks and its values after 4.
void Dump(FILE* out, const std::wstring& key, int depth) {
  std::fprintf(out, "%*s[%s]\n", depth * 2, "", Narrow(key).c_str());
  // A missing key is written down and not skipped, so a snapshot taken without registration still
  // has a line for each root.
  if (!KeyExists(key)) {
    std::fprintf(out, "%*s<missing>\n", depth * 2 + 2, "");
    return;
  }
  for (const auto& name : Children(key, true)) {
    std::wstring value;
    // The empty name stands for the default value: it is read through a null name and printed as
    // @.
    bool ok = ReadString(key, name.empty() ? nullptr : name.c_str(), &value);
    std::fprintf(out, "%*s%s = %s\n", depth * 2 + 2, "", name.empty() ? "@" : Narrow(name).c_str(),
                 ok ? Narrow(value).c_str() : "<not a string>");
  }
  for (const auto& child : Children(key, false)) Dump(out, key + L"\\" + child, depth + 1);
}

// Writes no check lines; the status is 0, or 2 when the file cannot be opened.
int Snapshot(const std::wstring& file) {
  FILE* out = _wfopen(file.c_str(), L"w");
  if (out == nullptr) return 2;
  const std::wstring keys[] = {L"CLSID\\" + kClsid,    L"CLSID\\" + kPageClsid,   kProgId, kPageProgId,
                               L"TypeLib\\" + kLibId, L"Interface\\" + kDiid, L"Interface\\" + kEventsDiid};
  for (const auto& key : keys) Dump(out, key, 0);
  std::fclose(out);
  return 0;
}

using ServerFn = HRESULT(WINAPI*)();
using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);

// Casting through void (*)() avoids a warning about unlike function types; an export that is
// missing comes back as null.
template <class Fn>
Fn Proc(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Expects an unregistered module at the start and leaves it unregistered. In between it registers,
// follows the life of the objects and tries a partial removal.
void CheckExports(TestLog& log, const std::wstring& ocx) {
  HMODULE module = LoadLibraryW(ocx.c_str());
  if (!log.Check(module != nullptr, "LoadLibrary of the OCX")) return;
  auto reg = Proc<ServerFn>(module, "DllRegisterServer");
  auto unreg = Proc<ServerFn>(module, "DllUnregisterServer");
  auto canUnload = Proc<ServerFn>(module, "DllCanUnloadNow");
  auto getClass = Proc<GetClassObjectFn>(module, "DllGetClassObject");
  // The rest calls these pointers directly, so one missing export ends the test.
  if (!log.Check(reg && unreg && canUnload && getClass, "the four exports are there by their plain names")) return;

  HRESULT hr = unreg();
  log.Check(hr == S_OK, "DllUnregisterServer on an unregistered module: S_OK (0x%08lx)", hr);
  hr = reg();
  log.Check(hr == S_OK, "DllRegisterServer: S_OK (0x%08lx)", hr);
  // Registering over existing entries must work too; CheckRegistered then sees the result of the
  // second pass.
  hr = reg();
  log.Check(hr == S_OK, "DllRegisterServer again: S_OK (0x%08lx)", hr);
  CheckRegistered(log, ocx);

  log.Check(canUnload() == S_OK, "DllCanUnloadNow with nothing alive: S_OK");
  IClassFactory* factory = nullptr;
  hr = getClass(korvanta::kClsidKorvanta, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  log.Check(hr == S_OK && factory != nullptr, "DllGetClassObject hands out the control's factory");
  if (factory != nullptr) {
    // Holding a factory alone must keep the module loaded, or its code could vanish under the
    // caller.
    log.Check(canUnload() == S_FALSE, "DllCanUnloadNow while a factory is held: S_FALSE");
    IUnknown* object = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
    log.Check(hr == S_OK && object != nullptr, "factory creates the control");
    // The factory serves as outer just for being a valid non-null pointer; the request has to be
    // refused and the result left null.
    IUnknown* outer = reinterpret_cast<IUnknown*>(factory);  // any non-null outer
    IUnknown* aggregated = nullptr;
    hr = factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&aggregated));
    log.Check(hr == CLASS_E_NOAGGREGATION && aggregated == nullptr, "aggregation is refused");
    // Released before the next question, so the S_FALSE that follows is due to the control alone.
    factory->Release();
    log.Check(canUnload() == S_FALSE, "DllCanUnloadNow while a control lives: S_FALSE");
    if (object != nullptr) object->Release();
    log.Check(canUnload() == S_OK, "DllCanUnloadNow after the last release: S_OK");
  }
  IClassFactory* pageFactory = nullptr;
  hr = getClass(korvanta::kClsidKorvantaPropPage, IID_IClassFactory, reinterpret_cast<void**>(&pageFactory));
  log.Check(hr == S_OK && pageFactory != nullptr, "DllGetClassObject hands out the property page's factory");
  if (pageFactory != nullptr) pageFactory->Release();
  // Starts as a non-null value, so the check can tell that the call itself cleared it.
  void* none = reinterpret_cast<void*>(1);
  hr = getClass(IID_IUnknown, IID_IClassFactory, &none);
  log.Check(hr == CLASS_E_CLASSNOTAVAILABLE && none == nullptr, "an unknown CLSID: CLASS_E_CLASSNOTAVAILABLE");

  // Beside a 16-bit server (an InprocServer key) only our server keys are removed.
  const std::wstring cls = L"CLSID\\" + kClsid;
  // Stands in for the 16-bit server; closed at once, since the key's existence is what counts.
  HKEY key = nullptr;
  bool made = RegCreateKeyExW(HKEY_CLASSES_ROOT, (cls + L"\\InprocServer").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr) == ERROR_SUCCESS;
  if (key) RegCloseKey(key);
  hr = unreg();
  // ProgID and MiscStatus must survive, because the other server would still need them.
  log.Check(made && hr == S_OK && !KeyExists(cls + L"\\InprocServer32") && !KeyExists(cls + L"\\ToolboxBitmap32") &&
                KeyExists(cls + L"\\InprocServer") && KeyExists(cls + L"\\MiscStatus") && KeyExists(kProgId),
            "with an InprocServer key: only InprocServer32 and ToolboxBitmap32 are removed");
  // The test's own key has to go before the next round, or the following removal would again be
  // partial and CheckUnregistered would fail.
  RegDeleteKeyW(HKEY_CLASSES_ROOT, (cls + L"\\InprocServer").c_str());
  hr = reg();
  log.Check(hr == S_OK, "DllRegisterServer once more: S_OK (0x%08lx)", hr);

  hr = unreg();
  log.Check(hr == S_OK, "DllUnregisterServer: S_OK (0x%08lx)", hr);
  CheckUnregistered(log);
  hr = unreg();
  log.Check(hr == S_OK, "DllUnregisterServer again: S_OK (0x%08lx)", hr);
  // Comes last, after the objects obtained from the module have been released.
  FreeLibrary(module);
}

BOOL CALLBACK FirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR param) {
  *reinterpret_cast<WORD*>(param) = lang;
  // FALSE stops the enumeration after the first language, which is the one reported.
  return FALSE;
}

// Finds the language of a resource; 0xFFFF when missing.
WORD ResourceLanguage(HMODULE module, LPCWSTR type, LPCWSTR name) {
  // Keeps this value when the callback is never called, that is, when the resource is missing.
  WORD lang = 0xFFFF;
  EnumResourceLanguagesW(module, type, name, &FirstLanguage, reinterpret_cast<LONG_PTR>(&lang));
  return lang;
}

// Copies the OCX, gives the copy's type library another GUID, and expects SELFREG_E_TYPELIB.
void CheckBadTypeLib(TestLog& log, const std::wstring& ocx, const std::wstring& dir) {
  const std::wstring copy = dir + L"\\badlib.ocx";
  std::vector<unsigned char> tlb;
  {
    // Opened as data, so the resource can be read without running any of the module's code.
    HMODULE data = LoadLibraryExW(ocx.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC res = data ? FindResourceW(data, MAKEINTRESOURCEW(1), L"TYPELIB") : nullptr;
    HGLOBAL mem = res ? LoadResource(data, res) : nullptr;
    if (mem != nullptr) {
      auto* p = static_cast<const unsigned char*>(LockResource(mem));
      // Copied, because the resource memory belongs to the module and is gone after FreeLibrary.
      tlb.assign(p, p + SizeofResource(data, res));
    }
    if (data) FreeLibrary(data);
  }
  if (!log.Check(!tlb.empty(), "TYPELIB 1 is in the module")) return;
  size_t hits = 0;
  const auto* guid = reinterpret_cast<const unsigned char*>(&korvanta::kLibId);
  // Written as i + 16 <= size, since size - 16 would wrap around for a library shorter than 16
  // bytes.
  for (size_t i = 0; i + 16 <= tlb.size(); ++i) {
    if (std::memcmp(&tlb[i], guid, 16) == 0) {
      // Changes the last byte of each occurrence. XOR with a non-zero value cannot give the old
      // byte back, so the GUID is sure to differ.
      tlb[i + 15] ^= 0x5A;
      ++hits;
    }
  }
  log.Check(hits >= 1, "the library GUID is found in the type library");
  bool made = CopyFileW(ocx.c_str(), copy.c_str(), FALSE) != 0;
  HANDLE update = made ? BeginUpdateResourceW(copy.c_str(), FALSE) : nullptr;
  // The language must be that of the existing resource, otherwise the update adds a second one
  // beside it. The changes reach the file in EndUpdateResourceW, whose FALSE means that they are
  // not discarded.
  made = update != nullptr &&
         UpdateResourceW(update, L"TYPELIB", MAKEINTRESOURCEW(1), MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED),
                         tlb.data(), static_cast<DWORD>(tlb.size())) &&
         EndUpdateResourceW(update, FALSE);
  if (!log.Check(made, "copy with a changed type library written")) return;
  HMODULE module = LoadLibraryW(copy.c_str());
  auto reg = module ? Proc<ServerFn>(module, "DllRegisterServer") : nullptr;
  if (!log.Check(reg != nullptr, "the copy loads")) return;
  HRESULT hr = reg();
  log.Check(hr == SELFREG_E_TYPELIB, "DllRegisterServer with a foreign library GUID: SELFREG_E_TYPELIB (0x%08lx)", hr);
  // Shows that the type library is dealt with before the class keys. The module must be
  // unregistered beforehand, or older keys would fail this.
  log.Check(!KeyExists(L"CLSID\\" + kClsid) && !KeyExists(kProgId), "the class step was skipped");
  // Unloaded first, as Windows does not delete a module that is loaded.
  FreeLibrary(module);
  DeleteFileW(copy.c_str());
}

// Tells a missing entry from an empty one through found, which matters for the entries expected to
// be "". The block name 040904B0 joins language 0409 and code page 04B0, the pair that
// CheckResources expects as translation.
std::wstring VersionString(const std::vector<unsigned char>& info, const wchar_t* name, bool* found) {
  std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT len = 0;
  *found = VerQueryValueW(info.data(), path.c_str(), &value, &len) != 0;
  if (!*found || value == nullptr || len == 0) return std::wstring();
  return std::wstring(static_cast<const wchar_t*>(value));
}

void CheckResources(TestLog& log, const std::wstring& ocx) {
  HMODULE module = LoadLibraryExW(ocx.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!log.Check(module != nullptr, "OCX opens as a data file")) return;
  // Primary language 4 and sublanguage 2 give 2 * 1024 + 4 = 2052.
  const WORD zhCN = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
  // Numeric types are the standard resource types: 2 bitmap, 5 dialog, 6 string, 14 icon group.
  // Strings are stored in blocks of 16, numbered id / 16 + 1: ids 1 and 2 are in block 1, id 200
  // in 12 + 1 = 13.
  struct {
    LPCWSTR type;
    int id;
    const char* what;
  } const resources[] = {
      {L"TYPELIB", 1, "TYPELIB 1"},   {MAKEINTRESOURCEW(2), 1, "bitmap 1"},   {MAKEINTRESOURCEW(14), 1, "icon 1"},
      {MAKEINTRESOURCEW(5), 1, "dialog 1"}, {MAKEINTRESOURCEW(5), 200, "dialog 200"},
      {MAKEINTRESOURCEW(6), 1, "string block of 1 and 2"}, {MAKEINTRESOURCEW(6), 13, "string block of 200"},
  };
  for (const auto& r : resources) {
    WORD lang = ResourceLanguage(module, r.type, MAKEINTRESOURCEW(r.id));
    log.Check(lang == zhCN, "%s is present in language 2052 (found 0x%04x)", r.what, lang);
  }

  const struct {
    UINT id;
    const wchar_t* text;
  } strings[] = {{1, L"Korvanta Control"}, {2, L"Korvanta Property Page"}, {200, L"General"}};
  for (const auto& s : strings) {
    // Zeroed for each string, so a missing one compares as empty and fails.
    wchar_t buf[128] = {0};
    LoadStringW(module, s.id, buf, 128);
    log.Check(std::wstring(buf) == s.text, "string %u is \"%s\"", s.id, Narrow(s.text).c_str());
  }

  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(2));
  // A bitmap resource begins directly with this header, without the file header of a .bmp; 4 bits
  // per pixel make 16 colours.
  const auto* bih = res ? static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(module, res))) : nullptr;
  log.Check(bih != nullptr && bih->biWidth == 16 && bih->biHeight == 15 && bih->biBitCount == 4,
            "toolbox bitmap: 16 x 15, 16 colours");

  res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));
  const auto* group = res ? static_cast<const unsigned char*>(LockResource(LoadResource(module, res))) : nullptr;
  bool iconOk = false;
  if (group != nullptr) {
    // The group has a 6-byte header with the count at offset 4, followed by entries of 14 bytes,
    // so the second entry begins at 20.
    WORD count = *reinterpret_cast<const WORD*>(group + 4);
    bool has32 = false, has16 = false, all16Colours = true;
    for (WORD i = 0; i < count; ++i) {
      const unsigned char* e = group + 6 + 14 * i;  // GRPICONDIRENTRY
      if (e[0] == 32 && e[1] == 32) has32 = true;
      if (e[0] == 16 && e[1] == 16) has16 = true;
      // Both the colour count at offset 2 and the bit depth at offset 6 must agree on 16 colours.
      if (e[2] != 16 || *reinterpret_cast<const WORD*>(e + 6) != 4) all16Colours = false;
    }
    // A count of 2 with both sizes seen means exactly one image of each size.
    iconOk = count == 2 && has32 && has16 && all16Colours;
  }
  log.Check(iconOk, "icon 1: 32 x 32 and 16 x 16, 16 colours");
  // Follows the last use of the bitmap and icon pointers, which point into the module.
  FreeLibrary(module);

  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(ocx.c_str(), &handle);
  std::vector<unsigned char> info(size);
  // A size of 0 means no version resource; it is tested first, so the empty buffer is never passed
  // on.
  if (!log.Check(size > 0 && GetFileVersionInfoW(ocx.c_str(), 0, size, info.data()), "version resource")) return;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len);
  // Each half packs two numbers of 16 bits: 0x00010000 is 1.0 and 0x00000001 is 0.1, together
  // 1.0.0.1.
  log.Check(fixed != nullptr && fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0x00000001 &&
                fixed->dwProductVersionMS == 0x00010000 && fixed->dwProductVersionLS == 0x00000001,
            "file and product version 1.0.0.1");
  const struct {
    const wchar_t* name;
    const wchar_t* value;
  } entries[] = {{L"FileDescription", L"Korvanta ActiveX Control Module"},
                 {L"ProductName", L"Korvanta ActiveX Control Module"},
                 {L"FileVersion", L"1, 0, 0, 1"},
                 {L"ProductVersion", L"1, 0, 0, 1"},
                 {L"InternalName", L"Korvanta"},
                 {L"OriginalFilename", L"Korvanta.OCX"},
                 {L"LegalTrademarks", L""},
                 {L"OLESelfRegister", L""}};
  for (const auto& e : entries) {
    bool found = false;
    std::wstring value = VersionString(info, e.name, &found);
    log.Check(found && value == e.value, "version entry %s = \"%s\"", Narrow(e.name).c_str(),
              Narrow(e.value).c_str());
  }
  DWORD* translation = nullptr;
  VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len);
  // MAKELONG puts the language into the low word, as it is stored: 0x04B00409.
  log.Check(translation != nullptr && len >= 4 && *translation == MAKELONG(0x0409, 0x04B0),
            "translation 0x0409, 0x04B0");
}

}  // namespace

int main() {
  std::vector<std::wstring> args = WideArgs();
  TestLog log;
  // Handled apart because a snapshot makes no checks, so its status does not come from the log.
  if (args.size() >= 2 && args[1] == L"snapshot" && args.size() == 3) return Snapshot(args[2]);
  if (args.size() == 3 && args[1] == L"registered") {
    CheckRegistered(log, args[2]);
  } else if (args.size() == 2 && args[1] == L"unregistered") {
    CheckUnregistered(log);
  } else if (args.size() == 3 && args[1] == L"exports") {
    // The exports test creates the control and its factories, so COM is started around it.
    CoInitialize(nullptr);
    CheckExports(log, FullPath(args[2]));
    CoUninitialize();
  } else if (args.size() == 4 && args[1] == L"badtypelib") {
    CheckBadTypeLib(log, FullPath(args[2]), args[3]);
  } else if (args.size() == 3 && args[1] == L"resources") {
    CheckResources(log, FullPath(args[2]));
  } else {
    std::fprintf(stderr, "usage: kv_regcheck registered OCX | unregistered | snapshot FILE | exports OCX |"
                         " badtypelib OCX DIR | resources OCX\n");
    // Status for a wrong call; no check has run by then.
    return 2;
  }
  return log.Finish();
}
