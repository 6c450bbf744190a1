// The main dialog, titled kAppTitle ("Firmware Update Utility Ver2.1"):
// the download settings, the status display, the progress bar and label,
// and the buttons that start a download, choose the file and open the COM
// Port Manager.
//
// The download runs on a worker thread. The worker reaches the dialog only
// through blocking hand-overs (UiHandover), so its reports arrive in order;
// the dialog never waits for the worker while it runs and learns of its end
// from a 250 ms timer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "download/download_job.h"
#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel.h"
#include "serial/port_address.h"
#include "serial/port_claim.h"
#include "ui/device_list_dlg.h"
#include "ui/dialog_rules.h"
#include "ui/ui_handover.h"

class QAction;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class DialogUnits;
class QThread;

// What the dialog takes from outside; every member has a default for the
// program, the tests replace them.
struct DialogSeams {
  // A fresh, closed channel to `port` for the Program button's port test
  // and for the job; `prompt` shows the channel's own boxes, `diagnostics`
  // takes its log-only lines. Default: MakePortChannel().
  std::function<std::unique_ptr<CCommChannel>(const PortAddress& port,
                                              OperatorPrompt& prompt,
                                              StatusSink* diagnostics)>
      makeChannel;
  // The job's clock. Default: the steady clock.
  Clock* clock = nullptr;
  // The rows of the COM Port Manager. Default: the present serial ports.
  PortSource portSource;
  // Browse: the chosen file, or an empty text when cancelled. Default: the
  // file-open dialog.
  std::function<QString(QWidget* parent)> chooseFile;
  // The process log. Default: DefaultLogFilePath() ("ProcssLog.log" beside
  // the executable, or in the user's state folder).
  std::string logFilePath;
  // The port of a port number, resolved once when Program is pressed: the
  // job claims it for its whole run (a device "" claims nothing) and every
  // channel of the job opens it. Nothing when the number has no port.
  // Default: NumberedPort().
  std::function<std::optional<PortAddress>(int port)> resolvePort;
};

class CQuorvelDlg final : public QDialog {
  Q_OBJECT
 public:
  explicit CQuorvelDlg(DialogSeams seams = {}, QWidget* parent = nullptr);
  ~CQuorvelDlg() override;

  // The settings. Port number = portIndex + 1.
  int portIndex = 3;  // "COM4"
  int baudIndex = 7;  // "115200"
  int signalType = 0;
  QString firmwarePath;
  QString progressText = QStringLiteral("Progress....");
  std::string logFilePath;
  // The running job's thread; null while idle.
  std::unique_ptr<QThread> downloadThread;

  // Data exchange of the path, the progress label and the Interface Type
  // radios: true reads the controls into the fields, false the reverse.
  void UpdateData(bool saveAndValidate);

  // Button and list handlers.
  void OnProgram();
  void OnBrowse();
  void OnSearch();
  void OnSelChangeComPort();
  void OnSelChangeBaudRate();
  void OnAbout();
  // Opens the folder of the process log in the desktop's file manager;
  // where none opens, a box names the log's path, which is also copied to
  // the clipboard.
  void OnOpenLogFolder();

  // Shows a status line and writes it to the process log. Callable from
  // the user-interface thread and from the download worker.
  void AppendStatus(const std::string& text);
  // The worker's status line, on the user-interface thread. Returns 1.
  int OnStatusLine(const std::string& text);
  // The worker's progress, on the user-interface thread: the bar shows
  // `percent`, the label reads label + percent + "%". Returns 1.
  int OnProgressUpdate(int percent, const std::string& label);

  bool JobRunning() const { return downloadThread != nullptr; }

  // Closing during a download (Exit, Enter, Escape, the close box) asks
  // first. Yes stops the job at its next safe point and waits for it (the
  // dialog keeps handling events meanwhile). While a bootloader is being
  // written the stop waits for the bootloader to be complete: the dialog
  // stays open with its settings disabled and closes when the job has
  // ended; closing again meanwhile asks whether to abort at once.
  void done(int result) override;

  // The questions asked before a running download is stopped.
  static constexpr const char* kStopQuestion = kStopQuestionText;
  static std::string BootloaderStopQuestion(const std::string& wait) {
    return BootloaderStopQuestionText(wait);
  }
  static std::string AbortQuestion(const std::string& wait) {
    return AbortQuestionText(wait);
  }
  // Shown while a stop waits for the bootloader.
  static constexpr const char* kStopWaitsLine = kStopWaitsLineText;

