// The COM Port Manager on Windows, opened as the operator opens it (a
// click on the main dialog's Search) over a port source of the test's: its
// rows, the port it hands back for each way of closing it, selections made
// with real clicks (ctrl+click for a second row, a double click), and its
// refresh when a device arrives or goes.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <dbt.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "dialog_driver.h"
#include "temp_dir.h"
#include "ui_win/resource.h"

using namespace uiwin;

namespace {

constexpr const char* kCaption = "COM Port Manager";

using Row = std::pair<std::string, std::string>;  // Port text, device name

std::string ItemText(HWND list, int row, int column) {
  wchar_t text[256] = {};
  LVITEMW item = {};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 256;
  SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
               reinterpret_cast<LPARAM>(&item));
  return Narrow(text);
}

std::vector<Row> Rows(HWND list) {
  std::vector<Row> rows;
  const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row)
    rows.emplace_back(ItemText(list, row, 0), ItemText(list, row, 1));
  return rows;
}

// The Port texts of the selected rows, top to bottom.
std::vector<std::string> Selected(HWND list) {
  std::vector<std::string> ports;
  for (int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1),
                                               LVNI_SELECTED));
       row >= 0;
       row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row),
                                           LVNI_SELECTED)))
    ports.push_back(ItemText(list, row, 0));
  return ports;
}

int RowOf(HWND list, const std::string& port) {
  const std::vector<Row> rows = Rows(list);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].first == port) return static_cast<int>(i);
  return -1;
}

// A real click (or double click) in the middle of a row's Port cell, with
// ctrl held down when `ctrl`.
bool ClickRow(HWND list, const std::string& port, bool ctrl = false, int clicks = 1) {
  const int row = RowOf(list, port);
  if (row < 0) return false;
  RECT r{};
  r.left = LVIR_LABEL;
  SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r));
  POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  ClientToScreen(list, &p);
  const std::string move = "mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) +
                           " sleep 0.15 click --repeat " + std::to_string(clicks) +
                           " --delay 80 1";
  return Xdo(ctrl ? "keydown ctrl " + move + " keyup ctrl" : move);
}

class DeviceListTest : public ::testing::Test {
 protected:
  ~DeviceListTest() override { run.reset(); }

  void MakeDialog(std::vector<std::string> initial) {
    SetDevices(std::move(initial));
    DialogSeams seams;
    seams.logFilePath = dir.Path() + "\\ProcssLog.log";
    seams.resolvePort = [](int) { return PortAddress::Serial(""); };
    // Called on the dialog's thread; the test changes what it returns.
    seams.portSource = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++sourceCalls;
      return devices;
    };
    run = std::make_unique<DialogRun>(std::move(seams));
    ASSERT_NE(run->Dialog(), nullptr);
  }
  void SetDevices(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex);
    devices = std::move(names);
  }
  int SourceCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return sourceCalls;
  }

  // A click on Search; the manager once it shows, or null.
  HWND OpenManager() {
    if (!Click(run->Item(IDC_SEARCH))) return nullptr;
    manager = WaitForWindow(kCaption);
    return manager;
  }
  HWND List() const { return GetDlgItem(manager, IDC_PORT_LIST); }
  // Waits until the manager is gone and the main dialog has handled what
  // it handed back.
  bool WaitClosed() {
    if (!WaitFor([&] { return !IsWindow(manager); }, 10000)) return false;
    // The dialog's thread goes on from the manager's end to its handling
    // without taking messages: a message sent now is answered after it.
    SendMessageW(run->Dialog(), WM_NULL, 0, 0);
    return Enabled(run->Dialog());
  }
  std::string Display() { return Text(run->Item(IDC_STATUS_DISPLAY)); }
  std::string ComItem(int index) {
    wchar_t text[16] = {};
    SendMessageW(run->Item(IDC_COM_PORT), CB_GETLBTEXT, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(text));
    return Narrow(text);
  }
  int ComCount() {
    return static_cast<int>(SendMessageW(run->Item(IDC_COM_PORT), CB_GETCOUNT, 0, 0));
  }

  TempDir dir;
  std::mutex mutex;
  std::vector<std::string> devices;
  int sourceCalls = 0;
  HWND manager = nullptr;
  std::unique_ptr<DialogRun> run;
};

