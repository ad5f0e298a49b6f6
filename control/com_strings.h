// Strings across COM boundaries: task-memory copies for callers, BSTRs in the ANSI code page.
#ifndef KORVANTA_CONTROL_COM_STRINGS_H
#define KORVANTA_CONTROL_COM_STRINGS_H

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace korvanta {

// A copy in task memory that the caller frees with CoTaskMemFree; null when out of memory.
wchar_t* CoTaskStrDup(const std::wstring& s);

// BSTR to a narrow string in the ANSI code page, up to the first NUL.
std::string NarrowFromBstr(BSTR text);

}  // namespace korvanta

#endif
