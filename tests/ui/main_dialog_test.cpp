// The main dialog: its initial state, the list handlers, the status
// display, the Program button's checks, whole downloads against the
// in-process virtual target, the worker's message boxes and closing while
// a download runs.
#include "ui/quorvel_dlg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "download/firmware_file.h"
#include "download/program_start.h"
#include "fakes.h"
#include "output/process_log.h"
#include "serial/port_claim.h"
#include "ui/about_dlg.h"
#include "vtarget.h"
#include "hex_text.h"
#include "temp_dir.h"

namespace {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- firmware files ---------------------------------------------------------


// A small PIC image: a reset vector, the product code at unit 0xC00, the
// application version at 0xC02 (version flag 1) and a few instructions.
std::string PicHex(uint16_t product, uint16_t appVersion) {
  std::string hex = HexRecord(4, 0, {0, 0});
  hex += HexRecord(0, 0, {0x00, 0x0C, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8),
                                0, 0, static_cast<uint8_t>(appVersion),
                                static_cast<uint8_t>(appVersion >> 8), 0, 0};
  for (unsigned i = 0; i < 24; ++i) bytes.insert(bytes.end(), {uint8_t(i + 1), 0x55, 0x02, 0});
  for (size_t off = 0; off < bytes.size(); off += 16) {
    hex += HexRecord(0, 0x1800 + static_cast<unsigned>(off),
                     std::vector<uint8_t>(bytes.begin() + off,
                                          bytes.begin() + std::min(bytes.size(), off + 16)));
  }
  hex += HexRecord(1, 0, {});
  return hex;
}

// ---- observing the dialog -----------------------------------------------------

struct SeenBox {
  QString caption, text;
  QMessageBox::Icon icon;
  bool owned;  // has a parent widget
};

SeenBox Describe(QMessageBox* box) {
  return {box->windowTitle(), box->text(), box->icon(), box->parentWidget() != nullptr};
}

QMessageBox* VisibleBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

// Answers every box that shows up, with `button`, and records it. Works
// for modal boxes too, since its timer runs in their event loop.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(QMessageBox::StandardButton button) {
    QObject::connect(&timer_, &QTimer::timeout, [this, button] {
      QMessageBox* box = VisibleBox();
      if (!box) return;
      seen.push_back(Describe(box));
      QAbstractButton* b = box->button(button);
      (b ? b : box->buttons().front())->click();
    });
    timer_.start(5);
  }
  std::vector<SeenBox> seen;

 private:
  QTimer timer_;
};

// Records the enabling and disabling of watched widgets, in order.
class EnableRecorder final : public QObject {
 public:
  void Watch(QWidget* w) { w->installEventFilter(this); }
  std::vector<std::string> events;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::EnabledChange) {
      auto* w = static_cast<QWidget*>(o);
      events.push_back(w->objectName().toStdString() + (w->isEnabled() ? "+" : "-"));
    }
    return false;
  }
};

// `parts` occur in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    const size_t found = text.find(p, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << p << "\nin:\n" << text;
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

