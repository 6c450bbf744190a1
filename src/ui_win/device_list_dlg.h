// The COM Port Manager on Windows (dialog template 130): lists the serial
// ports present now, with their port text ("COM3") and device name, and
// hands the chosen port number back to the main dialog. It refreshes itself
// when a device arrives or goes (WM_DEVICECHANGE).
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "ui/dialog_rules.h"

class CDeviceListDlg {
 public:
  // `source` defaults to SystemPortSource().
  explicit CDeviceListDlg(PortSource source = {});
  ~CDeviceListDlg();
  CDeviceListDlg(const CDeviceListDlg&) = delete;
  CDeviceListDlg& operator=(const CDeviceListDlg&) = delete;

  // Runs the dialog modally: IDOK or IDCANCEL.
  INT_PTR DoModal(HWND owner);

  // The port number handed back after OK; 0 means none.
  int selectedPort = 0;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                     LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  // Clears the list and `selectedPort` and fills the list afresh.
  void RefreshPortList();
  void AddRow(const std::string& portText, const std::string& deviceName);
  // OK and double click: the port of the last selected row, then close.
  void OnOK();
  HWND List() const;

  PortSource source_;
  HWND hwnd_ = nullptr;
  // The device classes' icons (the "Ports" class's for every row).
  SP_CLASSIMAGELIST_DATA classImageList_{};
  bool haveImages_ = false;
  int portsImage_ = -1;
  HDEVNOTIFY notification_ = nullptr;
};
