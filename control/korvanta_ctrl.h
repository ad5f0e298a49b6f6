// The Korvanta control: the dispatch methods that reach the codec.
#ifndef KORVANTA_CONTROL_KORVANTA_CTRL_H
#define KORVANTA_CONTROL_KORVANTA_CTRL_H

#include <string>

#include "control/control_base.h"

namespace korvanta {

// Puts the codec's file and memory operations behind the dispatch interface of an OLE control
// built on CControlBase. The public methods do the work, while the protected overrides give the
// base what differs per control: its identifiers, its dispatch map, its persisted properties and
// its drawing. A dispatch call arrives in InvokeMethod as an id with an argument array, and a
// method's LONG goes back through result.
class CKorvantaCtrl final : public CControlBase {
 public:
  CKorvantaCtrl();
  ~CKorvantaCtrl() override;

  // Factory entry points.
  static IUnknown* CreateObject();
  static bool UpdateRegistry(bool bRegister);

  // Dispatch methods.
  LONG CompressImageOut(const char* pFile1, const char* pFile2, float fTime, LONG lType);
  LONG DeCompressImageOut(const char* pFile1, const char* pFile2);
  LONG CompressImageMemoryOut(short* pSrcMem, LONG iHeight, LONG iWidth, LONG iBitplanes, LONG iBands,
                              short* pDesMem, float fQuality, BOOL bFlag);
  // Both buffers come first and the dimensions last, whereas CompressImageMemoryOut puts the
  // dimensions between its buffers; no status is returned.
  void DeCompressImageMemoryOut(short* pSrcMem, short* pDesMem, LONG iHeight, LONG iWidth);
  void AboutBox();

  // The ratio rule of CompressImageOut.
  static bool RatioAccepted(float fTime);

 protected:
  const CLSID& ControlClsid() const override;
  REFGUID TypeLibId() const override;
  WORD TypeLibMajor() const override;
  WORD TypeLibMinor() const override;
  const DispMethod* GetDispatchMap(size_t* count) const override;
  HRESULT InvokeMethod(DISPID id, DispArg* args, LONG* result) override;
  void DoPropExchange(CPropExchange& px) override;
  void OnResetState() override;
  void OnDraw(HDC dc, const RECT& bounds) override;
  const CLSID* GetPropPageIDs(ULONG* count) const override;
  UINT GetUserTypeNameID() const override;
  DWORD GetMiscStatusBits() const override;
};

}  // namespace korvanta

#endif
