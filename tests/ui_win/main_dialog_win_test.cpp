// The main dialog on Windows, run as the program runs it (modal, on a
// thread of its own) under wine: its initial state, the list handlers, the
// Program button's checks, whole downloads against the in-process virtual
// target, the worker's boxes answered by real keys and clicks, and closing
// while a download runs.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <regex>
#include <sstream>
#include <fstream>

#include "dialog_driver.h"
#include "fakes.h"
#include "inprocess_channel.h"
#include "dialog_cases.h"
#include "row_pause.h"
#include "sample_images.h"
#include "target.h"
#include "temp_dir.h"
#include "ui_win/resource.h"
#include "version.h"

using namespace uiwin;
using namespace dialogtest;

namespace {

// The box of the dialog's own (owned by it) that is shown now, or null.
HWND OwnBox(HWND dialog) {
  struct S {
    HWND owner, found = nullptr;
  } s{dialog};
  EnumWindows(
      [](HWND w, LPARAM c) -> BOOL {
        auto* s = reinterpret_cast<S*>(c);
        if (IsWindowVisible(w) && GetWindow(w, GW_OWNER) == s->owner) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// A box of the worker's: shown, with no owner, on another thread than the
// dialog's.
HWND WorkerBox(DWORD dialogThread) {
  struct S {
    DWORD dialogThread;
    HWND found = nullptr;
  } s{dialogThread};
  EnumWindows(
      [](HWND w, LPARAM c) -> BOOL {
        auto* s = reinterpret_cast<S*>(c);
        DWORD process = 0;
        const DWORD thread = GetWindowThreadProcessId(w, &process);
        wchar_t name[16] = {};
        GetClassNameW(w, name, 16);
        if (process == GetCurrentProcessId() && thread != s->dialogThread &&
            thread != GetCurrentThreadId() && IsWindowVisible(w) &&
            wcscmp(name, L"#32770") == 0 && GetWindow(w, GW_OWNER) == nullptr) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

class WinDialogTest : public ::testing::Test {
 protected:
  WinDialogTest() {
    options.productCode = 13500;
    options.appVersion = 2400;
    options.bootVersion = 2500;
    options.resetDelayMs = 300;
  }
  ~WinDialogTest() override {
    if (pause) pause->Release();
    run.reset();
  }

  void MakeDialog(int openResult = 1) {
    target = std::make_unique<vtarget::Target>(options);
    DialogSeams seams;
    seams.logFilePath = logPath;
    seams.clock = &clock;
    seams.makeChannel = [this, openResult](const PortAddress&, OperatorPrompt&,
                                           StatusSink*) -> std::unique_ptr<CCommChannel> {
      auto channel = std::make_unique<vtarget::InProcessChannel>(*target, clock);
      channel->openResult = openResult;
      channel->openError = openError;
      if (pause) return std::make_unique<PausingChannel>(std::move(channel), *pause);
      return channel;
    };
    seams.chooseFile = [this](HWND) {
      ++browseCount;
      return chosenFile;
    };
    seams.resolvePort = [](int) { return PortAddress::Serial(""); };
    seams.openFolder = [this](const std::string& folder) {
      openedFolder = folder;
      return folderOpens;
    };
    run = std::make_unique<DialogRun>(std::move(seams));
    ASSERT_NE(run->Dialog(), nullptr);
  }

  vtarget::Target& Settled() {
    std::vector<uint8_t> late;
    target->Collect(clock.NowMs() + 100, late);
    return *target;
  }
  HWND Item(int id) { return run->Item(id); }
  std::string Display() { return Text(Item(IDC_STATUS_DISPLAY)); }
  std::string Log() { return ReadFileText(logPath); }
  void StartDownload(const std::string& path) {
    SendMessageW(Item(IDC_FIRMWARE_PATH), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(Wide(path).c_str()));
    run->Press(IDC_PROGRAM);
    ASSERT_TRUE(WaitFor([&] { return run->JobRunning(); }, 5000));
  }

  TempDir dir;
  std::string logPath = dir.Path() + "\\ProcssLog.log";
  FakeClock clock;
  vtarget::Options options;
  std::unique_ptr<vtarget::Target> target;
  std::string chosenFile;
  int browseCount = 0;
  std::string openError;
  std::string openedFolder;
  bool folderOpens = true;
  std::unique_ptr<RowPause> pause;
  std::unique_ptr<DialogRun> run;
};

TEST_F(WinDialogTest, InitialState) {
  MakeDialog();
  EXPECT_EQ(Text(run->Dialog()), kAppTitle);
  HWND ports = Item(IDC_COM_PORT);
  ASSERT_EQ(SendMessageW(ports, CB_GETCOUNT, 0, 0), 15);
  for (int i = 0; i < 15; ++i) {
    wchar_t item[16] = {};
    SendMessageW(ports, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
    EXPECT_EQ(Narrow(item), "COM" + std::to_string(i + 1));
  }
  const char* rates[] = {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
  ASSERT_EQ(SendMessageW(Item(IDC_BAUD_RATE), CB_GETCOUNT, 0, 0), 8);
  for (int i = 0; i < 8; ++i) {
    wchar_t item[16] = {};
    SendMessageW(Item(IDC_BAUD_RATE), CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
    EXPECT_EQ(Narrow(item), rates[i]);
  }
  EXPECT_EQ(run->Selection(IDC_COM_PORT), 3);
  EXPECT_EQ(run->Selection(IDC_BAUD_RATE), 7);
  EXPECT_TRUE(run->Checked(IDC_RADIO_TXRX));
  EXPECT_FALSE(run->Checked(IDC_RADIO_SIGNAL));
  EXPECT_EQ(Text(Item(IDC_FIRMWARE_PATH)), "");
  EXPECT_EQ(Text(Item(IDC_PROGRESS_TEXT)), "Progress....");
  EXPECT_EQ(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(Display(), "");
  for (int id : {IDC_BROWSE, IDC_PROGRAM, IDC_SEARCH, IDC_COM_PORT, IDC_BAUD_RATE, IDOK})
    EXPECT_TRUE(Enabled(Item(id))) << id;
  // The first focus is on Browse, the first tab stop.
  EXPECT_EQ(FocusOf(run->Thread()), Item(IDC_BROWSE));
  // The system menu's items, after a separator.
  HMENU menu = GetSystemMenu(run->Dialog(), FALSE);
  ASSERT_NE(menu, nullptr);
  const int count = GetMenuItemCount(menu);
  ASSERT_GE(count, 4);
  wchar_t text[64] = {};
  EXPECT_EQ(GetMenuItemID(menu, count - 4), 0u);  // separator
  GetMenuStringW(menu, count - 3, text, 64, MF_BYPOSITION);
  EXPECT_EQ(Narrow(text), "&About Firmware Update Utility");
  GetMenuStringW(menu, count - 2, text, 64, MF_BYPOSITION);
  EXPECT_EQ(Narrow(text), "Verify after Writing");
  EXPECT_EQ(GetMenuState(menu, IDM_VERIFY, MF_BYCOMMAND) & MF_CHECKED, 0u);
  GetMenuStringW(menu, count - 1, text, 64, MF_BYPOSITION);
  EXPECT_EQ(Narrow(text), "Open Log Folder");
  // Nothing is logged at start-up.
  EXPECT_FALSE(std::filesystem::exists(logPath));
}

// A choice in either list, by message and by the operator's keys and
// mouse, is shown on the display and not logged.
TEST_F(WinDialogTest, ListChangesAreShownButNotLogged) {
  MakeDialog();
  run->Choose(IDC_COM_PORT, 6);
  run->Choose(IDC_BAUD_RATE, 3);
  EXPECT_EQ(Display(), "COM Port change: COM7 \r\nBaud Rate change: 9600 \r\n");

  // The mouse opens the COM Port list, the keys pick the next item below
  // and close it.
  SetWindowTextW(Item(IDC_STATUS_DISPLAY), L"");
  ASSERT_TRUE(Click(Item(IDC_COM_PORT)));
  ASSERT_TRUE(WaitFor([&] { return SendMessageW(Item(IDC_COM_PORT), CB_GETDROPPEDSTATE, 0, 0) != 0; }, 5000));
  ASSERT_TRUE(Keys(run->Dialog(), "Down Return"));
  ASSERT_TRUE(WaitFor([&] { return Display() == "COM Port change: COM8 \r\n"; }, 5000)) << Display();
  EXPECT_EQ(run->Selection(IDC_COM_PORT), 7);
  // With the focus on the closed Baud Rate list, Up picks the rate above.
  SendMessageW(run->Dialog(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_BAUD_RATE)), TRUE);
  ASSERT_TRUE(Keys(run->Dialog(), "Up"));
  ASSERT_TRUE(WaitFor([&] { return Display().find("Baud Rate change: 4800 \r\n") != std::string::npos; }, 5000))
      << Display();
  EXPECT_FALSE(std::filesystem::exists(logPath));
}

// Browse: the chosen path goes into the field; cancelled, the exchange to
// the controls puts back what the dialog holds (a radio checked and a path
// typed since the last Program revert).
TEST_F(WinDialogTest, BrowseExchangesToTheControls) {
  MakeDialog();
  chosenFile = "C:\\firmware\\app.bin";
  ASSERT_TRUE(Click(Item(IDC_BROWSE)));
  ASSERT_TRUE(WaitFor([&] { return Text(Item(IDC_FIRMWARE_PATH)) == chosenFile; }, 5000));
  EXPECT_EQ(browseCount, 1);

  chosenFile.clear();
  ASSERT_TRUE(Click(Item(IDC_RADIO_SIGNAL)));
  ASSERT_TRUE(WaitFor([&] { return run->Checked(IDC_RADIO_SIGNAL); }, 5000));
  SetWindowTextW(Item(IDC_FIRMWARE_PATH), L"typed.bin");
  ASSERT_TRUE(Click(Item(IDC_BROWSE)));
  ASSERT_TRUE(WaitFor([&] { return browseCount == 2; }, 5000));
  ASSERT_TRUE(WaitFor([&] { return run->Checked(IDC_RADIO_TXRX); }, 5000));
  EXPECT_EQ(Text(Item(IDC_FIRMWARE_PATH)), "C:\\firmware\\app.bin");
  EXPECT_EQ(Display(), "");
  EXPECT_FALSE(std::filesystem::exists(logPath));
}

struct CloseCase {
  const char* name;
  int focus;             // the control with the focus
  const char* keys;      // pressed there
  INT_PTR result;        // how the dialog ends
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseTest : public WinDialogTest, public ::testing::WithParamInterface<CloseCase> {};

// Enter in a control that is no push button presses Exit; Escape closes
// as well; alt+F4 is the system menu's Close.
TEST_P(CloseTest, KeysCloseTheDialog) {
  const CloseCase& c = GetParam();
  MakeDialog();
  SendMessageW(run->Dialog(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(c.focus)), TRUE);
  ASSERT_TRUE(WaitFor([&] { return FocusOf(run->Thread()) == Item(c.focus); }, 5000));
  ASSERT_TRUE(Keys(run->Dialog(), c.keys));
  ASSERT_TRUE(run->WaitEnded(10000));
  EXPECT_EQ(run->Result(), c.result);
  EXPECT_EQ(browseCount, 0);
}

const CloseCase kCloseCases[] = {
    {"enter_in_path", IDC_FIRMWARE_PATH, "Return", IDOK},
    {"enter_in_status_display", IDC_STATUS_DISPLAY, "Return", IDOK},
    {"enter_on_exit", IDOK, "Return", IDOK},
    {"escape", IDC_FIRMWARE_PATH, "Escape", IDCANCEL},
    {"alt_f4", IDC_BROWSE, "alt+F4", IDCANCEL},
};
INSTANTIATE_TEST_SUITE_P(Keys, CloseTest, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Enter on the focused Browse presses Browse, not Exit.
TEST_F(WinDialogTest, EnterPressesTheFocusedButton) {
  MakeDialog();
  ASSERT_EQ(FocusOf(run->Thread()), Item(IDC_BROWSE));
  ASSERT_TRUE(Keys(run->Dialog(), "Return"));
  ASSERT_TRUE(WaitFor([&] { return browseCount == 1; }, 5000));
  EXPECT_FALSE(run->Ended());
}

// About: from the system menu and from F1; OK closes it.
TEST_F(WinDialogTest, AboutFromTheSystemMenuAndF1) {
  MakeDialog();
  for (bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "F1" : "system menu");
    if (byKey) {
      ASSERT_TRUE(Keys(run->Dialog(), "F1"));
    } else {
      PostMessageW(run->Dialog(), WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    }
    HWND about = WaitForWindow("About");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(GetWindow(about, GW_OWNER), run->Dialog());
    std::vector<std::string> texts;
    for (HWND c = GetWindow(about, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
      texts.push_back(Text(c));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Firmware Update Utility"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Ver 2.1"), texts.end());
    // While it is open the main dialog takes no input.
    EXPECT_FALSE(Enabled(run->Dialog()));
    ASSERT_TRUE(Click(GetDlgItem(about, IDOK)));
    ASSERT_TRUE(WaitFor([&] { return FindWindowNow("About") == nullptr; }, 5000));
    ASSERT_TRUE(WaitFor([&] { return Enabled(run->Dialog()); }, 5000));
  }
}

// The two items of the system menu: the read-back switch, checked and
// unchecked; the log's folder, opened, or named in a box when nothing
// opens it.
TEST_F(WinDialogTest, SystemMenuItems) {
  MakeDialog();
  HMENU menu = GetSystemMenu(run->Dialog(), FALSE);
  SendMessageW(run->Dialog(), WM_SYSCOMMAND, IDM_VERIFY, 0);
  EXPECT_NE(GetMenuState(menu, IDM_VERIFY, MF_BYCOMMAND) & MF_CHECKED, 0u);
  SendMessageW(run->Dialog(), WM_SYSCOMMAND, IDM_VERIFY, 0);
  EXPECT_EQ(GetMenuState(menu, IDM_VERIFY, MF_BYCOMMAND) & MF_CHECKED, 0u);

  SendMessageW(run->Dialog(), WM_SYSCOMMAND, IDM_LOG_FOLDER, 0);
  EXPECT_EQ(openedFolder, dir.Path());
  EXPECT_EQ(OwnBox(run->Dialog()), nullptr);

  folderOpens = false;
  PostMessageW(run->Dialog(), WM_SYSCOMMAND, IDM_LOG_FOLDER, 0);
  ASSERT_TRUE(WaitFor([&] { return OwnBox(run->Dialog()) != nullptr; }, 5000));
  HWND box = OwnBox(run->Dialog());
  EXPECT_EQ(Text(box), kAppTitle);
  EXPECT_NE(BoxText(box).find(logPath), std::string::npos) << BoxText(box);
  ASSERT_TRUE(Keys(box, "Return"));
  ASSERT_TRUE(WaitFor([&] { return OwnBox(run->Dialog()) == nullptr; }, 5000));
  // The path is on the clipboard, to paste into a file manager.
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  const std::string pasted = data ? Narrow(static_cast<const wchar_t*>(GlobalLock(data))) : "";
  if (data) GlobalUnlock(data);
  CloseClipboard();
  EXPECT_EQ(pasted, logPath);
}

TEST_F(WinDialogTest, EmptyPathOnlyShowsItsBox) {
  MakeDialog();
  ASSERT_TRUE(Click(Item(IDC_PROGRAM)));
  ASSERT_TRUE(WaitFor([&] { return OwnBox(run->Dialog()) != nullptr; }, 5000));
  HWND box = OwnBox(run->Dialog());
  EXPECT_EQ(Text(box), kAppTitle);
  EXPECT_EQ(BoxText(box), "Error opening HEX file for input!");
  ASSERT_TRUE(Keys(box, "Return"));
  ASSERT_TRUE(WaitFor([&] { return OwnBox(run->Dialog()) == nullptr; }, 5000));
  EXPECT_FALSE(run->JobRunning());
  EXPECT_FALSE(std::filesystem::exists(logPath));
}

TEST_F(WinDialogTest, PortThatCannotBeOpenedStartsNoJob) {
  openError = "COM4 is held by another program";
  MakeDialog(/*openResult=*/0);
  const std::string path = dir.Bin("app.bin", PicHex(13500, 2500));
  SetWindowTextW(Item(IDC_FIRMWARE_PATH), Wide(path).c_str());
  run->Press(IDC_PROGRAM);
  ASSERT_TRUE(WaitFor([&] { return OwnBox(run->Dialog()) != nullptr; }, 5000));
  HWND box = OwnBox(run->Dialog());
  EXPECT_EQ(Text(box), "Channel");
  EXPECT_EQ(BoxText(box), "Port Open Fail");
  EXPECT_EQ(Display(), "Channel already open! \r\nCOM4 is held by another program \r\n");
  ASSERT_TRUE(Click(GetDlgItem(box, IDOK)));
  ASSERT_TRUE(WaitFor([&] { return OwnBox(run->Dialog()) == nullptr; }, 5000));
  EXPECT_FALSE(run->JobRunning());
  EXPECT_TRUE(InOrder(Log(), {" >> Firmware Download Process Start!!  \r\n ",
                              " >> Port Open Fail  \r\n "}));
}

// A download started by a click on Program: the five controls are
// disabled while it runs and come back at its end; the display, the
// progress and the log tell it in order.
TEST_F(WinDialogTest, CompleteDownloadFromAClickOnProgram) {
  MakeDialog();
  SendMessageW(Item(IDC_STATUS_DISPLAY), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"from before\r\n"));
  const std::string path = dir.Bin("app.bin", PicHex(13500, 2500));
  SetWindowTextW(Item(IDC_FIRMWARE_PATH), Wide(path).c_str());
  ASSERT_TRUE(Click(Item(IDC_PROGRAM)));
  ASSERT_TRUE(WaitFor([&] { return run->JobRunning(); }, 5000));
  for (int id : {IDC_BROWSE, IDC_PROGRAM, IDC_SEARCH, IDC_COM_PORT, IDC_BAUD_RATE})
    EXPECT_FALSE(Enabled(Item(id))) << id;
  for (int id : {IDOK, IDC_RADIO_TXRX, IDC_RADIO_SIGNAL, IDC_FIRMWARE_PATH, IDC_STATUS_DISPLAY})
    EXPECT_TRUE(Enabled(Item(id))) << id;
  ASSERT_TRUE(run->WaitForJobEnd());
  for (int id : {IDC_BROWSE, IDC_PROGRAM, IDC_SEARCH, IDC_COM_PORT, IDC_BAUD_RATE})
    EXPECT_TRUE(Enabled(Item(id))) << id;

  const std::string display = Display();
  EXPECT_EQ(display.find("from before"), std::string::npos);
  EXPECT_TRUE(InOrder(display, {"[Message] : Waiting for Hardware Reset..\r\n",
                                "[Message] : Found MicroProcessor (ID:0x00ff, PI:0x03)\r\n",
                                "[Message] : Application Firmware Download \r\n",
                                "[Message] : Successfully Done !!\r\n"}));
  EXPECT_EQ(Text(Item(IDC_PROGRESS_TEXT)), "Programing Successfully...100%");
  EXPECT_EQ(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0), 100);
  EXPECT_TRUE(InOrder(Log(), {" >> Firmware Download Process Start!!  \r\n ",
                              " >> Download Info. Port : 4, BaudRate : 115200, SignalType : 0  \r\n ",
                              " >> Download File : " + path + "   \r\n ",
                              " >> [Message] : Waiting for Hardware Reset..\r\n ",
                              " >> [Message] : Successfully Done !!\r\n ",
                              " >> Flash Program Success! \r\n "}));
  EXPECT_EQ(WorkerBox(run->Thread()), nullptr);
  EXPECT_EQ(Settled().AppVersion(), 2500);
  EXPECT_FALSE(target->HostIsOpen());
}

// ---- the worker's boxes, answered as a person answers them --------------------

enum class Answer { Enter, Space, Escape, ClickOk, ClickYes, ClickNo };

struct BoxCase {
  const char* name;
  uint16_t bootVersion;  // the target's; 2500 is current for its product
  uint16_t fileProduct, fileVersion;
  uint8_t versionUpper;  // non-zero: the file's version flag is 0
  bool damaged;          // the file fails its check before the first preamble
  const char* caption;
  UINT icon;             // MB_ICON...: the icon's resource in the box
  const char* textStart;
  Answer answer;
  bool programmed;   // the job writes the file
  const char* note;  // what the display says the target holds, or null
  bool noVersion = false;
};
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

const BoxCase kBoxCases[] = {
    {"error", 2500, 13500, 2500, 0, true, "Error", MB_ICONERROR, "File Loading Fail",
     Answer::Enter, false, nullptr},
    {"information", 2500, 13500, 2500, 1, false, "File Version", MB_ICONINFORMATION,
     "Wrong firmware file!", Answer::Space, false,
     "[Notice] : Restart Command Send: the target leaves its bootloader and "
     "runs the application it holds. \r\n"},
    {"bootloader_notice", 2000, 13500, 2500, 0, false, "BootLoader", MB_ICONINFORMATION,
     "BootLoader is updated with the latest version.", Answer::ClickOk, true, nullptr},
    {"product_code_yes", 2500, 13600, 2500, 0, false, "Product Code", MB_ICONWARNING,
     "Product code error.", Answer::Enter, true, nullptr},
    {"product_code_no", 2500, 13600, 2500, 0, false, "Product Code", MB_ICONWARNING,
     "Product code error.", Answer::ClickNo, false, kTargetWaitingNote},
    {"older_version_yes", 2500, 13500, 2300, 0, false, "Product Code", MB_ICONQUESTION,
     "The firmware file to be updated is lower", Answer::ClickYes, true, nullptr},
    {"older_version_no", 2500, 13500, 2300, 0, false, "Product Code", MB_ICONQUESTION,
     "The firmware file to be updated is lower", Answer::ClickNo, false, kTargetWaitingNote},
    // No by default: Enter declines (the unit is restarted).
    {"unknown_product_enter", 2500, 13500, 2500, 0, false, "BootLoader", MB_ICONWARNING,
     "The equipment did not report its product code.", Answer::Enter, false, nullptr, true},
};

class WorkerBoxTest : public WinDialogTest, public ::testing::WithParamInterface<BoxCase> {};

// Every kind of box the download raises from its worker has no owner,
// comes to the front with the keyboard, is answered with the keyboard or
// the mouse, and the job goes on to its end; the dialog stays usable while
// the box waits.
TEST_P(WorkerBoxTest, AnsweredByKeyOrMouse) {
  const BoxCase& c = GetParam();
  options.bootVersion = c.bootVersion;
  options.faults.noVersionReply = c.noVersion;
  MakeDialog();
  const std::string hex = PicHex(c.fileProduct, c.fileVersion, c.versionUpper);
  const std::string path = dir.Bin("app.bin", c.damaged ? hex.substr(0, hex.rfind(':')) : hex);
  StartDownload(path);
  HWND box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = WorkerBox(run->Thread())) != nullptr; }, 60000));
  EXPECT_EQ(Text(box), c.caption);
  EXPECT_EQ(BoxText(box).rfind(c.textStart, 0), 0u) << BoxText(box);
  EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
  // Yes and No for a question, OK alone otherwise; the style's icon.
  const bool question = c.icon == MB_ICONWARNING || c.icon == MB_ICONQUESTION;
  EXPECT_EQ(GetDlgItem(box, IDYES) != nullptr, question);
  EXPECT_EQ(GetDlgItem(box, IDNO) != nullptr, question);
  EXPECT_EQ(GetDlgItem(box, IDOK) != nullptr, !question);
  const LPCWSTR icons[][2] = {{MAKEINTRESOURCEW(MB_ICONERROR), IDI_HAND},
                              {MAKEINTRESOURCEW(MB_ICONINFORMATION), IDI_ASTERISK},
                              {MAKEINTRESOURCEW(MB_ICONWARNING), IDI_EXCLAMATION},
                              {MAKEINTRESOURCEW(MB_ICONQUESTION), IDI_QUESTION}};
  for (const auto& icon : icons) {
    if (icon[0] != MAKEINTRESOURCEW(c.icon)) continue;
    // The box's icon control (0x0440) shows the system's icon of the style.
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(GetDlgItem(box, 0x0440), STM_GETICON, 0, 0)),
              LoadIconW(nullptr, icon[1]));
  }
  // In front, with the keyboard.
  EXPECT_TRUE(WaitFor([&] { return GetForegroundWindow() == box; }, 5000));
  // The dialog takes input meanwhile.
  EXPECT_TRUE(Enabled(run->Dialog()));

  switch (c.answer) {
    case Answer::Enter: ASSERT_TRUE(Keys(box, "Return")); break;
    case Answer::Space: ASSERT_TRUE(Keys(box, "space")); break;
    case Answer::Escape: ASSERT_TRUE(Keys(box, "Escape")); break;
    case Answer::ClickOk: ASSERT_TRUE(Click(GetDlgItem(box, IDOK))); break;
    case Answer::ClickYes: ASSERT_TRUE(Click(GetDlgItem(box, IDYES))); break;
    case Answer::ClickNo: ASSERT_TRUE(Click(GetDlgItem(box, IDNO))); break;
  }
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(box) || !Visible(box); }, 10000))
      << "the box took no answer";
  ASSERT_TRUE(run->WaitForJobEnd());
  EXPECT_EQ(WorkerBox(run->Thread()), nullptr);
  const std::string display = Display();
  EXPECT_EQ(display.find("Successfully Done") != std::string::npos, c.programmed) << display;
  EXPECT_EQ(Settled().AppVersion(), c.programmed ? c.fileVersion : options.appVersion);
  if (c.note) {
    EXPECT_NE(display.find(c.note), std::string::npos) << display;
  }
  EXPECT_FALSE(run->Ended());
  EXPECT_FALSE(target->HostIsOpen());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, WorkerBoxTest, ::testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- stopping a running download ----------------------------------------------

class StopTest : public WinDialogTest, public ::testing::WithParamInterface<StopCase> {};

// Closing during a download (a click on Exit) asks first. No keeps it
// running; Yes stops it, the dialog handling the worker's reports while it
// waits. During the bootloader pass a stop waits for the pass's end, with
// the dialog open and its settings disabled, and a second confirmed
// closing aborts at once.
TEST_P(StopTest, ClosingAsksFirst) {
  const StopCase& c = GetParam();
  if (c.bootloader) options.bootVersion = 2000;
  pause = std::make_unique<RowPause>(2);  // after one row has gone out
  MakeDialog();
  StartDownload(dir.Bin("app.bin", PicHex(13500, 2500)));
  if (c.bootloader) {
    HWND notice = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (notice = WorkerBox(run->Thread())) != nullptr; }, 60000));
    ASSERT_TRUE(Keys(notice, "Return"));  // the bootloader notice
  }
  ASSERT_TRUE(WaitFor([&] { return pause->Reached(); }, 60000));

  std::vector<std::string> seen;
  for (size_t i = 0; i < c.answers.size(); ++i) {
    ASSERT_TRUE(Click(Item(IDOK)));
    HWND question = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (question = OwnBox(run->Dialog())) != nullptr; }, 10000));
    seen.push_back(BoxText(question));
    // Yes by a click on Yes; No by Enter (No is the default).
    if (c.answers[i]) {
      ASSERT_TRUE(Click(GetDlgItem(question, IDYES)));
    } else {
      ASSERT_TRUE(Keys(question, "Return"));
    }
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(question) || !Visible(question); }, 10000));
    if (i + 1 < c.answers.size()) {
      // The next closing comes once the dialog takes input again.
      ASSERT_TRUE(WaitFor([&] { return Enabled(run->Dialog()); }, 10000));
    }
  }
  ASSERT_EQ(seen.size(), c.questions.size());
  for (size_t i = 0; i < c.questions.size(); ++i) EXPECT_TRUE(IsQuestion(seen[i], c.questions[i])) << i;

  if (c.waitsForPass) {
    ASSERT_TRUE(WaitFor([&] { return Display().find(kStopWaitsLineText) != std::string::npos; }, 5000))
        << Display();
    EXPECT_FALSE(run->Ended());
    for (int id : {IDC_BROWSE, IDC_RADIO_TXRX, IDC_RADIO_SIGNAL, IDC_COM_PORT, IDC_SEARCH,
                   IDC_BAUD_RATE, IDC_PROGRAM, IDC_FIRMWARE_PATH})
      EXPECT_FALSE(Enabled(Item(id))) << id;
    EXPECT_TRUE(Enabled(Item(IDOK)));
  }
  // A confirmed stop that is not held lets the paused row go by itself;
  // otherwise the row is let go here. (Letting it go at once after a Yes
  // could let the job run on before the dialog has made the stop.)
  if (!c.answers.back() || c.waitsForPass) pause->Release();
  if (c.closes) {
    ASSERT_TRUE(run->WaitEnded(60000));
    EXPECT_EQ(run->Result(), IDOK);
  } else {
    ASSERT_TRUE(run->WaitForJobEnd());
    EXPECT_FALSE(run->Ended());
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("[Error] : Download stopped by the operator!") != std::string::npos,
            !c.programmed) << log;
  EXPECT_EQ(Settled().AppVersion(), c.programmed ? 2500 : options.appVersion);
  if (c.bootloader) {
    const size_t success = log.find(" >> Flash Program Success!");
    EXPECT_EQ(success != std::string::npos && success < log.find(" >> Flash Program Fail!"),
              c.bootloaderComplete) << log;
  }
  EXPECT_FALSE(target->HostIsOpen());
}

