// The main dialog downloading through its own serial-port channels to the
// virtual target program, which vanishes after the first row (it stops
// answering and closes its pseudo-terminal, as a pulled USB adapter does).
// The job must end with the row failure, and the dialog must give the
// controls back.
#include <gtest/gtest.h>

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
#include "pty_job.h"
#include "vtarget_process.h"
#include "temp_dir.h"

namespace {

QMessageBox* VisibleBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

TEST(GuiUnplug, RowFailureEndsTheJobAndTheControlsComeBack) {
  TempDir temp;
  const std::string& dir = temp.Path();
  VtargetProcess target;
  const std::string pty = target.Start(dir, {"--reset-delay", "500", "--hang-up-after-rows", "1"});
  ASSERT_FALSE(pty.empty());
  const Com4 com4(pty);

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

  EXPECT_EQ(target.Wait(), 0);
  EXPECT_NE(target.Summary().find("hung up (fault)"), std::string::npos);
}

}  // namespace