// ---- the rows --------------------------------------------------------------------

struct RowsCase {
  const char* name;
  std::vector<std::string> devices;  // as the system reports them
  std::vector<Row> rows;             // top to bottom
};
void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

const RowsCase kRowsCases[] = {
    // Sorted by the Port text as text: COM10 before COM3.
    {"text_order",
     {"Communications Port (COM1)", "USB Serial Port (COM10)", "USB Serial Port (COM3)"},
     {{"COM1", "Communications Port (COM1)"},
      {"COM10", "USB Serial Port (COM10)"},
      {"COM3", "USB Serial Port (COM3)"}}},
    {"sorted_whatever_the_reported_order",
     {"USB Serial Port (COM3)", "USB Serial Port (COM10)", "Communications Port (COM1)"},
     {{"COM1", "Communications Port (COM1)"},
      {"COM10", "USB Serial Port (COM10)"},
      {"COM3", "USB Serial Port (COM3)"}}},
    // The first "(COM" is the port, whatever other parentheses the name has.
    {"other_parentheses", {"Serial Adapter (rev 2) (COM7)"},
     {{"COM7", "Serial Adapter (rev 2) (COM7)"}}},
    {"printer_port", {"Printer Port (LPT1)", "Communications Port (COM2)"},
     {{"COM2", "Communications Port (COM2)"}}},
    {"no_closing_parenthesis", {"Broken Adapter (COM5"}, {{"", "Broken Adapter (COM5"}}},
    {"device_without_name", {"", "Communications Port (COM2)"},
     {{"COM2", "Communications Port (COM2)"}}},
    {"no_ports", {}, {}},
    // A long name widens its column: it is read whole (the list scrolls
    // sideways).
    {"long_name",
     {"Serial port named by QUORVEL_COM4 - \\\\?\\unix/dev/pts/17 (COM4)"},
     {{"COM4", "Serial port named by QUORVEL_COM4 - \\\\?\\unix/dev/pts/17 (COM4)"}}},
};

class RowsTest : public DeviceListTest, public ::testing::WithParamInterface<RowsCase> {};

