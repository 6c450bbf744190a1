// The main dialog: its initial state, the list handlers, the status
// display, the Program button's checks, whole downloads against the
// in-process virtual target, the worker's message boxes and closing while
// a download runs.
#include "ui/quorvel_dlg.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QListView>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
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
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "download/firmware_file.h"
#include "download/program_start.h"
#include "fakes.h"
#include "output/process_log.h"
#include "serial/port_claim.h"
#include "ui/about_dlg.h"
#include "ui/quorvel_app.h"
#include "inprocess_channel.h"
#include "options.h"
#include "target.h"
#include "hex_text.h"
#include "dialog_cases.h"
#include "row_pause.h"
#include "sample_images.h"
#include "temp_dir.h"

namespace {

using namespace dialogtest;

// ---- observing the dialog -----------------------------------------------------

struct SeenBox {
  QString caption, text;
  QMessageBox::Icon icon;
  bool owned;  // has a parent widget
  QString details;  // the text behind "Show Details..."
};

SeenBox Describe(QMessageBox* box) {
  return {box->windowTitle(), box->text(), box->icon(), box->parentWidget() != nullptr,
          box->detailedText()};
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

// Answers the questions the dialog asks itself (its own boxes) in turn from
// `answers`, as a person does: Yes by a click on Yes, No by Enter (the
// default button). Records their texts. Runs in the boxes' event loops.
class OwnQuestionAnswerer {
 public:
  OwnQuestionAnswerer(QWidget* dialog, std::vector<bool> answers) : answers_(std::move(answers)) {
    QObject::connect(&timer_, &QTimer::timeout, [this, dialog] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || box->parentWidget() != dialog) continue;
        const bool yes = seen.size() < answers_.size() && answers_[seen.size()];
        seen.push_back(box->text().toStdString());
        QWindow* window = box->windowHandle();
        if (yes) {
          QAbstractButton* b = box->button(QMessageBox::Yes);
          QTest::mouseClick(window, Qt::LeftButton, {}, b->mapTo(box, b->rect().center()));
        } else {
          QTest::keyClick(window, Qt::Key_Return);
        }
        return;
      }
    });
    timer_.start(5);
  }
  std::vector<std::string> seen;

 private:
  std::vector<bool> answers_;
  QTimer timer_;
};

class DialogTest : public ::testing::Test {
 protected:
  DialogTest() {
    options.productCode = 13500;
    options.appVersion = 2400;
    options.bootVersion = 2500;
    options.resetDelayMs = 300;
  }
  ~DialogTest() override {
    if (pause) pause->Release();
    dlg.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // A dialog whose channels lead to the virtual target on `jobClock`;
  // shown unless `show` is false (RunAsTheProgram shows it).
  void MakeDialog(Clock* jobClock = nullptr, int openResult = 1, bool show = true) {
    if (!jobClock) jobClock = &clock;
    targetClock = jobClock;
    target = std::make_unique<vtarget::Target>(options);
    DialogSeams seams;
    seams.logFilePath = logPath;
    seams.clock = jobClock;
    seams.makeChannel = [this, jobClock,
                         openResult](const PortAddress&, OperatorPrompt&, StatusSink*) -> std::unique_ptr<CCommChannel> {
      auto channel = std::make_unique<vtarget::InProcessChannel>(*target, *jobClock);
      channel->openResult = openResult;
      channel->openError = openError;
      if (pause) return std::make_unique<PausingChannel>(std::move(channel), *pause);
      return channel;
    };
    seams.chooseFile = [this](QWidget*) {
      ++browseCount;
      return chosenFile;
    };
    seams.resolvePort = [this](int) { return PortAddress::Serial(claimedDevice); };
    dlg = std::make_unique<CQuorvelDlg>(std::move(seams));
    if (!show) return;
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  }

  // The target after the job: the last bytes sent (the restart byte) have
  // crossed the wire by the time it is asked.
  vtarget::Target& Settled() {
    std::vector<uint8_t> late;
    target->Collect(targetClock->NowMs() + 100, late);
    return *target;
  }

  // Runs the dialog as the program's main runs it, with `script` called
  // from the running event loop. A dialog still open when the script
  // returns is closed (a stop it asks about is confirmed).
  void RunAsTheProgram(const std::function<void()>& script) {
    QTimer::singleShot(0, dlg.get(), [&] {
      script();
      if (!dlg->isVisible()) return;
      QTimer confirm;
      QObject::connect(&confirm, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* box = qobject_cast<QMessageBox*>(w);
          if (box && box->isVisible() && box->parentWidget() == dlg.get() && box->button(QMessageBox::Yes))
            box->button(QMessageBox::Yes)->click();
        }
      });
      confirm.start(5);
      dlg->close();
    });
    RunMainDialog(*dlg);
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
  Clock* targetClock = &clock;  // the clock the target's line runs on
  vtarget::Options options;
  std::unique_ptr<vtarget::Target> target;
  QString chosenFile;
  int browseCount = 0;  // Browse presses
  std::string claimedDevice;  // the in-process target has no device
  std::string openError;      // why a channel that will not open says it did not
  std::unique_ptr<RowPause> pause;  // holds the job at a program row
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
  // Exit is the default wherever no push button has the focus; a push
  // button with the focus is the default itself.
  Child<QLineEdit>("1004")->setFocus();
  EXPECT_TRUE(Button("1")->isDefault());
  Button("1007")->setFocus();
  EXPECT_TRUE(Button("1007")->isDefault());
  EXPECT_FALSE(Button("1")->isDefault());
  Child<QRadioButton>("1010")->setFocus();
  EXPECT_TRUE(Button("1")->isDefault());
  EXPECT_FALSE(Button("1007")->isDefault());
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

