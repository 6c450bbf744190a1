// The main dialog downloading through its own serial-port channels to the
// virtual target program, which vanishes after the first row (it stops
// answering and closes its pseudo-terminal, as a pulled USB adapter does).
// The job must end with the row failure, and the dialog must give the
// controls back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "ui/quorvel_dlg.h"
#include "files.h"

namespace {

QMessageBox* VisibleBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

TEST(GuiUnplug, RowFailureEndsTheJobAndTheControlsComeBack) {
  char tmpl[] = "/tmp/qv_uiunplug_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string out = dir + "/vt.out";
  const pid_t target = fork();
  if (target == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open((dir + "/vt.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    execl(QV_VTARGET_EXE, QV_VTARGET_EXE, "--reset-delay", "500",
          "--hang-up-after-rows", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(out).find('\n') != std::string::npos; },
                              10000));
  const std::string pty = ReadFile(out).substr(0, ReadFile(out).find('\n'));
  setenv("QUORVEL_COM4", pty.c_str(), 1);

  {
    DialogSeams seams;  // the program's own serial-port channels and clock
    seams.logFilePath = dir + "/ProcssLog.log";
    CQuorvelDlg dlg(std::move(seams));
    dlg.show();
    dlg.findChild<QLineEdit*>("1004")->setText(QV_SOURCE_DIR "/examples/sample-pic.bin");
    dlg.findChild<QPushButton*>("1000")->click();
    ASSERT_TRUE(dlg.JobRunning());
    EXPECT_FALSE(dlg.findChild<QPushButton*>("1000")->isEnabled());

    // Close the boxes the worker shows on the way (OK), until it ends.
    std::vector<std::string> boxes;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          if (QMessageBox* box = VisibleBox()) {
            boxes.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click()
                                         : box->reject();
          }
          return !dlg.JobRunning();
        },
        60000));
    EXPECT_EQ(boxes, std::vector<std::string>{"Error flushing COM port RX buffer!"});

    const std::string display =
        dlg.findChild<QPlainTextEdit*>("1001")->toPlainText().toStdString();
    EXPECT_NE(display.find("[Error] : Address 0xc00 Flash Programing Fail!!\n"),
              std::string::npos)
        << display;
    EXPECT_EQ(display.find("Successfully Done"), std::string::npos);
    EXPECT_NE(ReadFile(dir + "/ProcssLog.log").find("Flash Program Fail! \r\n"),
              std::string::npos);

    // The five controls are back.
    for (const char* id : {"1003", "1000", "1007"}) {
      EXPECT_TRUE(dlg.findChild<QPushButton*>(id)->isEnabled()) << id;
    }
    for (const char* id : {"1005", "1006"}) {
      EXPECT_TRUE(dlg.findChild<QComboBox*>(id)->isEnabled()) << id;
    }
  }

  int status = 0;
  waitpid(target, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(ReadFile(dir + "/vt.err").find("hung up (fault)"), std::string::npos);
  unsetenv("QUORVEL_COM4");
  std::filesystem::remove_all(dir);
}

}  // namespace
