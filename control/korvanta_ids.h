// Identifiers of the Korvanta control: shared by the module, the type library source (korvanta.idl includes
// this file) and its clients. Each GUID is written once, as text: korvanta.idl and the resource scripts take the
// text, C++ code the GUID that GuidFromText makes from it.
#ifndef KORVANTA_CONTROL_IDS_H
#define KORVANTA_CONTROL_IDS_H

#define KORVANTA_LIBID_STR "AB71C8AB-9631-4FE0-8813-E2C35D8FD44D"
#define KORVANTA_DIID_STR "865AAE71-5844-435C-8CAC-FACF6A09F0EC"
#define KORVANTA_EVENTS_DIID_STR "43DC63C8-C899-4960-ADFD-76BC6B0FC133"
#define KORVANTA_CLSID_STR "07BFB9B3-5680-48EF-B13E-771F646B4A8F"
#define KORVANTA_PROPPAGE_CLSID_STR "7E7D2E17-B897-4846-8C62-2819E3E744A8"

// Dispatch IDs of the control's methods: korvanta.idl (the type library) and the control's dispatch table
// both take them from here.
#define KORVANTA_DISPID_COMPRESS_FILE 1
#define KORVANTA_DISPID_DECOMPRESS_FILE 2
#define KORVANTA_DISPID_COMPRESS_MEMORY 3
#define KORVANTA_DISPID_DECOMPRESS_MEMORY 4
#define KORVANTA_DISPID_ABOUTBOX (-552)

#define KORVANTA_PROGID "KORVANTA.KorvantaCtrl.1"
#define KORVANTA_PAGE_PROGID "KORVANTA.KorvantaPropPage.1"
#define KORVANTA_MISC_STATUS 0x00020191
#define KORVANTA_CTRL_VERSION 0x00010000

#if defined(_WIN32) && !defined(RC_INVOKED) && !defined(__WIDL__)
#include <guiddef.h>

namespace korvanta {

// A GUID's text form without braces: "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in hexadecimal digits.
namespace guid_text {

constexpr int kLength = 36;

constexpr bool IsDashAt(int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr bool IsWellFormed(const char (&text)[kLength + 1]) {
  for (int i = 0; i < kLength; ++i) {
    if (IsDashAt(i) ? text[i] != '-' : HexValue(text[i]) < 0) return false;
  }
  return text[kLength] == '\0';
}

// The number written by `digits` hexadecimal digits from text[first] on.
constexpr unsigned long Number(const char* text, int first, int digits) {
  unsigned long value = 0;
  for (int i = first; i < first + digits; ++i) value = value * 16 + static_cast<unsigned long>(HexValue(text[i]));
  return value;
}

}  // namespace guid_text

// The GUID whose text form is `text` (well-formed: see the static_assert below).
constexpr GUID GuidFromText(const char (&text)[guid_text::kLength + 1]) {
  constexpr int kData4At[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  GUID guid{};
  guid.Data1 = guid_text::Number(text, 0, 8);
  guid.Data2 = static_cast<unsigned short>(guid_text::Number(text, 9, 4));
  guid.Data3 = static_cast<unsigned short>(guid_text::Number(text, 14, 4));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<unsigned char>(guid_text::Number(text, kData4At[i], 2));
  return guid;
}

static_assert(guid_text::IsWellFormed(KORVANTA_LIBID_STR) && guid_text::IsWellFormed(KORVANTA_DIID_STR) &&
                  guid_text::IsWellFormed(KORVANTA_EVENTS_DIID_STR) && guid_text::IsWellFormed(KORVANTA_CLSID_STR) &&
                  guid_text::IsWellFormed(KORVANTA_PROPPAGE_CLSID_STR),
              "a GUID define is not of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");

constexpr GUID kLibId = GuidFromText(KORVANTA_LIBID_STR);
constexpr GUID kDiidKorvanta = GuidFromText(KORVANTA_DIID_STR);
constexpr GUID kDiidKorvantaEvents = GuidFromText(KORVANTA_EVENTS_DIID_STR);
constexpr GUID kClsidKorvanta = GuidFromText(KORVANTA_CLSID_STR);
constexpr GUID kClsidKorvantaPropPage = GuidFromText(KORVANTA_PROPPAGE_CLSID_STR);

constexpr WORD kLibMajor = 1;
constexpr WORD kLibMinor = 0;

}  // namespace korvanta
#endif

#endif