class DialogTest : public ::testing::Test {
 protected:
  DialogTest() {
    options.productCode = 13500;
    options.appVersion = 2400;
    options.bootVersion = 2500;
    options.resetDelayMs = 300;
  }
  ~DialogTest() override {
    dlg.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // A dialog whose channels lead to the virtual target on `jobClock`.
  void MakeDialog(Clock* jobClock = nullptr, int openResult = 1) {
    if (!jobClock) jobClock = &clock;
    target = std::make_unique<vtarget::Target>(options);
    DialogSeams seams;
    seams.logFilePath = logPath;
    seams.clock = jobClock;
    seams.makeChannel = [this, jobClock, openResult](OperatorPrompt&, StatusSink*) {
      auto channel = std::make_unique<vtarget::InProcessChannel>(*target, *jobClock);
      channel->openResult = openResult;
      return channel;
    };
    seams.chooseFile = [this](QWidget*) { return chosenFile; };
    seams.portDevicePath = [this](int) { return claimedDevice; };
    dlg = std::make_unique<CQuorvelDlg>(std::move(seams));
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  }

  template <typename T>
  T* Child(const char* id) {
    T* w = dlg->findChild<T*>(QString::fromLatin1(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
  }
  QPushButton* Button(const char* id) { return Child<QPushButton>(id); }
  std::string Display() { return Child<QPlainTextEdit>("1001")->toPlainText().toStdString(); }
  std::string Log() {
    std::ifstream in(logPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void StartDownload(const std::string& path) {
    Child<QLineEdit>("1004")->setText(QString::fromStdString(path));
    Button("1000")->click();
    ASSERT_TRUE(dlg->JobRunning());
  }
  bool WaitForJobEnd() {
    return QTest::qWaitFor([&] { return !dlg->JobRunning(); }, 60000);
  }

  TempDir dir;
  std::string logPath = dir.Path() + "/ProcssLog.log";
  FakeClock clock;
  vtarget::Options options;
  std::unique_ptr<vtarget::Target> target;
  QString chosenFile;
  std::string claimedDevice;  // the in-process target has no device
  std::unique_ptr<CQuorvelDlg> dlg;
};

// ---- initial state and the dialog's own handlers --------------------------------

TEST_F(DialogTest, InitialState) {
  MakeDialog();
  EXPECT_EQ(dlg->windowTitle(), "Firmware Update Utility Ver2.1");
  auto* com = Child<QComboBox>("1005");
  auto* baud = Child<QComboBox>("1006");
  ASSERT_EQ(com->count(), 15);
  EXPECT_EQ(com->itemText(0), "COM1");
  EXPECT_EQ(com->itemText(14), "COM15");
  EXPECT_EQ(com->currentText(), "COM4");
  QStringList rates;
  for (int i = 0; i < baud->count(); ++i) rates << baud->itemText(i);
  EXPECT_EQ(rates, QStringList({"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));
  EXPECT_EQ(baud->currentText(), "115200");
  EXPECT_TRUE(Child<QRadioButton>("1010")->isChecked());
  EXPECT_FALSE(Child<QRadioButton>("1011")->isChecked());
  EXPECT_EQ(Child<QRadioButton>("1010")->text(), "1:Tx 2:Rx 3:Gnd (Built-in USB)");
  EXPECT_EQ(Child<QRadioButton>("1011")->text(), "1:Signal 2:Vcc 3:Gnd");
  EXPECT_EQ(Child<QLineEdit>("1004")->text(), "");
  EXPECT_EQ(Child<QLabel>("1008")->text(), "Progress....");
  EXPECT_EQ(Child<QProgressBar>("1002")->value(), 0);
  EXPECT_EQ(Display(), "");
  for (const char* id : {"1003", "1000", "1007", "1"}) EXPECT_TRUE(Button(id)->isEnabled()) << id;
  EXPECT_TRUE(Button("1")->isDefault());
  EXPECT_FALSE(std::filesystem::exists(logPath));  // nothing logged at start
  EXPECT_EQ(dlg->portIndex, 3);
  EXPECT_EQ(dlg->baudIndex, 7);
  EXPECT_EQ(dlg->signalType, 0);
}

TEST(DialogLogPath, DefaultsToTheFileBesideTheExecutable) {
  CQuorvelDlg dlg;
  EXPECT_EQ(dlg.logFilePath, ExecutableDirectory() + "/ProcssLog.log");
}

TEST_F(DialogTest, ListChangesAreShownButNotLogged) {
  MakeDialog();
  auto* com = Child<QComboBox>("1005");
  auto* baud = Child<QComboBox>("1006");
  com->setCurrentIndex(6);
  baud->setCurrentIndex(3);
  EXPECT_EQ(Display(), "COM Port change: COM7 \nBaud Rate change: 9600 \n");
  EXPECT_EQ(dlg->portIndex, 6);
  EXPECT_EQ(dlg->baudIndex, 3);

  // Typed text and a list left without a selection keep the last position.
  com->lineEdit()->setText("COM99");
  // Even the text of a listed port, once the editing ends, selects nothing.
  baud->lineEdit()->setText("2400");
  emit baud->lineEdit()->editingFinished();
  com->lineEdit()->setText("COM2");
  emit com->lineEdit()->editingFinished();
  com->setCurrentIndex(-1);
  baud->setCurrentIndex(-1);
  EXPECT_EQ(dlg->portIndex, 6);
  EXPECT_EQ(dlg->baudIndex, 3);
  EXPECT_EQ(Display(), "COM Port change: COM7 \nBaud Rate change: 9600 \n");
  EXPECT_FALSE(std::filesystem::exists(logPath));
}

TEST_F(DialogTest, StatusLinesGoInAtTheCaretAndToTheLog) {
  MakeDialog();
  dlg->AppendStatus("[Message] : one \r\n");
  dlg->AppendStatus("[Message] : two");  // no line end: runs on
  dlg->AppendStatus(" more\r\n");
  EXPECT_EQ(Display(), "[Message] : one \n[Message] : two more\n");

  // The operator clicks after "one": the next line goes in there.
  auto* display = Child<QPlainTextEdit>("1001");
  QTextCursor cursor = display->textCursor();
  cursor.setPosition(static_cast<int>(std::string("[Message] : one \n").size()));
  display->setTextCursor(cursor);
  dlg->AppendStatus("[Notice] : here\r\n");
  EXPECT_EQ(Display(), "[Message] : one \n[Notice] : here\n[Message] : two more\n");

  EXPECT_TRUE(InOrder(Log(), {" >> [Message] : one \r\n ", " >> [Message] : two ",
                              " >>  more\r\n ", " >> [Notice] : here\r\n "}));
}

TEST_F(DialogTest, ProgressShowsLabelAndPercentage) {
  MakeDialog();
  Child<QLineEdit>("1004")->setText("typed, not yet taken");
  dlg->OnProgressUpdate(0, "Waiting for Hardware...");
  EXPECT_EQ(Child<QLabel>("1008")->text(), "Waiting for Hardware...0%");
  EXPECT_EQ(Child<QProgressBar>("1002")->value(), 0);
  // The exchange to the controls also rewrites the path with the field.
  EXPECT_EQ(Child<QLineEdit>("1004")->text(), "");
  dlg->OnProgressUpdate(45, "Flash Programing...");
  EXPECT_EQ(Child<QLabel>("1008")->text(), "Flash Programing...45%");
  EXPECT_EQ(Child<QProgressBar>("1002")->value(), 45);
  EXPECT_FALSE(std::filesystem::exists(logPath));
}

TEST_F(DialogTest, BrowseExchangesToTheControls) {
  MakeDialog();
  Child<QRadioButton>("1011")->click();
  Child<QLineEdit>("1004")->setText("/typed/by/hand.bin");
  chosenFile.clear();  // cancelled: the fields come back
  Button("1003")->click();
  EXPECT_TRUE(Child<QRadioButton>("1010")->isChecked());
  EXPECT_EQ(Child<QLineEdit>("1004")->text(), "");

  chosenFile = "/chosen/app.bin";
  Button("1003")->click();
  EXPECT_EQ(Child<QLineEdit>("1004")->text(), "/chosen/app.bin");
  EXPECT_EQ(dlg->firmwarePath, "/chosen/app.bin");
  EXPECT_EQ(Display(), "");
}

TEST_F(DialogTest, EnterClosesWithExchangeEscapeWithout) {
  struct Case {
    const char* focus;
    Qt::Key key;
    int result;
    QString path;  // firmwarePath after closing
  } cases[] = {
      {"1004", Qt::Key_Return, QDialog::Accepted, "/typed.bin"},
      {"1001", Qt::Key_Enter, QDialog::Accepted, "/typed.bin"},
      {"1005", Qt::Key_Return, QDialog::Accepted, "/typed.bin"},
      {"1010", Qt::Key_Return, QDialog::Accepted, "/typed.bin"},
      {"1004", Qt::Key_Escape, QDialog::Rejected, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus);
    MakeDialog();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    Child<QLineEdit>("1004")->setText("/typed.bin");
    QWidget* focus = dlg->findChild<QWidget*>(c.focus);
    focus->setFocus();
    QTest::keyClick(focus, c.key);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), c.result);
    EXPECT_EQ(dlg->firmwarePath, c.path);
  }
}

TEST_F(DialogTest, AboutBoxFromF1AndContextMenu) {
  MakeDialog();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
  std::vector<QStringList> seen;
  auto closeAbout = [&] {
    QTimer::singleShot(0, [&] {
      auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
      if (!about) return;
      QStringList texts{about->windowTitle()};
      for (QLabel* label : about->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
      seen.push_back(texts);
      about->findChild<QPushButton*>("1")->click();
    });
  };
  closeAbout();
  QTest::keyClick(dlg.get(), Qt::Key_F1);
  const QStringList expected{"About", "Firmware Update Utility", "Ver 2.1"};
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], expected);

  // The context menu of the dialog holds the same entry, and the log
  // folder's.
  QStringList entries;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QAction* a : menu->actions()) entries << a->text();
    if (!menu->actions().isEmpty()) {
      closeAbout();
      menu->actions()[0]->trigger();
    }
    menu->close();
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(dlg.get(), &event);
  EXPECT_EQ(entries, QStringList({"&About Firmware Update Utility",
                                  "Verify after Writing", "Open Log Folder"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], expected);
}

TEST_F(DialogTest, EmptyPathOnlyShowsItsBox) {
  MakeDialog();
  dlg->AppendStatus("kept\r\n");
  const std::string logBefore = Log();
  BoxAnswerer answerer(QMessageBox::Ok);
  Button("1000")->click();
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].caption, "Firmware Update Utility Ver2.1");
  EXPECT_EQ(answerer.seen[0].text, "Error opening HEX file for input!");
  EXPECT_TRUE(answerer.seen[0].owned);
  EXPECT_FALSE(dlg->JobRunning());
  EXPECT_EQ(Display(), "kept\n");
  EXPECT_EQ(Log(), logBefore);
  EXPECT_TRUE(Button("1000")->isEnabled());
}

TEST_F(DialogTest, PortThatCannotBeOpenedStartsNoJob) {
  MakeDialog(nullptr, /*openResult=*/0);
  dlg->AppendStatus("old line\r\n");
  Child<QLineEdit>("1004")->setText(QString::fromStdString(dir.Bin("app.bin", PicHex(13500, 2500))));
  BoxAnswerer answerer(QMessageBox::Ok);
  Button("1000")->click();
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].caption, "Channel");
  EXPECT_EQ(answerer.seen[0].text, "Port Open Fail");
  EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(answerer.seen[0].owned);
  EXPECT_FALSE(dlg->JobRunning());
  // The display was cleared; its own line is shown, not logged.
  EXPECT_EQ(Display(), "Channel already open! \n");
  EXPECT_TRUE(InOrder(Log(), {" >> Firmware Download Process Start!!  \r\n ",
                              " >> Port Open Fail  \r\n "}));
  EXPECT_EQ(Log().find("Channel already open!"), std::string::npos);
  EXPECT_EQ(Log().find("Download Info."), std::string::npos);
  for (const char* id : {"1003", "1000", "1007"}) EXPECT_TRUE(Button(id)->isEnabled()) << id;
}

// ---- downloads -------------------------------------------------------------------

TEST_F(DialogTest, CompleteDownloadDrivenByProgram) {
  MakeDialog();
  EnableRecorder recorder;
  for (const char* id : {"1003", "1000", "1007", "1005", "1006"})
    recorder.Watch(dlg->findChild<QWidget*>(id));
  dlg->AppendStatus("from before\r\n");
  const std::string path = dir.Bin("app.bin", PicHex(13500, 2500));

  StartDownload(path);
  // Running: the five are disabled, the rest stays usable.
  for (const char* id : {"1003", "1000", "1007"}) EXPECT_FALSE(Button(id)->isEnabled()) << id;
  EXPECT_FALSE(Child<QComboBox>("1005")->isEnabled());
  EXPECT_FALSE(Child<QComboBox>("1006")->isEnabled());
  EXPECT_TRUE(Button("1")->isEnabled());
  EXPECT_TRUE(Child<QRadioButton>("1011")->isEnabled());
  EXPECT_TRUE(Child<QLineEdit>("1004")->isEnabled());
  ASSERT_TRUE(WaitForJobEnd());

  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"1003-", "1000-", "1007-", "1005-", "1006-",
                                      "1003+", "1000+", "1007+", "1005+", "1006+"}));
  const std::string display = Display();
  EXPECT_EQ(display.find("from before"), std::string::npos);
  EXPECT_TRUE(InOrder(display, {"[Message] : Waiting for Hardware Reset..\n",
                                "[Message] : Found MicroProcessor (ID:0x00ff, PI:0x03)\n",
                                "[Message] : Application Firmware Download \n",
                                "[Message] : Successfully Done !!\n"}));
  EXPECT_EQ(Child<QLabel>("1008")->text(), "Programing Successfully...100%");
  EXPECT_EQ(Child<QProgressBar>("1002")->value(), 100);
  EXPECT_TRUE(InOrder(Log(), {" >> Firmware Download Process Start!!  \r\n ",
                              " >> Download Info. Port : 4, BaudRate : 115200, SignalType : 0  \r\n ",
                              " >> Download File : " + path + "   \r\n ",
                              " >> [Message] : Waiting for Hardware Reset..\r\n ",
                              " >> Hex File Parse Success \r\n ",
                              " >> [Message] : Successfully Done !!\r\n ",
                              " >> Flash Program Success! \r\n "}));
  EXPECT_EQ(VisibleBox(), nullptr);
  EXPECT_EQ(target->AppVersion(), 2500);
  EXPECT_FALSE(target->HostIsOpen());
}