 protected:
  void timerEvent(QTimerEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class DialogSink;
  class DialogPrompt;
  friend class DialogSink;
  friend class DialogPrompt;

  // The controls, in tab order: the settings, the status area, then the
  // labels and frames that take no focus.
  void BuildControls();
  void BuildSettingControls(const DialogUnits& du);
  void BuildStatusArea(const DialogUnits& du);
  void BuildLabelsAndFrames(const DialogUnits& du);
  // Steps 1 to 3 of AppendStatus: insert at the caret, nothing logged.
  void InsertStatus(const std::string& text);
  void EnableJobControls(bool enable);
  // Raises an open stop question above the worker's boxes, with the focus.
  void KeepStopQuestionInFront();
  // Asks for the keyboard focus again after a window in front of the
  // dialog (a box, a dialog of its own, the file chooser) has closed.
  void TakeBackFocus();
  // The answer to closing while a job runs.
  enum class StopChoice { KeepRunning, StopNow, AfterBootloader };
  StopChoice AskToStop();
  // A Yes/No question about stopping, No by default; true for Yes.
  bool AskStopQuestion(const std::string& text);
  // Stops a running job and waits for its end; `keepPumping` handles
  // events meanwhile.
  void StopJob(bool keepPumping);
  void ReleaseJob();
  // The status line that says no log is written, when the log cannot be
  // opened now.
  void NoticeWhenUnlogged();
  // The steps of OnProgram: the job of the dialog's settings; the port
  // test (claim, open, close) on the port resolved for it; the box when
  // that fails; the worker thread and the job it runs.
  DownloadJob JobFromSettings() const;
  bool TestJobPort(const DownloadJob& job,
                   const std::optional<PortAddress>& port, std::string& reason);
  void ShowPortOpenFail(const std::string& reason);
  void StartWorker(const DownloadJob& job, const PortAddress& port);
  void RunWorker(const DownloadJob& job, const PortAddress& port,
                 Clock* clock);
  std::unique_ptr<CCommChannel> MakeChannel(const PortAddress& port,
                                            OperatorPrompt& prompt,
                                            StatusSink* diagnostics);
  QMessageBox* MakeBox(BoxStyle style, const std::string& caption,
                       const std::string& text, QWidget* parent);

  DialogSeams seams_;
  UiHandover handover_;
  std::unique_ptr<DialogSink> sink_;
  std::unique_ptr<DialogPrompt> prompt_;
  std::atomic<int> stopRequest_{0};
  // The job's gate over stopRequest_: it says when a stop waits for a
  // bootloader.
  StopGate stopGate_{&stopRequest_};
  // A confirmed stop waits for the bootloader; the dialog then closes with
  // closeResult_ once the job has ended.
  bool stopWaiting_ = false;
  int closeResult_ = 0;
  QPointer<QMessageBox> stopQuestion_;
  // Set by the worker as its last step; the thread object is released only
  // after it (and after the thread itself has finished).
  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool workerEnded_ = false;
  bool WorkerEnded();
  int timerId_ = 0;
  bool closing_ = false;
  QList<QPointer<QMessageBox>> workerBoxes_;

  QPushButton* browseButton_ = nullptr;    // 1003
  QRadioButton* radioTxRx_ = nullptr;      // 1010
  QRadioButton* radioSignal_ = nullptr;    // 1011
  QComboBox* comPortList_ = nullptr;       // 1005
  QPushButton* searchButton_ = nullptr;    // 1007
  QComboBox* baudRateList_ = nullptr;      // 1006
  QPushButton* programButton_ = nullptr;   // 1000
  QPushButton* exitButton_ = nullptr;      // 1
  QLineEdit* pathEdit_ = nullptr;          // 1004
  QPlainTextEdit* statusDisplay_ = nullptr;  // 1001
  QProgressBar* progressBar_ = nullptr;    // 1002
  QLabel* progressLabel_ = nullptr;        // 1008
  QAction* aboutAction_ = nullptr;
  QAction* verifyAction_ = nullptr;  // "Verify after Writing", checkable
  QAction* logFolderAction_ = nullptr;
  // The running job's claim on its port; released when the job has ended
  // or could not start.
  PortClaim portClaim_;
};

// The texts of the core ("\r\n" line ends, ANSI bytes) for display.
QString DisplayText(const std::string& text);

// Sets a message box's modality, and its frame: a title, no minimise or
// maximise button.
void SetBoxModality(QMessageBox* box, Qt::WindowModality modality);

// The Browse button's file-open dialog, not yet shown: an existing file,
// the filters "Upgrade Binary File(*.bin)" (selected) and "ALL Filess(*.*)",
// which lists every file, also one without a dot in its name (as "*.*"
// does on the system the filter was written for).
QFileDialog* MakeFirmwareFileDialog(QWidget* parent);
// Runs that dialog; the chosen file, or an empty text when cancelled.
QString ChooseFirmwareFile(QWidget* parent);