  // A list left without a selection keeps the last position.
  com->setCurrentIndex(-1);
  baud->setCurrentIndex(-1);
  EXPECT_EQ(dlg->portIndex, 6);
  EXPECT_EQ(dlg->baudIndex, 3);
  EXPECT_EQ(Display(), "COM Port change: COM7 \nBaud Rate change: 9600 \n");

  // The lists have no edit field: what is typed picks a listed item, and
  // the item shown is the setting the job uses.
  for (QComboBox* list : {com, baud}) {
    EXPECT_FALSE(list->isEditable());
    EXPECT_EQ(list->lineEdit(), nullptr);
  }
  QTest::keyClicks(com, "COM2");
  QTest::keyClicks(baud, "24");
  EXPECT_EQ(com->currentText(), "COM2");
  EXPECT_EQ(dlg->portIndex, 1);
  EXPECT_EQ(baud->currentText(), "2400");
  EXPECT_EQ(dlg->baudIndex, 1);
  const std::string display = Display();
  EXPECT_TRUE(InOrder(display, {"COM Port change: COM2 \n", "Baud Rate change: 2400 \n"})) << display;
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

// Enter presses the push button that has the focus (the default moves
// with the focus); where no push button has it, Enter presses Exit, which
// closes with the exchange from the controls. Escape closes without.
TEST_F(DialogTest, EnterPressesTheFocusedButtonElseExit) {
  enum Outcome { ClosesAccepted, ClosesRejected, Browses, Searches, Programs };
  struct Case {
    const char* focus;
    Qt::Key key;
    Outcome outcome;
  } cases[] = {
      {"1004", Qt::Key_Return, ClosesAccepted}, {"1001", Qt::Key_Enter, ClosesAccepted},
      {"1005", Qt::Key_Return, ClosesAccepted}, {"1006", Qt::Key_Enter, ClosesAccepted},
      {"1010", Qt::Key_Return, ClosesAccepted}, {"1", Qt::Key_Return, ClosesAccepted},
      {"1003", Qt::Key_Return, Browses},        {"1003", Qt::Key_Enter, Browses},
      {"1007", Qt::Key_Return, Searches},       {"1000", Qt::Key_Enter, Programs},
      {"1004", Qt::Key_Escape, ClosesRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + (c.key == Qt::Key_Escape ? " Escape" : " Enter"));
    MakeDialog();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    // With an empty path Program only shows its box.
    Child<QLineEdit>("1004")->setText(c.outcome == Programs ? "" : "/typed.bin");
    chosenFile.clear();
    browseCount = 0;
    QWidget* focus = dlg->findChild<QWidget*>(c.focus);
    focus->setFocus();
    // What the key opened (the COM Port Manager, Program's box) is
    // recorded and closed again.
    QString opened;
    QTimer closer;  // runs in the opened window's event loop
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (QWidget* w = QApplication::activeModalWidget()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        opened = box ? box->text() : w->windowTitle();
        w->close();
      }
    });
    closer.start(5);
    QTest::keyClick(dlg->windowHandle(), c.key);
    switch (c.outcome) {
      case ClosesAccepted:
      case ClosesRejected:
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(dlg->result(), c.outcome == ClosesAccepted ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(dlg->firmwarePath, c.outcome == ClosesAccepted ? "/typed.bin" : "");
        EXPECT_EQ(browseCount, 0);
        EXPECT_EQ(opened, "");
        break;
      case Browses:
      case Searches:
      case Programs:
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_EQ(browseCount, c.outcome == Browses ? 1 : 0);
        EXPECT_EQ(opened, c.outcome == Searches   ? "COM Port Manager"
                          : c.outcome == Programs ? "Error opening HEX file for input!"
                                                  : "");
        break;
    }
    dlg.reset();
  }
}

