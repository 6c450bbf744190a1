// The three dialogs on Windows laid out as their templates say: every
// control where its template puts it and as large, converted by the
// dialog's own base units (MapDialogRect: the dialog's font), and each
// dialog's client area as large as its template. The templates' numbers
// are repeated here from quorvel-fwupdate.rc.in, so a template changed by
// accident shows here.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <vector>

#include "dialog_driver.h"
#include "temp_dir.h"
#include "ui_win/resource.h"

using namespace uiwin;

namespace {

// A control of a template: its class, its id, or for one without an id
// (IDC_STATIC) the start of its text; its rectangle in dialog units.
struct Control {
  const char* className;
  int id;              // kNoId: found by class and text
  const char* text;    // the text a control without id starts with; nullptr
                       // for the icon
  int x, y, w, h;
};
constexpr int kNoId = -1;

struct Layout {
  int w, h;  // the client area
  std::vector<Control> controls;
};

const Layout kMainDialog = {
    387, 201,
    {
        {"Button", IDC_BROWSE, "", 330, 7, 50, 14},
        {"Button", IDC_RADIO_TXRX, "", 187, 42, 126, 11},
        {"Button", IDC_RADIO_SIGNAL, "", 187, 58, 81, 11},
        {"ComboBox", IDC_COM_PORT, "", 60, 38, 71, 145},
        {"Button", IDC_SEARCH, "", 136, 38, 29, 14},
        {"ComboBox", IDC_BAUD_RATE, "", 59, 56, 71, 113},
        {"Button", IDC_PROGRAM, "", 330, 35, 50, 14},
        {"Button", IDOK, "", 330, 64, 50, 14},
        {"Edit", IDC_FIRMWARE_PATH, "", 7, 7, 317, 14},
        {"Edit", IDC_STATUS_DISPLAY, "", 7, 93, 373, 76},
        {"msctls_progress32", IDC_PROGRESS, "", 7, 185, 373, 9},
        {"Static", kNoId, "COM Port", 16, 38, 33, 14},
        {"Static", kNoId, "Baud Rate", 15, 56, 35, 13},
        {"Static", kNoId, "Status Display", 7, 83, 67, 8},
        {"Static", IDC_PROGRESS_TEXT, "", 7, 173, 144, 8},
        {"Button", kNoId, "Interface Type", 178, 24, 145, 54},
        {"Button", kNoId, "COM Port Setup", 7, 24, 164, 54},
    }};

const Layout kAboutBox = {
    222, 78,
    {
        {"Static", kNoId, nullptr, 14, 14, 20, 20},
        {"Static", kNoId, "Firmware Update Utility", 47, 17, 154, 8},
        {"Button", IDOK, "", 165, 57, 50, 14},
        {"Static", kNoId, "Ver ", 47, 34, 42, 8},
    }};

const Layout kComPortManager = {
    314, 126,
    {
        {"Button", IDOK, "", 197, 104, 50, 14},
        {"Button", IDCANCEL, "", 257, 104, 50, 14},
        {"SysListView32", IDC_PORT_LIST, "", 7, 7, 300, 93},
    }};

std::string ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return Narrow(name);
}

bool IsIcon(HWND window) {
  return ClassOf(window) == "Static" &&
         (GetWindowLongW(window, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
}

std::vector<HWND> Children(HWND dialog) {
  std::vector<HWND> children;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    children.push_back(c);
  return children;
}

HWND Find(HWND dialog, const Control& c) {
  if (c.id != kNoId) return GetDlgItem(dialog, c.id);
  for (HWND child : Children(dialog)) {
    if (ClassOf(child) != c.className) continue;
    if (c.text == nullptr ? IsIcon(child) : Text(child).rfind(c.text, 0) == 0) return child;
  }
  return nullptr;
}

// A rectangle in pixels of the dialog's client area.
RECT ClientRectOf(HWND dialog, RECT screen) {
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&screen), 2);
  return screen;
}