TEST_F(DialogTest, ProductCodeQuestionIsAnsweredThroughItsBox) {
  for (const auto button : {QMessageBox::Yes, QMessageBox::No}) {
    SCOPED_TRACE(button == QMessageBox::Yes ? "Yes" : "No");
    MakeDialog();
    StartDownload(dir.Bin("other.bin", PicHex(13600, 2500)));
    ASSERT_TRUE(QTest::qWaitFor([] { return VisibleBox() != nullptr; }, 60000));
    QMessageBox* box = VisibleBox();
    const SeenBox seen = Describe(box);
    EXPECT_EQ(seen.caption, "Product Code");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_FALSE(seen.owned);
    EXPECT_TRUE(InOrder(seen.text.toStdString(),
                        {"Product code error.", "Equipment product code : 13500 \n",
                         "  Firmware product code : 13600 \n", "Do you want to continue?"}));
    // The dialog stays usable while the worker waits for the answer.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    Child<QRadioButton>("1011")->click();
    EXPECT_TRUE(Child<QRadioButton>("1011")->isChecked());

    box->button(button)->click();
    ASSERT_TRUE(WaitForJobEnd());
    const std::string display = Display();
    if (button == QMessageBox::Yes) {
      EXPECT_TRUE(InOrder(display, {"[Message] : Product Code Mismatch. \n",
                                    "[Message] : Successfully Done !!\n"}));
      EXPECT_EQ(target->ProductCode(), 13600);
    } else {
      EXPECT_TRUE(InOrder(display, {"[Message] : Product Code Mismatch. Download Process Stop! \n"}));
      EXPECT_EQ(display.find("Successfully Done"), std::string::npos);
      EXPECT_EQ(target->ProductCode(), 13500);
    }
    EXPECT_FALSE(target->HostIsOpen());
    dlg.reset();
  }
}