// Right after start the focus is on Browse, the first tab stop: Space
// presses Browse. Tab then walks the tab stops in their order and wraps
// around; Shift+Tab walks back.
TEST_F(DialogTest, FirstFocusAndTabOrder) {
  struct Step {
    Qt::Key key;  // Key_unknown: no key, the focus right after start
    const char* focus;
  } steps[] = {
      // The radio group is one stop, at its checked button.
      {Qt::Key_unknown, "1003"}, {Qt::Key_Tab, "1010"},     {Qt::Key_Tab, "1005"},
      {Qt::Key_Tab, "1007"},     {Qt::Key_Tab, "1006"},     {Qt::Key_Tab, "1000"},
      {Qt::Key_Tab, "1"},        {Qt::Key_Tab, "1004"},     {Qt::Key_Tab, "1001"},
      {Qt::Key_Tab, "1003"},     {Qt::Key_Backtab, "1001"}, {Qt::Key_Backtab, "1004"},
  };
  MakeDialog(nullptr, 1, /*show=*/false);
  RunAsTheProgram([&] {
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    QWindow* window = dlg->windowHandle();
    for (const Step& step : steps) {
      if (step.key != Qt::Key_unknown) QTest::keyClick(window, step.key);
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      EXPECT_EQ(focus->objectName().toStdString(), step.focus) << "after " << &step - steps << " keys";
      if (step.key == Qt::Key_unknown) {
        // Space presses the focused Browse; the program stays open.
        chosenFile.clear();
        QTest::keyClick(window, Qt::Key_Space);
        EXPECT_EQ(browseCount, 1);
        EXPECT_TRUE(dlg->isVisible());
      }
    }
  });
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
  // The tests carry the test bootloader images, which the box names.
  const QStringList expected{"About", "Firmware Update Utility", "Ver 2.1",
                             "test bootloader images"};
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

// Why the port did not open, as the channel tells it, is the details of
// the "Port Open Fail" box and a line below "Channel already open!".
TEST_F(DialogTest, PortThatCannotBeOpenedStartsNoJob) {
  openError = "/dev/ttyUSB0: Permission denied - the user may not use this port.";
  MakeDialog(nullptr, /*openResult=*/0);
  dlg->AppendStatus("old line\r\n");
  Child<QLineEdit>("1004")->setText(QString::fromStdString(dir.Bin("app.bin", PicHex(13500, 2500))));
  BoxAnswerer answerer(QMessageBox::Ok);
  Button("1000")->click();
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].caption, "Channel");
  EXPECT_EQ(answerer.seen[0].text, "Port Open Fail");
  EXPECT_EQ(answerer.seen[0].details.toStdString(), openError);
  EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(answerer.seen[0].owned);
  EXPECT_FALSE(dlg->JobRunning());
  // The display was cleared; its own lines are shown, not logged.
  EXPECT_EQ(Display(), "Channel already open! \n" + openError + " \n");
  EXPECT_EQ(Log().find(openError), std::string::npos);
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
  EXPECT_EQ(Settled().AppVersion(), 2500);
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
      EXPECT_EQ(Settled().ProductCode(), 13600);
    } else {
      EXPECT_TRUE(InOrder(display, {"[Message] : Product Code Mismatch. Download Process Stop! \n"}));
      EXPECT_EQ(display.find("Successfully Done"), std::string::npos);
      EXPECT_EQ(Settled().ProductCode(), 13500);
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

  OwnQuestionAnswerer answerer(dlg.get(), {true});
  Button("1")->click();  // Exit, and Yes to stopping the download
  EXPECT_EQ(answerer.seen, std::vector<std::string>{CQuorvelDlg::kStopQuestion});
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
      OwnQuestionAnswerer answerer(dlg.get(), {true});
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

// ---- the worker's boxes, answered as a person answers them ----------------------

// How the operator answers a box. Keys and clicks go to the box's window
// through Qt's window-system layer, where modality blocks them just as it
// blocks a person's keys and clicks.
enum class Answer { Enter, Space, Escape, ClickOk, ClickYes, ClickNo };

void Give(QMessageBox* box, Answer how) {
  QWindow* window = box->windowHandle();
  ASSERT_NE(window, nullptr);
  QMessageBox::StandardButton button = QMessageBox::Ok;
  switch (how) {
    case Answer::Enter: QTest::keyClick(window, Qt::Key_Return); return;
    case Answer::Space: QTest::keyClick(window, Qt::Key_Space); return;
    case Answer::Escape: QTest::keyClick(window, Qt::Key_Escape); return;
    case Answer::ClickOk: button = QMessageBox::Ok; break;
    case Answer::ClickYes: button = QMessageBox::Yes; break;
    case Answer::ClickNo: button = QMessageBox::No; break;
  }
  QAbstractButton* b = box->button(button);
  ASSERT_NE(b, nullptr);
  QTest::mouseClick(window, Qt::LeftButton, {}, b->mapTo(box, b->rect().center()));
}

struct BoxCase {
  const char* name;
  uint16_t bootVersion;  // the target's; 2500 is current for its product
  uint16_t fileProduct, fileVersion;
  uint8_t versionUpper;  // non-zero: the file's version flag is 0
  bool damaged;          // the file fails its check before the first preamble
  const char* caption;
  QMessageBox::Icon icon;
  const char* textStart;
  Answer answer;
  bool programmed;        // the job writes the file
  const char* note;       // the closing note on what the target holds (or
                          // the line that says it runs again), or null
  bool noVersion = false;  // the target does not answer the version request
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

const BoxCase kBoxCases[] = {
    {"error", 2500, 13500, 2500, 0, true, "Error", QMessageBox::Critical,
     "File Loading Fail", Answer::Enter, false, nullptr},
    {"information", 2500, 13500, 2500, 1, false, "File Version", QMessageBox::Information,
     "Wrong firmware file!", Answer::Space, false,
     // refused by the target's family: the target is restarted, not left
     // waiting in its bootloader
     "[Notice] : Restart Command Send: the target leaves its bootloader and "
     "runs the application it holds. \r\n"},
    {"bootloader_notice", 2000, 13500, 2500, 0, false, "BootLoader", QMessageBox::Information,
     "BootLoader is updated with the latest version.", Answer::ClickOk, true, nullptr},
    {"product_code_yes", 2500, 13600, 2500, 0, false, "Product Code", QMessageBox::Warning,
     "Product code error.", Answer::Enter, true, nullptr},
    {"product_code_no", 2500, 13600, 2500, 0, false, "Product Code", QMessageBox::Warning,
     "Product code error.", Answer::Escape, false, kTargetWaitingNote},
    {"older_version_yes", 2500, 13500, 2300, 0, false, "Product Code", QMessageBox::Question,
     "The firmware file to be updated is lower", Answer::ClickYes, true, nullptr},
    {"older_version_no", 2500, 13500, 2300, 0, false, "Product Code", QMessageBox::Question,
     "The firmware file to be updated is lower", Answer::ClickNo, false, kTargetWaitingNote},
    // The bootloader of the file's product for a unit that did not tell its
    // own: No by default, so Enter declines (the unit is restarted).
    {"unknown_product_enter", 2500, 13500, 2500, 0, false, "BootLoader", QMessageBox::Warning,
     "The equipment did not report its product code.", Answer::Enter, false, nullptr, true},
};

class WorkerBoxTest : public DialogTest, public ::testing::WithParamInterface<BoxCase> {};

// Every kind of box the download raises from its worker is answered with
// the keyboard or the mouse while the dialog runs as in the program; the
// job then goes on to its end and Program comes back.
TEST_P(WorkerBoxTest, AnsweredByKeyOrMouse) {
  const BoxCase& c = GetParam();
  options.bootVersion = c.bootVersion;
  options.faults.noVersionReply = c.noVersion;
  MakeDialog(nullptr, 1, /*show=*/false);
  const std::string hex = PicHex(c.fileProduct, c.fileVersion, c.versionUpper);
  // A damaged file lacks its end record.
  const std::string path = dir.Bin("app.bin", c.damaged ? hex.substr(0, hex.rfind(':')) : hex);
  RunAsTheProgram([&] {
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    StartDownload(path);
    ASSERT_TRUE(QTest::qWaitFor([] { return VisibleBox() != nullptr; }, 60000));
    QPointer<QMessageBox> box = VisibleBox();
    const SeenBox seen = Describe(box);
    EXPECT_EQ(seen.caption, c.caption);
    EXPECT_EQ(seen.icon, c.icon);
    EXPECT_TRUE(seen.text.startsWith(QString::fromLatin1(c.textStart))) << seen.text.toStdString();
    EXPECT_FALSE(seen.owned);
    // It cannot be minimised (and lost) or maximised, only answered.
    const Qt::WindowFlags flags = box->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    // A window manager that minimises it anyway gets it back at once.
    box->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(QTest::qWaitFor([&] { return box && box->isVisible() && !box->isMinimized(); }, 5000));
    // The box comes to the front with the keyboard focus.
    EXPECT_TRUE(QTest::qWaitFor([&] { return box && box->isActiveWindow(); }, 5000));

    Give(box, c.answer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !box || !box->isVisible(); }, 10000))
        << "the box took no answer";
    // The keyboard focus goes back to the dialog.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->isActiveWindow(); }, 5000));
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_EQ(VisibleBox(), nullptr);
    EXPECT_TRUE(Button("1000")->isEnabled());
    const std::string display = Display();
    EXPECT_EQ(display.find("Successfully Done") != std::string::npos, c.programmed) << display;
    EXPECT_EQ(Settled().AppVersion(), c.programmed ? c.fileVersion : options.appVersion);
    if (c.note) {
      EXPECT_NE(display.find(DisplayText(c.note).toStdString()), std::string::npos) << display;
    }
    EXPECT_TRUE(dlg->isVisible());
  });
  EXPECT_FALSE(target->HostIsOpen());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, WorkerBoxTest, ::testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- stopping a running download -------------------------------------------------

class StopTest : public DialogTest, public ::testing::WithParamInterface<StopCase> {};

// Closing during a download asks first. No keeps it running; Yes stops it.
// During the bootloader pass a stop waits for the pass's end, with the
// dialog open and its settings disabled, and a second confirmed closing
// aborts at once.
TEST_P(StopTest, ClosingAsksFirst) {
  const StopCase& c = GetParam();
  if (c.bootloader) options.bootVersion = 2000;
  pause = std::make_unique<RowPause>(2);  // after one row has gone out
  MakeDialog(nullptr, 1, /*show=*/false);
  RunAsTheProgram([&] {
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    StartDownload(dir.Bin("app.bin", PicHex(13500, 2500)));
    if (c.bootloader) {
      ASSERT_TRUE(QTest::qWaitFor([] { return VisibleBox() != nullptr; }, 60000));
      Give(VisibleBox(), Answer::Enter);  // the bootloader notice
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return pause->Reached(); }, 60000));

    OwnQuestionAnswerer answerer(dlg.get(), c.answers);
    QPushButton* exitButton = Button("1");
    for (size_t i = 0; i < c.answers.size(); ++i) {
      QTest::mouseClick(dlg->windowHandle(), Qt::LeftButton, {},
                        exitButton->mapTo(dlg.get(), exitButton->rect().center()));
    }
    ASSERT_EQ(answerer.seen.size(), c.questions.size());
    for (size_t i = 0; i < c.questions.size(); ++i)
      EXPECT_TRUE(IsQuestion(answerer.seen[i], c.questions[i])) << i;

    if (c.waitsForPass) {
      // The bootloader is still being written: the dialog waits for it.
      EXPECT_TRUE(dlg->isVisible());
      EXPECT_TRUE(dlg->JobRunning());
      for (const char* id : {"1003", "1010", "1011", "1005", "1007", "1006", "1000", "1004"})
        EXPECT_FALSE(dlg->findChild<QWidget*>(id)->isEnabled()) << id;
      EXPECT_TRUE(exitButton->isEnabled());
      EXPECT_NE(Display().find(DisplayText(CQuorvelDlg::kStopWaitsLine).toStdString()),
                std::string::npos);
    }
    pause->Release();
    if (c.closes) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->isVisible(); }, 60000));
      EXPECT_FALSE(dlg->JobRunning());
      EXPECT_EQ(dlg->result(), QDialog::Accepted);
    } else {
      ASSERT_TRUE(WaitForJobEnd());
      EXPECT_TRUE(dlg->isVisible());
      EXPECT_TRUE(Button("1000")->isEnabled());
    }
  });
  const std::string log = Log();
  EXPECT_EQ(log.find("[Error] : Download stopped by the operator!") != std::string::npos, !c.programmed) << log;
  EXPECT_EQ(Settled().AppVersion(), c.programmed ? 2500 : options.appVersion);
  if (c.bootloader) {
    // The first pass's programming, the bootloader's, ran to its end or not.
    const size_t success = log.find(" >> Flash Program Success!");
    EXPECT_EQ(success != std::string::npos && success < log.find(" >> Flash Program Fail!"),
              c.bootloaderComplete) << log;
  }
  EXPECT_FALSE(target->HostIsOpen());
}

