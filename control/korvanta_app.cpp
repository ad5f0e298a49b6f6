// Module object, class factories and the exports of Korvanta.OCX.
#include "control/korvanta_app.h"

#include <olectl.h>

#include "control/korvanta_ctrl.h"
#include "control/korvanta_ids.h"
#include "control/korvanta_proppage.h"

namespace korvanta {

namespace {

CKorvantaApp theApp;

CClassFactory ctrlFactory({&kClsidKorvanta, &CKorvantaCtrl::CreateObject, &CKorvantaCtrl::UpdateRegistry});
CClassFactory pageFactory(
    {&kClsidKorvantaPropPage, &CKorvantaPropPage::CreateObject, &CKorvantaPropPage::UpdateRegistry});
CClassFactory* const factories[] = {&ctrlFactory, &pageFactory};

}  // namespace

CControlModule& TheModule() { return theApp; }

CClassFactory* const* TheFactories(size_t* count) {
  *count = sizeof(factories) / sizeof(factories[0]);
  return factories;
}

BOOL CKorvantaApp::InitInstance(HINSTANCE instance) { return CControlModule::InitInstance(instance); }

int CKorvantaApp::ExitInstance() { return CControlModule::ExitInstance(); }

}  // namespace korvanta

using korvanta::kLibId;
using korvanta::TheModule;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    return TheModule().InitInstance(instance);
  }
  if (reason == DLL_PROCESS_DETACH) TheModule().ExitInstance();
  return TRUE;
}

STDAPI DllRegisterServer() {
  if (!korvanta::ModuleRegisterTypeLib(kLibId)) return SELFREG_E_TYPELIB;
  if (!korvanta::ModuleUpdateFactories(true)) return SELFREG_E_CLASS;
  return S_OK;
}

STDAPI DllUnregisterServer() {
  if (!korvanta::ModuleUnregisterTypeLib(kLibId, korvanta::kLibMajor, korvanta::kLibMinor))
    return SELFREG_E_TYPELIB;
  if (!korvanta::ModuleUpdateFactories(false)) return SELFREG_E_CLASS;
  return S_OK;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  return korvanta::ModuleGetClassObject(clsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return korvanta::ModuleCanUnloadNow(); }
