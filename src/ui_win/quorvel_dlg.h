// The main dialog on Windows, titled kAppTitle ("Firmware Update Utility
// Ver2.1"), from dialog template 102: the download settings, the status
// display, the progress bar and label, and the buttons that start a
// download, choose the file and open the COM Port Manager.
//
// The download runs on a worker thread. The worker reaches the dialog only
// through messages sent to it (SendMessage: the worker waits until the
// dialog has handled each, so reports keep their order and may point at
// the worker's own data); its boxes have no owner and block only the
// worker. The dialog never waits for the worker while it runs: it learns of
// its end from a 250 ms timer, and after a confirmed stop it keeps handling
// messages while it waits, or the worker's sends would never return.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "download/download_job.h"
#include "output/clock.h"
#include "output/sink.h"
#include "output/stop.h"
#include "serial/channel.h"
#include "serial/port_address.h"
#include "serial/port_claim.h"
#include "ui/dialog_rules.h"

// The reports of the worker, sent to the dialog's window.
// wParam: the sender's std::string; lParam: 0.
inline constexpr UINT WM_STATUS_LINE = WM_USER + 1;
// wParam: the sender's int percentage; lParam: the sender's std::string
// label.
inline constexpr UINT WM_PROGRESS_UPDATE = WM_USER + 2;
// A line for the display only (not logged). wParam: the sender's
// std::string.
inline constexpr UINT WM_DISPLAY_ONLY = WM_USER + 3;

// What the dialog takes from outside; every member has a default for the
// program, the tests replace them.
struct DialogSeams {
  // A fresh, closed channel to `port` for the Program button's port test
  // and for the job. Default: MakePortChannel().
  std::function<std::unique_ptr<CCommChannel>(const PortAddress& port,
                                              OperatorPrompt& prompt,
                                              StatusSink* diagnostics)>
      makeChannel;
  // The job's clock. Default: the steady clock.
  Clock* clock = nullptr;
  // The rows of the COM Port Manager. Default: the present serial ports.
  PortSource portSource;
  // Browse: the chosen file (UTF-8), or "" when cancelled. Default: the
  // system's file-open dialog.
  std::function<std::string(HWND owner)> chooseFile;
  // The process log. Default: DefaultLogFilePath() ("ProcssLog.log" beside
  // the executable, or in %LOCALAPPDATA%\Quorvel\).
  std::string logFilePath;
  // The port of a port number, resolved once when Program is pressed.
  // Default: NumberedPort().
  std::function<std::optional<PortAddress>(int port)> resolvePort;
  // Opens a folder in the file manager; false when none opened it.
  // Default: the shell's "open".
  std::function<bool(const std::string& folder)> openFolder;
  // Told the dialog's window once it is initialised (the tests drive it).
  std::function<void(HWND dialog)> created;
};

class CQuorvelDlg {
 public:
  explicit CQuorvelDlg(DialogSeams seams = {});
  ~CQuorvelDlg();
  CQuorvelDlg(const CQuorvelDlg&) = delete;
  CQuorvelDlg& operator=(const CQuorvelDlg&) = delete;

  // Runs the dialog modally; its result (IDOK for Exit and Enter, IDCANCEL
  // for Escape and the close box).
  INT_PTR DoModal(HWND parent = nullptr);

  // The settings (read on the dialog's thread). Port number = portIndex + 1.
  int portIndex = 3;  // "COM4"
  int baudIndex = 7;  // "115200"
  int signalType = 0;
  std::string firmwarePath;  // UTF-8
  std::string progressText = "Progress....";
  std::string logFilePath;

  // The questions asked before a running download is stopped.
  static constexpr const char* kStopQuestion = kStopQuestionText;

 private:
  class DialogSink;
  class DialogPrompt;
  friend class DialogSink;
  friend class DialogPrompt;

  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                     LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  void OnCommand(int id, int code);
  bool OnSysCommand(WPARAM command);
  void OnTimer(UINT_PTR id);

  // Data exchange of the path, the progress label and the Interface Type
  // radios: true reads the controls into the fields, false the reverse.
  void UpdateData(bool saveAndValidate);

  void OnProgram();
  void OnBrowse();
  void OnSearch();
  void OnSelChangeComPort();
  void OnSelChangeBaudRate();
  void OnAbout();
  void OnVerify();
  void OnOpenLogFolder();

  // Shows a status line and logs it.
  void AppendStatus(const std::string& text);
  // Steps 1 to 3 of AppendStatus: insert at the caret, nothing logged.
  void InsertStatus(const std::string& text);
  void OnProgressUpdate(int percent, const std::string& label);
  void NoticeWhenUnlogged();
  void EnableJobControls(bool enable);
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }

  // The Program button's steps.
  DownloadJob JobFromSettings() const;
  bool TestJobPort(const DownloadJob& job,
                   const std::optional<PortAddress>& port, std::string& reason);
  void ShowPortOpenFail(const std::string& reason);
  void StartWorker(const DownloadJob& job, const PortAddress& port);
  static unsigned __stdcall WorkerMain(void* context);
  void RunWorker();
  std::unique_ptr<CCommChannel> MakeChannel(const PortAddress& port,
                                            OperatorPrompt& prompt,
                                            StatusSink* diagnostics);
  bool WorkerEnded() const;

  // Closing (Exit, Enter, Escape, the close box). During a download it asks
  // first; Yes stops the job at its next safe point and waits for it,
  // handling messages meanwhile. While a bootloader is being written the
  // stop waits for the bootloader to be complete: the dialog stays open
  // with its settings disabled and closes when the job has ended; closing
  // again meanwhile asks whether to abort at once.
  void Close(int result, bool exchange);
  enum class StopChoice { KeepRunning, StopNow, AfterBootloader };
  StopChoice AskToStop();
  bool AskStopQuestion(const std::string& text);
  // Withdraws an open stop question (as No).
  void WithdrawStopQuestion();
  void StopJob();
  // Answers the worker's open boxes: No to a question, OK to a message.
  void DismissWorkerBoxes();
  void ReleaseJob();

  DialogSeams seams_;
  HWND hwnd_ = nullptr;
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  std::unique_ptr<DialogSink> sink_;
  std::unique_ptr<DialogPrompt> prompt_;
  bool verify_ = false;  // "Verify after Writing", unchecked at every start

  // The running job: its thread (null while idle), what it runs, and the
  // stop it consults.
  HANDLE downloadThread_ = nullptr;
  DWORD workerThreadId_ = 0;
  DownloadJob job_;
  PortAddress jobPort_;
  std::atomic<int> stopRequest_{0};
  StopGate stopGate_{&stopRequest_};
  // Set once a stop is confirmed: the worker's questions are answered No
  // without a box from then on.
  std::atomic<bool> dismissBoxes_{false};
  bool timerRunning_ = false;
  bool closing_ = false;
  bool askingToStop_ = false;
  // A confirmed stop waits for the bootloader; the dialog then closes with
  // closeResult_ once the job has ended.
  bool stopWaiting_ = false;
  int closeResult_ = 0;
  // The running job's claim on its port; released when the job has ended
  // or could not start.
  PortClaim portClaim_;
};

// A core text ("\r\n" line ends, UTF-8) as the edit control shows it: every
// line end a CR LF pair, a lone CR dropped.
std::wstring DisplayText(const std::string& text);