INSTANTIATE_TEST_SUITE_P(Confirmed, StopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The dialog's own open question (a stop question), or null.
QMessageBox* OwnQuestion(QWidget* dialog) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && box->isVisible() && box->parentWidget() == dialog) return box;
  }
  return nullptr;
}

// A stop question still open when the job ends by itself has nothing left
// to ask: it is withdrawn, and the dialog stays open with the job's end.
TEST_F(DialogTest, StopQuestionIsWithdrawnWhenTheJobEnds) {
  pause = std::make_unique<RowPause>(2);
  MakeDialog(nullptr, 1, /*show=*/false);
  RunAsTheProgram([&] {
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    StartDownload(dir.Bin("app.bin", PicHex(13500, 2500)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pause->Reached(); }, 60000));
    // Runs inside the question's event loop: once the question is open,
    // the job goes on to its end; then the question must go away by
    // itself (else it is answered No, so that the test ends).
    bool asked = false, answeredNo = false;
    int ticksAfterEnd = 0;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      QMessageBox* question = OwnQuestion(dlg.get());
      if (question && !asked) {
        asked = true;
        EXPECT_EQ(question->text().toStdString(), CQuorvelDlg::kStopQuestion);
        pause->Release();
        return;
      }
      if (asked && question && !dlg->JobRunning() && ++ticksAfterEnd > 200) {
        watcher.stop();  // a second after the job's end: still open
        answeredNo = true;
        question->button(QMessageBox::No)->click();
      }
    });
    watcher.start(5);
    Button("1")->click();  // Exit; returns when the question has gone
    watcher.stop();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(answeredNo) << "the question stayed open after the job's end";
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(dlg->JobRunning());
    EXPECT_TRUE(Button("1000")->isEnabled());
    EXPECT_NE(Display().find("[Message] : Successfully Done !!\n"), std::string::npos);
  });
  EXPECT_EQ(Settled().AppVersion(), 2500);
}