// A job that fails after the target was identified ends with the note on
// what the target holds: in the status display, and once in the log.
TEST_F(DialogTest, FailedJobSaysWhatTheTargetHolds) {
  options.faults.nackRow = 2;
  options.faults.nackTimes = 5;
  MakeDialog();
  StartDownload(dir.Bin("app.bin", PicHex(13500, 2500)));
  ASSERT_TRUE(WaitForJobEnd());
  const std::string note =
      "Target holds an incomplete image and waits in its bootloader: "
      "download again. ";
  const std::string display = Display();
  EXPECT_TRUE(InOrder(display, {"Flash Programing Fail!!\n", note}));
  EXPECT_EQ(display.find(note), display.rfind(note));
  const std::string log = Log();
  EXPECT_NE(log.find(note), std::string::npos);
  EXPECT_EQ(log.find(note), log.rfind(note));
  EXPECT_TRUE(Button("1000")->isEnabled());
}

TEST_F(DialogTest, ClosingWhileTheWorkerWaitsForABoxStopsTheJob) {
  MakeDialog();
  StartDownload(dir.Bin("other.bin", PicHex(13600, 2500)));
  ASSERT_TRUE(QTest::qWaitFor([] { return VisibleBox() != nullptr; }, 60000));

  Button("1")->click();  // Exit
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_FALSE(dlg->JobRunning());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(VisibleBox(), nullptr);
  EXPECT_FALSE(target->HostIsOpen());
  // The question counts as No; the job's line is still logged.
  EXPECT_TRUE(InOrder(Log(), {" >> [Message] : Product Code Mismatch. Download Process Stop! \r\n "}));
  EXPECT_EQ(target->ProductCode(), 13500);
}

