// Identifiers of the Korvanta control: shared by the module, the type library source (korvanta.idl includes
// this file) and its clients.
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

// {AB71C8AB-9631-4FE0-8813-E2C35D8FD44D}
constexpr GUID kLibId = {0xAB71C8AB, 0x9631, 0x4FE0, {0x88, 0x13, 0xE2, 0xC3, 0x5D, 0x8F, 0xD4, 0x4D}};
// {865AAE71-5844-435C-8CAC-FACF6A09F0EC}
constexpr GUID kDiidKorvanta = {0x865AAE71, 0x5844, 0x435C, {0x8C, 0xAC, 0xFA, 0xCF, 0x6A, 0x09, 0xF0, 0xEC}};
// {43DC63C8-C899-4960-ADFD-76BC6B0FC133}
constexpr GUID kDiidKorvantaEvents = {0x43DC63C8, 0xC899, 0x4960, {0xAD, 0xFD, 0x76, 0xBC, 0x6B, 0x0F, 0xC1, 0x33}};
// {07BFB9B3-5680-48EF-B13E-771F646B4A8F}
constexpr GUID kClsidKorvanta = {0x07BFB9B3, 0x5680, 0x48EF, {0xB1, 0x3E, 0x77, 0x1F, 0x64, 0x6B, 0x4A, 0x8F}};
// {7E7D2E17-B897-4846-8C62-2819E3E744A8}
constexpr GUID kClsidKorvantaPropPage = {0x7E7D2E17, 0xB897, 0x4846, {0x8C, 0x62, 0x28, 0x19, 0xE3, 0xE7, 0x44, 0xA8}};

constexpr WORD kLibMajor = 1;
constexpr WORD kLibMinor = 0;

}  // namespace korvanta
#endif

#endif
