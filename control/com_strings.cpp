/*
 * Turns a wide string into the form the other side of a COM call expects, measuring first and
 * copying once; a failure comes back as null or as an empty string.
 */
#include "control/com_strings.h"

#include <objbase.h>

#include <cstring>
#include <cwchar>

namespace korvanta {

wchar_t* CoTaskStrDup(const std::wstring& s) {
  size_t bytes = (s.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, s.c_str(), bytes);
  return out;
}

std::string NarrowFromBstr(BSTR text) {
  if (text == nullptr) return std::string();
  // SysStringLen bounds the scan, because a BSTR may hold NULs inside its stored length.
  int len = static_cast<int>(wcsnlen(text, SysStringLen(text)));
  if (len == 0) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, text, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, len, &out[0], n, nullptr, nullptr);
  return out;
}

}  // namespace korvanta