// On the real clock the handshake waits up to 10 s for the target's reset,
// which never comes here; the dialog is closed while it waits.
TEST_F(DialogTest, ClosingDuringTheHandshakeStopsTheJob) {
  options.noReset = true;
  for (const bool byExit : {true, false}) {
    SCOPED_TRACE(byExit ? "Exit" : "destroyed");
    MakeDialog(&SteadyClock::Instance());
    StartDownload(dir.Bin("app.bin", PicHex(13500, 2500)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Display().find("Waiting for Hardware Reset..") != std::string::npos; }, 5000));
    if (byExit) {
      Button("1")->click();
      EXPECT_FALSE(dlg->isVisible());
      EXPECT_FALSE(dlg->JobRunning());
    }
    dlg.reset();
    EXPECT_FALSE(target->HostIsOpen());
    EXPECT_TRUE(InOrder(Log(), {" >> [Error] : Download stopped by the operator! \r\n "}));
    std::filesystem::remove(logPath);
  }
}

// Receives the URLs the dialog asks the desktop to open.
class UrlRecorder final : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  void Open(const QUrl& url) { urls.push_back(url); }
};

TEST_F(DialogTest, ContextMenuOpensTheLogFolder) {
  MakeDialog();
  UrlRecorder recorder;
  QDesktopServices::setUrlHandler("file", &recorder, "Open");
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QAction* a : menu->actions())
      if (a->text() == "Open Log Folder") a->trigger();
    menu->close();
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(dlg.get(), &event);
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_EQ(recorder.urls.size(), 1u);
  EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(QString::fromStdString(dir.Path())));
}

