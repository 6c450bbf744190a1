// quorvel-fwupdate.exe: the desktop firmware update utility on Windows.
#include <windows.h>
#include <commctrl.h>

#include "ui_win/quorvel_dlg.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The common controls the dialogs use: the list view of the COM Port
  // Manager and the progress bar.
  INITCOMMONCONTROLSEX controls = {};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);
  // The dialog is the whole application: when it closes, the program ends.
  CQuorvelDlg dlg;
  dlg.DoModal();
  return 0;
}