TEST_P(RowsTest, OneRowPerSerialPortSortedByPortText) {
  const RowsCase& c = GetParam();
  MakeDialog(c.devices);
  ASSERT_NE(OpenManager(), nullptr);
  EXPECT_EQ(Text(manager), kCaption);
  EXPECT_EQ(GetWindow(manager, GW_OWNER), run->Dialog());
  EXPECT_FALSE(Enabled(run->Dialog()));
  EXPECT_EQ(Rows(List()), c.rows);
  EXPECT_TRUE(Selected(List()).empty());
  // The two columns and their headings.
  EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(SendMessageW(List(), LVM_GETHEADER, 0, 0)),
                         HDM_GETITEMCOUNT, 0, 0),
            2);
  const char* headings[] = {"Port", "Device"};
  for (int column = 0; column < 2; ++column) {
    wchar_t text[64] = {};
    LVCOLUMNW info = {};
    info.mask = LVCF_TEXT;
    info.pszText = text;
    info.cchTextMax = 64;
    ASSERT_TRUE(SendMessageW(List(), LVM_GETCOLUMNW, static_cast<WPARAM>(column),
                             reinterpret_cast<LPARAM>(&info)));
    EXPECT_EQ(Narrow(text), headings[column]);
  }
  // The Device column shows every name whole, and is never narrower than
  // its first 250 pixels (at 96 dots an inch).
  const int width = static_cast<int>(SendMessageW(List(), LVM_GETCOLUMNWIDTH, 1, 0));
  EXPECT_GE(width, 250);
  for (const Row& row : c.rows) {
    const std::wstring name = Wide(row.second);
    EXPECT_LT(SendMessageW(List(), LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(name.c_str())),
              width) << row.second;
  }
  EXPECT_EQ(SourceCalls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Names, RowsTest, ::testing::ValuesIn(kRowsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the port handed back --------------------------------------------------------

enum class Close { OkButton, Enter, DoubleClick, CancelButton, Escape, AltF4 };

struct PickCase {
  const char* name;
  std::vector<std::string> devices;
  // Rows clicked before closing, by Port text: the first a plain click,
  // the others with ctrl.
  std::vector<std::string> clicks;
  Close close;
  std::string doubleClicked;  // the row double-clicked (Close::DoubleClick)
  int port;                   // handed back; 0 for none
};
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

// Rows: "" (no ")" after "(COM"), COM1, COM12, COM3.
const std::vector<std::string> kDevices = {"Communications Port (COM1)",
                                           "USB Serial Port (COM12)",
                                           "USB Serial Port (COM3)",
                                           "Broken Adapter (COM9"};

const PickCase kPickCases[] = {
    {"one_row_ok", kDevices, {"COM12"}, Close::OkButton, "", 12},
    {"one_row_enter", kDevices, {"COM3"}, Close::Enter, "", 3},
    // Of several rows, the lowest one's port, whichever was clicked last.
    {"two_rows_lower_clicked_first", kDevices, {"COM12", "COM1"}, Close::OkButton, "", 12},
    {"two_rows_lower_clicked_last", kDevices, {"COM1", "COM3"}, Close::OkButton, "", 3},
    {"no_row_ok", kDevices, {}, Close::OkButton, "", 0},
    {"cancel", kDevices, {"COM12"}, Close::CancelButton, "", 0},
    {"escape", kDevices, {"COM12"}, Close::Escape, "", 0},
    {"alt_f4", kDevices, {"COM12"}, Close::AltF4, "", 0},
    // The double click selects its row alone.
    {"double_click", kDevices, {"COM1", "COM3"}, Close::DoubleClick, "COM12", 12},
    {"row_without_port_text", kDevices, {""}, Close::OkButton, "", 0},
    // Beyond COM15: the COM Port list grows to the port.
    {"beyond_com15", {"Communications Port (COM1)", "USB (COM20)"}, {"COM20"},
     Close::OkButton, "", 20},
};

class PickTest : public DeviceListTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(PickTest, HandsBackThePortOfTheLowestSelectedRow) {
  const PickCase& c = GetParam();
  MakeDialog(c.devices);
  ASSERT_NE(OpenManager(), nullptr);
  HWND list = List();
  std::vector<std::string> clicked;
  for (size_t i = 0; i < c.clicks.size(); ++i) {
    ASSERT_TRUE(ClickRow(list, c.clicks[i], /*ctrl=*/i > 0)) << c.clicks[i];
    clicked.push_back(c.clicks[i]);
    std::sort(clicked.begin(), clicked.end());  // the rows' order
    ASSERT_TRUE(WaitFor([&] { return Selected(list) == clicked; }, 5000))
        << "after a click on '" << c.clicks[i] << "' " << ::testing::PrintToString(Selected(list));
  }
  switch (c.close) {
    case Close::OkButton: ASSERT_TRUE(Click(GetDlgItem(manager, IDOK))); break;
    case Close::Enter: ASSERT_TRUE(Keys(manager, "Return")); break;
    case Close::DoubleClick: ASSERT_TRUE(ClickRow(list, c.doubleClicked, false, 2)); break;
    case Close::CancelButton: ASSERT_TRUE(Click(GetDlgItem(manager, IDCANCEL))); break;
    case Close::Escape: ASSERT_TRUE(Keys(manager, "Escape")); break;
    case Close::AltF4: ASSERT_TRUE(Keys(manager, "alt+F4")); break;
  }
  ASSERT_TRUE(WaitClosed());
  if (c.port == 0) {
    EXPECT_EQ(run->Selection(IDC_COM_PORT), 3);
    EXPECT_EQ(ComCount(), 15);
    EXPECT_EQ(Display(), "");
    EXPECT_NE(FocusOf(run->Thread()), run->Item(IDC_COM_PORT));
  } else {
    EXPECT_EQ(run->Selection(IDC_COM_PORT), c.port - 1);
    EXPECT_EQ(ComItem(c.port - 1), "COM" + std::to_string(c.port));
    EXPECT_EQ(ComCount(), std::max(15, c.port));
    for (int i = 0; i < ComCount(); ++i) EXPECT_EQ(ComItem(i), "COM" + std::to_string(i + 1));
    EXPECT_EQ(Display(), "COM Port change: COM" + std::to_string(c.port) + " \r\n");
    EXPECT_EQ(FocusOf(run->Thread()), run->Item(IDC_COM_PORT));
  }
  EXPECT_FALSE(run->Ended());
}

INSTANTIATE_TEST_SUITE_P(Closing, PickTest, ::testing::ValuesIn(kPickCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- devices arriving and going --------------------------------------------------

struct ChangeCase {
  const char* name;
  WPARAM event;
  bool rebuilt;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kChangeCases[] = {
    {"arrival", DBT_DEVICEARRIVAL, true},
    {"removal", DBT_DEVICEREMOVECOMPLETE, true},
    {"nodes_changed", DBT_DEVNODES_CHANGED, false},
};

class DeviceChangeTest : public DeviceListTest,
                         public ::testing::WithParamInterface<ChangeCase> {};

// An arrival or a removal rebuilds the rows from the system's ports and
// drops the selection (OK then hands back nothing); other device events
// leave the rows and the selection alone.
TEST_P(DeviceChangeTest, ArrivalAndRemovalRebuildTheRows) {
  const ChangeCase& c = GetParam();
  MakeDialog({"Communications Port (COM1)", "USB Serial Port (COM12)"});
  ASSERT_NE(OpenManager(), nullptr);
  HWND list = List();
  ASSERT_TRUE(ClickRow(list, "COM12"));
  ASSERT_TRUE(WaitFor([&] { return Selected(list) == std::vector<std::string>{"COM12"}; }, 5000));

  SetDevices({"USB Serial Port (COM12)", "Bluetooth Link (COM8)"});
  DEV_BROADCAST_PORT_W port = {};
  port.dbcp_size = sizeof port;
  port.dbcp_devicetype = DBT_DEVTYP_PORT;
  SendMessageW(manager, WM_DEVICECHANGE, c.event,
               c.event == DBT_DEVNODES_CHANGED ? 0 : reinterpret_cast<LPARAM>(&port));

  const std::vector<Row> before = {{"COM1", "Communications Port (COM1)"},
                                   {"COM12", "USB Serial Port (COM12)"}};
  const std::vector<Row> after = {{"COM12", "USB Serial Port (COM12)"},
                                  {"COM8", "Bluetooth Link (COM8)"}};
  EXPECT_EQ(Rows(list), c.rebuilt ? after : before);
  EXPECT_EQ(Selected(list), c.rebuilt ? std::vector<std::string>{}
                                      : std::vector<std::string>{"COM12"});
  EXPECT_EQ(SourceCalls(), c.rebuilt ? 2 : 1);

  ASSERT_TRUE(Click(GetDlgItem(manager, IDOK)));
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(run->Selection(IDC_COM_PORT), c.rebuilt ? 3 : 11);
  EXPECT_EQ(Display(), c.rebuilt ? "" : "COM Port change: COM12 \r\n");
}

INSTANTIATE_TEST_SUITE_P(Events, DeviceChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
