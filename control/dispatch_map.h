// The method table behind a control's dispatch interface: names, parameters and coerced arguments.
#ifndef KORVANTA_CONTROL_DISPATCH_MAP_H
#define KORVANTA_CONTROL_DISPATCH_MAP_H

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace korvanta {

// Parameter and result types of dispatch methods.
enum class DispType { Void, Bstr, Float, Long, Bool, ShortPtr };

struct DispParam {
  const wchar_t* name;
  DispType type;
};

constexpr int kMaxDispParams = 8;

struct DispMethod {
  DISPID id;
  const wchar_t* name;
  DispType result;
  int paramCount;
  DispParam params[kMaxDispParams];
};

// One argument after coercion: BSTRs become narrow strings in the ANSI code page.
struct DispArg {
  std::string text;
  float real = 0.0f;
  LONG integer = 0;
  short* pointer = nullptr;
};

}  // namespace korvanta

#endif