// A worker's box that comes while the operator is asked whether to stop
// goes behind that question: the question keeps the front and the focus.
// Answered No, the box then takes the focus and is answered in turn.
TEST_F(DialogTest, StopQuestionStaysInFrontOfAWorkersBox) {
  pause = std::make_unique<RowPause>(0);  // before the first preamble
  MakeDialog(nullptr, 1, /*show=*/false);
  RunAsTheProgram([&] {
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    StartDownload(dir.Bin("other.bin", PicHex(13600, 2500)));  // a product question
    ASSERT_TRUE(QTest::qWaitFor([&] { return pause->Reached(); }, 60000));
    bool released = false, sawBoth = false, questionKeptFront = false;
    QPointer<QMessageBox> workerBox;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      QMessageBox* question = OwnQuestion(dlg.get());
      if (!question) return;
      if (!released) {
        released = true;
        pause->Release();
        return;
      }
      workerBox = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box != question && box->isVisible()) workerBox = box;
      }
      if (!workerBox) return;
      watcher.stop();
      sawBoth = true;
      // Some time for the box to take the front, as it did.
      QTest::qWait(300);
      questionKeptFront = question->isActiveWindow() && !workerBox->isActiveWindow();
      Give(question, Answer::Enter);  // No, the default
    });
    watcher.start(5);
    Button("1")->click();  // Exit
    watcher.stop();
    EXPECT_TRUE(sawBoth);
    EXPECT_TRUE(questionKeptFront);
    ASSERT_TRUE(workerBox);
    EXPECT_EQ(workerBox->windowTitle(), "Product Code");
    EXPECT_TRUE(QTest::qWaitFor([&] { return workerBox && workerBox->isActiveWindow(); }, 5000));
    Give(workerBox, Answer::ClickNo);
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_TRUE(dlg->isVisible());
  });
  EXPECT_EQ(target->ProductCode(), 13500);
}