// A log that cannot be opened is no reason to refuse a download, but the
// job says so once at its start, on the display only.
TEST_F(DialogTest, DownloadWithoutALogSaysSoOnce) {
  const std::string file = dir.Raw("plain", "x");
  logPath = file + "/ProcssLog.log";  // below a regular file: even root fails
  MakeDialog();
  StartDownload(dir.Bin("app.bin", PicHex(13500, 2500)));
  ASSERT_TRUE(WaitForJobEnd());
  const std::string notice = "[Notice] : The process log " + logPath +
                             " cannot be written: this download is not logged. \n";
  const std::string display = Display();
  EXPECT_EQ(display.rfind(notice, 0), 0u) << display;
  EXPECT_EQ(display.find(notice, 1), std::string::npos) << display;
  EXPECT_TRUE(InOrder(display, {notice, "[Message] : Successfully Done !!\n"}));
  EXPECT_EQ(ReadFileText(file), "x");
}

// The port is the job's from the Program button's port test until the
// timer has seen the job end: another program's claim is refused
// meanwhile, and a claim held elsewhere refuses this dialog's job at once.
TEST_F(DialogTest, PortIsTheJobsWhileItRuns) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  claimedDevice = ptsname(master);
  const std::string runtime = dir.Path() + "/run";
  std::filesystem::create_directories(runtime);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  MakeDialog();
  Child<QLineEdit>("1004")->setText(QString::fromStdString(dir.Bin("app.bin", PicHex(13500, 2500))));

  {
    PortClaim other;
    std::string reason;
    ASSERT_EQ(other.Take(claimedDevice, reason), PortClaim::Result::Held) << reason;
    BoxAnswerer answerer(QMessageBox::Ok);
    QString details;
    QTimer peek;
    QObject::connect(&peek, &QTimer::timeout, [&] {
      if (QMessageBox* box = VisibleBox()) details = box->detailedText();
    });
    peek.start(1);
    Button("1000")->click();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].caption, "Channel");
    EXPECT_EQ(answerer.seen[0].text, "Port Open Fail");
    EXPECT_TRUE(details.startsWith(QString::fromStdString(claimedDevice) +
                                   ": the port is in use by another program ("))
        << details.toStdString();
    EXPECT_FALSE(dlg->JobRunning());
    EXPECT_EQ(Display(), "Channel already open! \n");
    EXPECT_EQ(target->GetStats().resets, 0);
  }

  Button("1000")->click();
  ASSERT_TRUE(dlg->JobRunning());
  PortClaim other;
  std::string reason;
  EXPECT_EQ(other.Take(claimedDevice, reason), PortClaim::Result::Busy);
  ASSERT_TRUE(WaitForJobEnd());
  EXPECT_NE(Display().find("[Message] : Successfully Done !!\n"), std::string::npos);
  EXPECT_EQ(other.Take(claimedDevice, reason), PortClaim::Result::Held) << reason;
  unsetenv("XDG_RUNTIME_DIR");
  close(master);
}

}  // namespace

#include "main_dialog_test.moc"
