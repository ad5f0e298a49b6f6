// CDravelinDlg: the main window. Pick the three paths, choose the mode and ratio, compress and
// decompress through the Korvanta control, and read the times.
#ifndef DRAVELIN_DRAVELIN_DLG_H
#define DRAVELIN_DRAVELIN_DLG_H

#include <ctime>
#include <string>

#include "testapp/framework.h"
#include "testapp/korvanta_wrapper.h"

namespace korvanta {

class CDravelinDlg : public CDialogBase {
 public:
  CDravelinDlg(HINSTANCE instance, const char* appName);
  ~CDravelinDlg() override;

 protected:
  BOOL OnInitDialog() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) override;

 private:
  bool OnCommand(WORD id, WORD code);
  void OnCompress();
  void OnDecompress();
  void OnBrowseSource();
  void OnBrowseCompressed();
  void OnBrowseDecompressed();
  void OnVersionInfo();
  void OnSelchangeMode();
  bool OnPaintIconic();
  void Browse(bool open, const char* filter, int editId);
  std::string ItemText(int id) const;
  void ShowElapsed(int id, clock_t t0);

  // Items 1001, 1002, 1010, 1004, 1006 and 1008.
  CPictureButton compress_, decompress_, versionInfo_, browseSource_, browseCompressed_, browseDecompressed_;
  CKorvanta korvanta_;
  HICON icon_;
  const char* appName_;
  HBRUSH brush_;
};

}  // namespace korvanta

#endif
