// CKorvantaCtrl: dispatch methods, drawing, persistence and registration of the control.
#include "control/korvanta_ctrl.h"

#include <cstdint>
#include <new>

#include "control/caller_stream.h"
#include "control/korvanta_ids.h"
#include "control/resource.h"
#include "korvanta/korvanta.h"

namespace korvanta {

namespace {

static_assert(KORVANTA_DISPID_ABOUTBOX == DISPID_ABOUTBOX, "the About box has the standard dispatch ID");

// Names and parameters as korvanta.idl declares them; the IDs of both come from korvanta_ids.h.
const DispMethod kDispatchMap[] = {
    {KORVANTA_DISPID_COMPRESS_FILE, L"CompressImageOut", DispType::Long, 4,
     {{L"pFile1", DispType::Bstr}, {L"pFile2", DispType::Bstr}, {L"fTime", DispType::Float},
      {L"lType", DispType::Long}}},
    {KORVANTA_DISPID_DECOMPRESS_FILE, L"DeCompressImageOut", DispType::Long, 2,
     {{L"pFile1", DispType::Bstr}, {L"pFile2", DispType::Bstr}}},
    {KORVANTA_DISPID_COMPRESS_MEMORY, L"CompressImageMemoryOut", DispType::Long, 8,
     {{L"pSrcMem", DispType::ShortPtr}, {L"iHeight", DispType::Long}, {L"iWidth", DispType::Long},
      {L"iBitplanes", DispType::Long}, {L"iBands", DispType::Long}, {L"pDesMem", DispType::ShortPtr},
      {L"fQuality", DispType::Float}, {L"bFlag", DispType::Bool}}},
    {KORVANTA_DISPID_DECOMPRESS_MEMORY, L"DeCompressImageMemoryOut", DispType::Void, 4,
     {{L"pSrcMem", DispType::ShortPtr}, {L"pDesMem", DispType::ShortPtr}, {L"iHeight", DispType::Long},
      {L"iWidth", DispType::Long}}},
    {KORVANTA_DISPID_ABOUTBOX, L"AboutBox", DispType::Void, 0, {}},
};

const CLSID kPropPages[] = {kClsidKorvantaPropPage};

const char kRatioMessage[] = "这个版本支持1,2,3,4,5,6,7,8,9,10,20,30,40,50,60,70,80,90,100倍的压缩";

// Bytes of an image of the given size; 0 when a size is not positive or the product does not fit.
uint32_t ImageBytes(LONG height, LONG width, uint32_t bands) {
  if (height <= 0 || width <= 0 || bands == 0) return 0;
  uint64_t n = uint64_t(height) * uint64_t(width) * bands;
  return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

INT_PTR CALLBACK AboutProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

CKorvantaCtrl::CKorvantaCtrl() { InitializeIIDs(&kDiidKorvanta, &kDiidKorvantaEvents); }

CKorvantaCtrl::~CKorvantaCtrl() = default;

IUnknown* CKorvantaCtrl::CreateObject() {
  auto* ctrl = new (std::nothrow) CKorvantaCtrl();
  if (ctrl == nullptr) return nullptr;
  ctrl->OnResetState();
  return static_cast<IDispatch*>(ctrl);
}

bool CKorvantaCtrl::UpdateRegistry(bool bRegister) {
  if (!bRegister) return UnregisterClassEntries(kClsidKorvanta, L"" KORVANTA_PROGID);
  ClassRegistration r;
  r.clsid = &kClsidKorvanta;
  r.progId = L"" KORVANTA_PROGID;
  r.typeNameId = IDS_KORVANTA;
  r.threadingModel = L"Apartment";
  r.control = true;
  r.toolboxBitmapId = IDB_KORVANTA;
  r.miscStatus = KORVANTA_MISC_STATUS;
  r.libId = &kLibId;
  r.libMajor = kLibMajor;
  r.libMinor = kLibMinor;
  return RegisterClassEntries(r);
}

// --- attributes ---

const CLSID& CKorvantaCtrl::ControlClsid() const { return kClsidKorvanta; }
REFGUID CKorvantaCtrl::TypeLibId() const { return kLibId; }
WORD CKorvantaCtrl::TypeLibMajor() const { return kLibMajor; }
WORD CKorvantaCtrl::TypeLibMinor() const { return kLibMinor; }

const DispMethod* CKorvantaCtrl::GetDispatchMap(size_t* count) const {
  *count = sizeof(kDispatchMap) / sizeof(kDispatchMap[0]);
  return kDispatchMap;
}

const CLSID* CKorvantaCtrl::GetPropPageIDs(ULONG* count) const {
  *count = 1;
  return kPropPages;
}

UINT CKorvantaCtrl::GetUserTypeNameID() const { return IDS_KORVANTA; }
DWORD CKorvantaCtrl::GetMiscStatusBits() const { return KORVANTA_MISC_STATUS; }

void CKorvantaCtrl::DoPropExchange(CPropExchange& px) {
  ExchangeVersion(px, KORVANTA_CTRL_VERSION);
  CControlBase::DoPropExchange(px);
}

void CKorvantaCtrl::OnResetState() { CControlBase::OnResetState(); }

void CKorvantaCtrl::OnDraw(HDC dc, const RECT& bounds) {
  FillRect(dc, &bounds, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  Ellipse(dc, bounds.left, bounds.top, bounds.right, bounds.bottom);
}

// --- dispatch ---

HRESULT CKorvantaCtrl::InvokeMethod(DISPID id, DispArg* args, LONG* result) {
  switch (id) {
    case KORVANTA_DISPID_COMPRESS_FILE:
      *result = CompressImageOut(args[0].text.c_str(), args[1].text.c_str(), args[2].real, args[3].integer);
      return S_OK;
    case KORVANTA_DISPID_DECOMPRESS_FILE:
      *result = DeCompressImageOut(args[0].text.c_str(), args[1].text.c_str());
      return S_OK;
    case KORVANTA_DISPID_COMPRESS_MEMORY:
      *result = CompressImageMemoryOut(args[0].pointer, args[1].integer, args[2].integer, args[3].integer,
                                       args[4].integer, args[5].pointer, args[6].real, args[7].integer);
      return S_OK;
    case KORVANTA_DISPID_DECOMPRESS_MEMORY:
      DeCompressImageMemoryOut(args[0].pointer, args[1].pointer, args[2].integer, args[3].integer);
      return S_OK;
    case KORVANTA_DISPID_ABOUTBOX:
      AboutBox();
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

bool CKorvantaCtrl::RatioAccepted(float fTime) {
  // Written so that a NaN is accepted as well.
  if (!(fTime > 10.0f)) return true;
  static const float kAllowed[] = {20.0f, 30.0f, 40.0f, 50.0f, 60.0f, 70.0f, 80.0f, 90.0f, 100.0f};
  for (float allowed : kAllowed)
    if (fTime == allowed) return true;
  return false;
}

LONG CKorvantaCtrl::CompressImageOut(const char* pFile1, const char* pFile2, float fTime, LONG lType) {
  if (pFile1 == nullptr || pFile2 == nullptr || *pFile1 == '\0' || *pFile2 == '\0') return 0;
  std::string source(pFile1);
  std::string target(pFile2);
  if (!RatioAccepted(fTime)) {
    std::wstring name = TheModule().ModuleName();
    char caption[MAX_PATH];
    if (WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, caption, MAX_PATH, nullptr, nullptr) <= 0)
      caption[0] = '\0';
    MessageBoxA(GetActiveWindow(), kRatioMessage, caption, MB_OK | MB_ICONEXCLAMATION);
    return 0;
  }
  return CompressImageFile(source.c_str(), target.c_str(), fTime, 0, static_cast<int32_t>(lType) - 1) == 1 ? 1 : 0;
}

LONG CKorvantaCtrl::DeCompressImageOut(const char* pFile1, const char* pFile2) {
  if (pFile1 == nullptr || pFile2 == nullptr || *pFile1 == '\0' || *pFile2 == '\0') return 0;
  std::string source(pFile1);
  std::string target(pFile2);
  return DecompressImageFile(source.c_str(), target.c_str());
}

LONG CKorvantaCtrl::CompressImageMemoryOut(short* pSrcMem, LONG iHeight, LONG iWidth, LONG iBitplanes, LONG iBands,
                                           short* pDesMem, float fQuality, BOOL bFlag) {
  if (pSrcMem == nullptr || pDesMem == nullptr) return 0;
  // The source holds iHeight x iWidth x iBands bytes: colour needs 3 bands, grey 1.
  if (iBands != (iBitplanes == 24 ? 3 : 1)) return 0;
  uint32_t capacity = ImageBytes(iHeight, iWidth, static_cast<uint32_t>(iBands));
  if (capacity == 0) return 0;
  uint32_t length = 0;
  if (::CompressImageMemory(reinterpret_cast<const uint8_t*>(pSrcMem), iHeight, iWidth, iBitplanes, iBands,
                            reinterpret_cast<uint8_t*>(pDesMem), capacity, &length, fQuality,
                            bFlag != 0 ? 1 : 0) != 1)
    return 0;
  return static_cast<LONG>(length);
}

void CKorvantaCtrl::DeCompressImageMemoryOut(short* pSrcMem, short* pDesMem, LONG iHeight, LONG iWidth) {
  if (pSrcMem == nullptr || pDesMem == nullptr || iHeight <= 0 || iWidth <= 0) return;
  // The caller gives no length: the stream's own header and directory say how far it reaches.
  const auto* data = reinterpret_cast<const uint8_t*>(pSrcMem);
  CallerStream stream;
  try {
    if (!MeasureCallerStream(data, &stream)) return;
  } catch (const std::bad_alloc&) {
    return;
  }
  uint32_t capacity = ImageBytes(iHeight, iWidth, stream.bands);
  if (capacity == 0) return;
  ::DecompressImageMemory(data, stream.length, reinterpret_cast<uint8_t*>(pDesMem), capacity, iHeight, iWidth);
}

void CKorvantaCtrl::AboutBox() {
  DialogBoxParamW(TheModule().Instance(), MAKEINTRESOURCEW(IDD_ABOUTBOX_KORVANTA), GetActiveWindow(), &AboutProc,
                  0);
}

}  // namespace korvanta
