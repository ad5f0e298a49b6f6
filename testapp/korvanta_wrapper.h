// CKorvanta: Dravelin's handle on the Korvanta control, which the dialog template creates by its CLSID
// in an "AtlAxWin" container window. Calls go through the control's dispatch interface by DISPID.
#ifndef DRAVELIN_KORVANTA_WRAPPER_H
#define DRAVELIN_KORVANTA_WRAPPER_H

#include <windows.h>
#include <oaidl.h>

namespace korvanta {

class CKorvanta {
 public:
  CKorvanta() = default;
  ~CKorvanta();
  CKorvanta(const CKorvanta&) = delete;
  CKorvanta& operator=(const CKorvanta&) = delete;

  static const CLSID& GetClsid();

  // Binds to the control hosted by dialog item id; false when the control was not created (for
  // instance because it is not registered).
  bool Bind(HWND dialog, int id);
  HWND GetSafeHwnd() const { return hwnd_; }

  // DISPID 1 and 2; 0 when the call itself fails.
  long CompressImageOut(const char* pFile1, const char* pFile2, float fTime, long lType);
  long DeCompressImageOut(const char* pFile1, const char* pFile2);

 private:
  long InvokeLong(DISPID id, VARIANTARG* args, UINT count);

  HWND hwnd_ = nullptr;
  IDispatch* dispatch_ = nullptr;
};

// Loads the system's control-container library and registers its "AtlAxWin" window class; the
// library stays loaded for the process. False when it is missing.
bool EnableControlContainer();

}  // namespace korvanta

#endif
