// The main dialog as the program builds it (serial port channels, the
// steady clock) downloading to the virtual target on a pseudo-terminal,
// which the port naming reaches through QUORVEL_COM4.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QAction>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "download/firmware_file.h"
#include "ui/quorvel_dlg.h"
#include "files.h"
#include "pty_job.h"
#include "vtarget_process.h"
#include "sample_images.h"
#include "ser2net_process.h"
#include "temp_dir.h"

namespace {

// Product 13500, version 2.5, one instruction after the version.
std::string AppHex() {
  return PicAppHex({.fillers = 1, .filler = [](unsigned) {
                      return std::array<uint8_t, 3>{0x11, 0x22, 0x03};
                    }});
}


class SerialDownloadTest : public ::testing::Test {
 protected:
  ~SerialDownloadTest() override {
    dlg_.reset();
    target_.Stop();
  }

  // The dialog with the program's own channels and clock, `bin` in its
  // file field, Program clicked and the job run to its end; what the
  // status display shows then.
  void ProgramWithTheDialog(const std::string& bin, std::string& display) {
    DialogSeams seams;
    seams.logFilePath = dir_.Path() + "/ProcssLog.log";
    dlg_ = std::make_unique<CQuorvelDlg>(std::move(seams));
    dlg_->show();
    dlg_->findChild<QLineEdit*>("1004")->setText(QString::fromStdString(bin));
    dlg_->findChild<QPushButton*>("1000")->click();
    ASSERT_TRUE(dlg_->JobRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg_->JobRunning(); }, 60000));
    display = dlg_->findChild<QPlainTextEdit*>("1001")->toPlainText().toStdString();
  }

  TempDir dir_;
  VtargetProcess target_;
  Ser2netProcess ser2net_;
  std::unique_ptr<CQuorvelDlg> dlg_;
};

TEST_F(SerialDownloadTest, DownloadThroughTheSerialPort) {
  // The target: reset 300 ms after the preamble, ends after one restart.
  const std::string pty = target_.Start(dir_.Path(), {"--reset-delay", "300", "--exit-after-restarts", "1"});
  ASSERT_FALSE(pty.empty());
  const Com4 com4(pty);

  // A firmware file for the target's product and a newer version.
  const std::string hex = AppHex();
  const std::string bin = dir_.Bin("app.bin", hex);

  std::string display;
  ASSERT_NO_FATAL_FAILURE(ProgramWithTheDialog(bin, display));
  EXPECT_NE(display.find("[Message] : Successfully Done !!\n"), std::string::npos) << display;
  EXPECT_EQ(dlg_->findChild<QLabel*>("1008")->text(), "Programing Successfully...100%");
  EXPECT_NE(ReadFile(dir_.Path() + "/ProcssLog.log").find("Download Info. Port : 4, BaudRate : 115200"),
            std::string::npos);
  EXPECT_EQ(target_.Wait(), 0) << target_.Summary();
}

// COM4 named as a network port (QUORVEL_COM4=rfc2217://...): the dialog's
// download goes through ser2net serving the target's pseudo-terminal, and
// the log says the connection's round trip.
TEST_F(SerialDownloadTest, DownloadThroughANetworkPort) {
  const std::string pty = target_.Start(dir_.Path(), {"--reset-delay", "300", "--exit-after-restarts", "1"});
  ASSERT_FALSE(pty.empty());
  const std::vector<std::string> urls = ser2net_.Start(dir_.Path(), {pty});
  ASSERT_EQ(urls.size(), 1u) << ser2net_.Output();
  const Com4 com4(urls[0]);
  const std::string bin = dir_.Bin("app.bin", AppHex());

  std::string display;
  ASSERT_NO_FATAL_FAILURE(ProgramWithTheDialog(bin, display));
  EXPECT_NE(display.find("[Message] : Successfully Done !!\n"), std::string::npos) << display;
  const std::string log = ReadFile(dir_.Path() + "/ProcssLog.log");
  EXPECT_NE(log.find("Network port " + urls[0] + " : round trip "), std::string::npos) << log;
  EXPECT_EQ(target_.Wait(), 0) << target_.Summary();
}

// "Verify after Writing" in the context menu: unchecked at start, and when
// checked the same download reads the written rows back before the
// restart byte; a row the target stored wrong stops it there.
TEST_F(SerialDownloadTest, VerifyAfterWritingFromTheContextMenu) {
  const std::string hex = AppHex();
  const std::string bin = dir_.Bin("app.bin", hex);

  DialogSeams seams;
  seams.logFilePath = dir_.Path() + "/ProcssLog.log";
  dlg_ = std::make_unique<CQuorvelDlg>(std::move(seams));
  QAction* verify = nullptr;
  for (QAction* a : dlg_->findChildren<QAction*>())
    if (a->text() == "Verify after Writing") verify = a;
  ASSERT_NE(verify, nullptr);
  EXPECT_TRUE(verify->isCheckable());
  EXPECT_FALSE(verify->isChecked());
  verify->setChecked(true);
  dlg_->show();
  dlg_->findChild<QLineEdit*>("1004")->setText(QString::fromStdString(bin));

  // The 2nd acknowledged row (program row 3, unit 0xC00) is stored with
  // d0 of its middle instruction (unit 0xE00) inverted.
  const std::string pty = target_.Start(
      dir_.Path(), {"--reset-delay", "300", "--corrupt-row", "2"});
  ASSERT_FALSE(pty.empty());
  const Com4 com4(pty);
  dlg_->findChild<QPushButton*>("1000")->click();
  ASSERT_TRUE(dlg_->JobRunning());
  // The worker's error box blocks it until answered.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    if (box == nullptr) return false;
    EXPECT_EQ(box->text().toStdString(),
              "Verify Fail at Address 0xe00. \nDownload Process Stop!");  // the box shows "\r\n" as one line end
    box->accept();
    return true;
  }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg_->JobRunning(); }, 60000));
  const std::string display = dlg_->findChild<QPlainTextEdit*>("1001")->toPlainText().toStdString();
  EXPECT_NE(display.find("[Message] : Verifying Target Data..\n"), std::string::npos) << display;
  EXPECT_NE(display.find("[Error] : Address 0xe00 Verify Fail!!\n"), std::string::npos) << display;
  EXPECT_EQ(display.find("Successfully Done"), std::string::npos) << display;
  target_.Stop();
  EXPECT_NE(target_.Summary().find("restarts 0\n"), std::string::npos) << target_.Summary();
}

}  // namespace