// A long line, the notice naming a log path that cannot be written, is
// wrapped at the display's width: nothing of it is cut off or needs
// scrolling sideways.
TEST_F(DialogTest, LongStatusLinesWrap) {
  MakeDialog();
  const std::string notice = "[Notice] : The process log /home/technician/firmware/tools/updater/"
                             "ProcssLog.log cannot be written: this download is not logged. \r\n";
  dlg->AppendStatus(notice);
  auto* display = Child<QPlainTextEdit>("1001");
  QApplication::processEvents();
  const QTextBlock block = display->document()->firstBlock();
  EXPECT_EQ(block.text().toStdString() + "\r\n", notice);
  ASSERT_NE(block.layout(), nullptr);
  EXPECT_GT(block.layout()->lineCount(), 1);
  EXPECT_EQ(display->horizontalScrollBar()->maximum(), 0);
}

// Without a file manager to open the log's folder, a box names the log's
// path and the path is on the clipboard.
TEST_F(DialogTest, LogFolderWithoutAFileManagerNamesThePath) {
  const char* oldPath = getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  setenv("PATH", dir.Path().c_str(), 1);  // no launcher to be found
  MakeDialog();
  QApplication::clipboard()->setText("before");
  BoxAnswerer answerer(QMessageBox::Ok);
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QAction* a : menu->actions())
      if (a->text() == "Open Log Folder") a->trigger();
    menu->close();
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(dlg.get(), &event);
  setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Information);
  EXPECT_TRUE(answerer.seen[0].owned);
  EXPECT_TRUE(answerer.seen[0].text.contains("\n" + QString::fromStdString(logPath) + "\n"))
      << answerer.seen[0].text.toStdString();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), logPath);
}