std::string Describe(const RECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ") " +
         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// Position and size within 1 pixel.
::testing::AssertionResult Near(const RECT& actual, const RECT& expected) {
  const int d[] = {actual.left - expected.left, actual.top - expected.top,
                   (actual.right - actual.left) - (expected.right - expected.left),
                   (actual.bottom - actual.top) - (expected.bottom - expected.top)};
  for (int v : d)
    if (std::abs(v) > 1)
      return ::testing::AssertionFailure() << Describe(actual) << " is not " << Describe(expected);
  return ::testing::AssertionSuccess();
}

// Whether the program runs under wine (its ntdll tells its version).
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The height a closed drop-down list takes in the system's font, before a
// dialog gives it its own.
int SystemFontComboHeight() {
  HWND combo = CreateWindowExW(0, L"ComboBox", L"", WS_POPUP | CBS_DROPDOWNLIST | WS_VSCROLL,
                               0, 0, 100, 200, nullptr, nullptr, GetModuleHandleW(nullptr),
                               nullptr);
  RECT r{};
  GetWindowRect(combo, &r);
  DestroyWindow(combo);
  return r.bottom - r.top;
}

void ExpectLayout(HWND dialog, const Layout& layout) {
  RECT client{};
  GetClientRect(dialog, &client);
  RECT expected{0, 0, layout.w, layout.h};
  MapDialogRect(dialog, &expected);
  EXPECT_TRUE(Near(client, expected)) << "client area";

  // No control beyond the table's.
  EXPECT_EQ(Children(dialog).size(), layout.controls.size());
  for (const Control& c : layout.controls) {
    const std::string name =
        std::string(c.className) + " " +
        (c.id != kNoId ? std::to_string(c.id) : c.text ? "'" + std::string(c.text) + "'" : "icon");
    SCOPED_TRACE(name);
    HWND control = Find(dialog, c);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(ClassOf(control), c.className);
    RECT want{c.x, c.y, c.x + c.w, c.y + c.h};
    MapDialogRect(dialog, &want);
    if (c.text == nullptr) {
      // An icon control takes the size of its icon.
      want.right = want.left + GetSystemMetrics(SM_CXICON);
      want.bottom = want.top + GetSystemMetrics(SM_CYICON);
    }
    RECT screen{};
    GetWindowRect(control, &screen);
    RECT got = ClientRectOf(dialog, screen);
    if (c.className == std::string("ComboBox")) {
      // The template's height is the open list's; closed, a list is as high
      // as the system makes it.
      RECT dropped{};
      SendMessageW(control, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
      RECT open = ClientRectOf(dialog, dropped);
      // Wine answers with the open list's height alone (from the list's
      // top, without the closed box): the template's height less the
      // closed box's as it was when the control was made, in the system's
      // font before the dialog's was set.
      if (UnderWine()) open.bottom += SystemFontComboHeight();
      // Closed: its position and width (its height taken as the template's).
      EXPECT_TRUE(Near(RECT{got.left, got.top, got.right, got.top + (want.bottom - want.top)},
                       want))
          << "closed, " << Describe(got);
      EXPECT_TRUE(Near(open, want)) << "open; closed " << Describe(got);
    } else {
      EXPECT_TRUE(Near(got, want));
    }
  }
}

class LayoutTest : public ::testing::Test {
 protected:
  void MakeDialog() {
    DialogSeams seams;
    seams.logFilePath = dir.Path() + "\\ProcssLog.log";
    seams.portSource = [] {
      return std::vector<std::string>{"Communications Port (COM1)", "USB Serial Port (COM3)"};
    };
    run = std::make_unique<DialogRun>(std::move(seams));
    ASSERT_NE(run->Dialog(), nullptr);
  }

  TempDir dir;
  std::unique_ptr<DialogRun> run;
};

TEST_F(LayoutTest, MainDialog) {
  MakeDialog();
  ExpectLayout(run->Dialog(), kMainDialog);
}

TEST_F(LayoutTest, AboutBox) {
  MakeDialog();
  PostMessageW(run->Dialog(), WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
  HWND about = WaitForWindow("About");
  ASSERT_NE(about, nullptr);
  ExpectLayout(about, kAboutBox);
}

TEST_F(LayoutTest, ComPortManager) {
  MakeDialog();
  ASSERT_TRUE(Click(run->Item(IDC_SEARCH)));
  HWND manager = WaitForWindow("COM Port Manager");
  ASSERT_NE(manager, nullptr);
  ExpectLayout(manager, kComPortManager);
}

}  // namespace