INSTANTIATE_TEST_SUITE_P(Confirmed, StopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing while the worker waits for its box: the box is answered for the
// operator (No), the job stops, and the dialog closes.
TEST_F(WinDialogTest, ClosingWhileTheWorkerWaitsForABoxStopsTheJob) {
  MakeDialog();
  StartDownload(dir.Bin("other.bin", PicHex(13600, 2500)));
  HWND box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = WorkerBox(run->Thread())) != nullptr; }, 60000));
  PostMessageW(run->Dialog(), WM_COMMAND, IDCANCEL, 0);  // Escape
  HWND question = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (question = OwnBox(run->Dialog())) != nullptr; }, 10000));
  EXPECT_EQ(BoxText(question), kStopQuestionText);
  ASSERT_TRUE(Click(GetDlgItem(question, IDYES)));
  ASSERT_TRUE(run->WaitEnded(30000));
  EXPECT_EQ(run->Result(), IDCANCEL);
  EXPECT_EQ(WorkerBox(run->Thread()), nullptr);
  EXPECT_EQ(Settled().ProductCode(), 13500);
  EXPECT_FALSE(target->HostIsOpen());
}

// A stop question still open when the job ends by itself has nothing left
// to ask: it is withdrawn, and the dialog stays open with the job's end.
TEST_F(WinDialogTest, StopQuestionIsWithdrawnWhenTheJobEnds) {
  pause = std::make_unique<RowPause>(2);
  MakeDialog();
  StartDownload(dir.Bin("app.bin", PicHex(13500, 2500)));
  ASSERT_TRUE(WaitFor([&] { return pause->Reached(); }, 60000));
  PostMessageW(run->Dialog(), WM_COMMAND, IDOK, 0);
  HWND question = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (question = OwnBox(run->Dialog())) != nullptr; }, 10000));
  pause->Release();
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(question) || !Visible(question); }, 60000));
  ASSERT_TRUE(run->WaitForJobEnd());
  EXPECT_FALSE(run->Ended());
  EXPECT_NE(Display().find("Successfully Done"), std::string::npos);
}

}  // namespace