// Browse's "ALL Filess(*.*)" keeps its label and lists every file, also
// one without a dot in its name; "Upgrade Binary File(*.bin)" lists the
// .bin files.
TEST(FirmwareFileDialog, AllFilesListsEveryFile) {
  TempDir files;
  files.Raw("app.bin", "x");
  files.Raw("firmware", "x");
  files.Raw("notes.txt", "x");
  std::unique_ptr<QFileDialog> dialog(MakeFirmwareFileDialog(nullptr));
  dialog->setDirectory(QString::fromStdString(files.Path()));
  dialog->show();
  auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
  ASSERT_NE(types, nullptr);
  QStringList labels;
  for (int i = 0; i < types->count(); ++i) labels << types->itemText(i);
  EXPECT_EQ(labels, QStringList({"Upgrade Binary File(*.bin)", "ALL Filess(*.*)"}));
  auto* view = dialog->findChild<QListView*>("listView");
  ASSERT_NE(view, nullptr);
  const auto listed = [&] {
    QStringList names;
    const QModelIndex root = view->rootIndex();
    for (int r = 0; r < view->model()->rowCount(root); ++r) {
      const QModelIndex i = view->model()->index(r, 0, root);
      if (view->model()->flags(i) & Qt::ItemIsEnabled) names << i.data().toString();
    }
    names.sort();
    return names;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return listed() == QStringList({"app.bin"}); }, 5000))
      << listed().join(' ').toStdString();
  // The operator picks the second filter with the keyboard.
  types->setFocus();
  QTest::keyClick(types, Qt::Key_Down);
  EXPECT_EQ(types->currentText(), "ALL Filess(*.*)");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return listed() == QStringList({"app.bin", "firmware", "notes.txt"}); }, 5000))
      << listed().join(' ').toStdString();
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
    Button("1000")->click();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].caption, "Channel");
    EXPECT_EQ(answerer.seen[0].text, "Port Open Fail");
    const QString& details = answerer.seen[0].details;
    // The holder is named in full, not by the kernel's 15 characters.
    EXPECT_EQ(details.toStdString(), claimedDevice + ": the port is in use by another program (" +
                                         program_invocation_short_name + ", pid " +
                                         std::to_string(getpid()) + ").");
    EXPECT_GT(std::string(program_invocation_short_name).size(), 15u);
    EXPECT_FALSE(dlg->JobRunning());
    EXPECT_EQ(Display(), "Channel already open! \n" + details.toStdString() + " \n");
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
