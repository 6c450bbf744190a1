/*
 * Drives the Windows COM Port Manager as a modal dialog. DoModal passes the object in with
 * WM_INITDIALOG, where DialogProc stores it in the window's DWLP_USER slot so that later messages
 * reach OnMessage. OnInitDialog sets up the two DPI-scaled columns, the Ports class icon and a
 * device-interface notification, then fills the list. Each device arrival or removal refills it
 * from the port source and resets selectedPort. OK or a double click turns the last selected row's
 * port text into selectedPort before closing, and WM_DESTROY unregisters the notification.
 */
#include "ui_win/device_list_dlg.h"

#include <commctrl.h>
#include <dbt.h>
#include <devguid.h>
#include <initguid.h>

#include "output/win_text.h"
#include "ui_win/resource.h"

namespace {
// The interface class of serial ports (GUID_DEVINTERFACE_COMPORT; its
// header is the driver kit's).
DEFINE_GUID(kComPortInterface, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08,
            0x00, 0x3E, 0x30, 0x1F, 0x73);
}  // namespace

CDeviceListDlg::CDeviceListDlg(PortSource source)
    : source_(source ? std::move(source) : SystemPortSource()) {}

CDeviceListDlg::~CDeviceListDlg() {
  // The class image list is destroyed only when SetupDiGetClassImageList filled it.
  if (haveImages_) SetupDiDestroyClassImageList(&classImageList_);
}

INT_PTR CDeviceListDlg::DoModal(HWND owner) {
  return DialogBoxParamW(GetModuleHandleW(nullptr),
                         MAKEINTRESOURCEW(IDD_DEVICE_LIST), owner,
                         &CDeviceListDlg::DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CDeviceListDlg::DialogProc(HWND hwnd, UINT message,
                                            WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dlg = reinterpret_cast<CDeviceListDlg*>(lParam);
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    dlg->hwnd_ = hwnd;
    dlg->OnInitDialog();
    return TRUE;
  }
  auto* dlg =
      reinterpret_cast<CDeviceListDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  // Messages that arrive before WM_INITDIALOG find no pointer yet and are left to default
  // handling.
  if (dlg == nullptr) return FALSE;
  return dlg->OnMessage(message, wParam, lParam);
}

HWND CDeviceListDlg::List() const { return GetDlgItem(hwnd_, IDC_PORT_LIST); }

void CDeviceListDlg::OnInitDialog() {
  // Reset on each opening so that an earlier run's choice does not carry over.
  selectedPort = 0;
  const HWND list = List();
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT);
  // The column widths are pixels at 96 dots an inch, scaled to the
  // window's.
  const UINT dpi = GetDpiForWindow(hwnd_);
  LVCOLUMNW column = {};
  column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  column.fmt = LVCFMT_LEFT;
  // At 144 dpi, for example, the Port column is MulDiv(80, 144, 96) = 120 pixels and the Device
  // column 375.
  column.cx = MulDiv(80, static_cast<int>(dpi), 96);
  column.pszText = const_cast<wchar_t*>(L"Port");
  column.iSubItem = 0;
  ListView_InsertColumn(list, 0, &column);
  column.cx = MulDiv(250, static_cast<int>(dpi), 96);
  column.pszText = const_cast<wchar_t*>(L"Device");
  column.iSubItem = 1;
  ListView_InsertColumn(list, 1, &column);

  classImageList_.cbSize = sizeof classImageList_;
  if (SetupDiGetClassImageList(&classImageList_)) {
    haveImages_ = true;
    ListView_SetImageList(list, classImageList_.ImageList, LVSIL_SMALL);
    int index = -1;
    // Without a Ports class index, portsImage_ stays -1 and AddRow gives the rows no image.
    if (SetupDiGetClassImageIndex(&classImageList_, &GUID_DEVCLASS_PORTS,
                                  &index)) {
      portsImage_ = index;
    }
  }

  // Arrivals and removals of serial ports (the broadcasts of port devices
  // reach the dialog without this; a port interface's need it).
  DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kComPortInterface;
  notification_ = RegisterDeviceNotificationW(hwnd_, &filter,
                                              DEVICE_NOTIFY_WINDOW_HANDLE);
  RefreshPortList();
}

INT_PTR CDeviceListDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        OnOK();
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {  // Cancel, Escape, the close box
        EndDialog(hwnd_, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->idFrom == IDC_PORT_LIST && header->code == NM_DBLCLK) {
        OnOK();
        // The notification's result travels in DWLP_MSGRESULT, because a dialog procedure's return
        // value only says whether the message was handled.
        SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
        return TRUE;
      }
      return FALSE;
    }
    case WM_DEVICECHANGE:
      if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)
        RefreshPortList();
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
      return TRUE;
    case WM_DESTROY:
      if (notification_) UnregisterDeviceNotification(notification_);
      notification_ = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

void CDeviceListDlg::AddRow(const std::string& portText,
                            const std::string& deviceName) {
  const HWND list = List();
  std::wstring port = WideFromUtf8(portText);
  std::wstring name = WideFromUtf8(deviceName);
  // The list places the row at its sorted position (LVS_SORTASCENDING);
  // the name goes into that row.
  LVITEMW item = {};
  item.mask = LVIF_TEXT | (portsImage_ >= 0 ? LVIF_IMAGE : 0);
  // Inserting at the current count only asks for the end. The returned index is where the sorted
  // list actually put the row, so the name is set on that index.
  item.iItem = ListView_GetItemCount(list);
  item.pszText = port.data();
  item.iImage = portsImage_;
  const int row = ListView_InsertItem(list, &item);
  // A failed insert adds neither the port nor the name.
  if (row < 0) return;
  ListView_SetItemText(list, row, 1, name.data());
}

void CDeviceListDlg::RefreshPortList() {
  selectedPort = 0;
  ListView_DeleteAllItems(List());
  // Each refill drops the list's selection with its rows, so a device change while the dialog is
  // open clears a choice not yet confirmed.
  for (const PortRow& row : PortRows(source_())) AddRow(row.portText, row.deviceName);
  // The Device column is as wide as its longest name (the list scrolls
  // sideways when that is wider than the list), and never narrower than
  // its initial width.
  const HWND list = List();
  // At 96 dpi, for example, a longest name needing 180 pixels is widened back to 250, while one
  // needing 400 keeps 400.
  const int initial = MulDiv(250, static_cast<int>(GetDpiForWindow(hwnd_)), 96);
  ListView_SetColumnWidth(list, 1, LVSCW_AUTOSIZE);
  if (ListView_GetColumnWidth(list, 1) < initial)
    ListView_SetColumnWidth(list, 1, initial);
}

void CDeviceListDlg::OnOK() {
  const HWND list = List();
  std::wstring taken;
  wchar_t text[64];
  // With several rows selected, each pass overwrites `taken`, so the last selected row in list
  // order wins. A port text longer than 63 characters is cut to fit the buffer.
  for (int row = ListView_GetNextItem(list, -1, LVNI_SELECTED); row >= 0;
       row = ListView_GetNextItem(list, row, LVNI_SELECTED)) {
    text[0] = L'\0';
    ListView_GetItemText(list, row, 0, text, 64);
    taken = text;
  }
  // With nothing selected, selectedPort stays 0, which the caller reads as no choice; the dialog
  // still ends with IDOK.
  if (!taken.empty()) selectedPort = PortNumberOf(Utf8FromWide(taken));
  EndDialog(hwnd_, IDOK);
}