namespace {

// A file whose name is beyond ASCII, typed into the path field: the job
// opens it and the log names it as typed (UTF-8).
TEST_F(WinDialogTest, FileNameBeyondAscii) {
  MakeDialog();
  const std::string ascii = dir.Bin("app.bin", PicHex(13500, 2500));
  const std::string path = dir.Path() + "\\Fürmwäre \xE6\x97\xA5\xE6\x9C\xAC.bin";
  std::filesystem::copy_file(std::filesystem::path(Wide(ascii)),
                             std::filesystem::path(Wide(path)));
  StartDownload(path);
  ASSERT_TRUE(run->WaitForJobEnd());
  EXPECT_NE(Display().find("[Message] : Successfully Done !!"), std::string::npos) << Display();
  EXPECT_NE(Log().find(" >> Download File : " + path + "   \r\n"), std::string::npos) << Log();
  EXPECT_EQ(Settled().AppVersion(), 2500);
}

}  // namespace

namespace {

// A long job's lines are all shown: more than the edit control's default
// 32 KB, each one logged too.
TEST_F(WinDialogTest, TheDisplayKeepsEveryLineOfALongJob) {
  MakeDialog();
  std::string expected;
  for (int i = 0; i < 600; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "[Message] : Row %04d written, acknowledged by the target \r\n", i);
    const std::string text = line;
    // As the worker reports: a line sent to the dialog, handled before
    // the send returns.
    SendMessageW(run->Dialog(), WM_STATUS_LINE, reinterpret_cast<WPARAM>(&text), 0);
    expected += text;
  }
  ASSERT_GT(expected.size(), 32768u);
  const std::string display = Display();
  EXPECT_EQ(display.size(), expected.size());
  // Compared whole without printing 35000 characters when they differ.
  EXPECT_TRUE(display == expected) << "the display ends with: "
                                   << display.substr(display.size() - std::min<size_t>(display.size(), 120));
  EXPECT_NE(Log().find("Row 0599 written"), std::string::npos);
}

}  // namespace
