#include "ui_win/quorvel_dlg.h"

#include <commctrl.h>
#include <commdlg.h>
#include <process.h>
#include <shellapi.h>

#include <vector>

#include "download/program_start.h"
#include "output/process_log.h"
#include "output/win_text.h"
#include "serial/channel_factory.h"
#include "serial/port_names.h"
#include "ui_win/about_dlg.h"
#include "ui_win/device_list_dlg.h"
#include "ui_win/resource.h"
#include "version.h"

namespace {

constexpr UINT_PTR kJobTimer = 1;

std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  return text;
}

UINT BoxFlags(BoxStyle style) {
  switch (style) {
    case BoxStyle::Error:
      return MB_ICONERROR | MB_OK;
    case BoxStyle::Information:
      return MB_ICONINFORMATION | MB_OK;
    case BoxStyle::WarningQuestion:
      return MB_ICONWARNING | MB_YESNO;
    case BoxStyle::WarningQuestionDefaultNo:
      return MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2;
    case BoxStyle::Question:
      return MB_ICONQUESTION | MB_YESNO;
  }
  return MB_OK;
}

bool IsDialogWindow(HWND window) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  return wcscmp(name, L"#32770") == 0;
}

// The file-open dialog of Browse: an existing file, the filters "Upgrade
// Binary File(*.bin)" (selected) and "ALL Filess(*.*)".
std::string ChooseFirmwareFile(HWND owner) {
  // Room for a long path (the manifest lets the program open them).
  std::vector<wchar_t> file(32768, L'\0');
  static const wchar_t kFilter[] =
      L"Upgrade Binary File(*.bin)\0*.bin\0ALL Filess(*.*)\0*.*\0";
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = kFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_EXPLORER | OFN_HIDEREADONLY;
  if (!GetOpenFileNameW(&ofn)) return {};
  return Utf8FromWide(file.data());
}

bool OpenFolderInShell(const std::string& folder) {
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", WideFromUtf8(folder).c_str(), nullptr,
                    nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

void CopyToClipboard(HWND owner, const std::wstring& text) {
  if (!OpenClipboard(owner)) return;
  EmptyClipboard();
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    if (void* p = GlobalLock(memory)) {
      memcpy(p, text.c_str(), bytes);
      GlobalUnlock(memory);
      if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr)
        GlobalFree(memory);
    } else {
      GlobalFree(memory);
    }
  }
  CloseClipboard();
}

}  // namespace

std::wstring DisplayText(const std::string& text) {
  // The edit control breaks lines only at CR LF; a lone LF would show as
  // nothing, and the CR of an odd "\n\r" as a second break.
  const std::wstring wide = WideFromUtf8(text);
  std::wstring shown;
  shown.reserve(wide.size() + 8);
  for (size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (c == L'\r') continue;
    if (c == L'\n') shown += L'\r';
    shown += c;
  }
  return shown;
}

// The dialog as the job's status sink. Status lines and progress are sent
// to the dialog's window, whose thread handles them while the sender waits;
// log-only lines are written by the calling thread.
class CQuorvelDlg::DialogSink final : public StatusSink {
 public:
  explicit DialogSink(CQuorvelDlg& dlg) : dlg_(dlg) {}

  void StatusLine(const std::string& text) override {
    SendMessageW(dlg_.hwnd_, WM_STATUS_LINE, reinterpret_cast<WPARAM>(&text), 0);
  }
  void Progress(int percent, const std::string& label) override {
    SendMessageW(dlg_.hwnd_, WM_PROGRESS_UPDATE,
                 reinterpret_cast<WPARAM>(&percent),
                 reinterpret_cast<LPARAM>(&label));
  }
  void LogLine(const std::string& text) override {
    WriteProcessLog(dlg_.logFilePath, text);
  }
  void DisplayOnly(const std::string& text) override {
    SendMessageW(dlg_.hwnd_, WM_DISPLAY_ONLY, reinterpret_cast<WPARAM>(&text), 0);
  }

 private:
  CQuorvelDlg& dlg_;
};

// The message boxes. On the dialog's thread (the Program button's checks)
// they are owned by the dialog and modal to it. The worker's boxes have no
// owner: they block only the worker, and come to the front. Once a stop is
// confirmed, the worker's questions are answered No (the job stops) without
// a box.
class CQuorvelDlg::DialogPrompt final : public OperatorPrompt {
 public:
  explicit DialogPrompt(CQuorvelDlg& dlg) : dlg_(dlg) {}

  void Message(BoxStyle style, const std::string& caption,
               const std::string& text) override {
    Show(style, caption, text);
  }
  bool Ask(BoxStyle style, const std::string& caption,
           const std::string& text) override {
    return Show(style, caption, text) == IDYES;
  }

 private:
  int Show(BoxStyle style, const std::string& caption,
           const std::string& text) {
    const std::wstring wideText = DisplayText(text);
    const std::wstring wideCaption = WideFromUtf8(caption);
    if (GetCurrentThreadId() == GetWindowThreadProcessId(dlg_.hwnd_, nullptr)) {
      return MessageBoxW(dlg_.hwnd_, wideText.c_str(), wideCaption.c_str(),
                         BoxFlags(style));
    }
    if (dlg_.dismissBoxes_) return IDNO;
    return MessageBoxW(nullptr, wideText.c_str(), wideCaption.c_str(),
                       BoxFlags(style) | MB_SETFOREGROUND);
  }

  CQuorvelDlg& dlg_;
};

CQuorvelDlg::CQuorvelDlg(DialogSeams seams)
    : seams_(std::move(seams)),
      sink_(std::make_unique<DialogSink>(*this)),
      prompt_(std::make_unique<DialogPrompt>(*this)) {}

CQuorvelDlg::~CQuorvelDlg() {
  // DoModal returns only once the job has ended; a thread left here would
  // be one that could not be waited for.
  if (downloadThread_) CloseHandle(downloadThread_);
  if (bigIcon_) DestroyIcon(bigIcon_);
  if (smallIcon_) DestroyIcon(smallIcon_);
}

INT_PTR CQuorvelDlg::DoModal(HWND parent) {
  return DialogBoxParamW(GetModuleHandleW(nullptr),
                         MAKEINTRESOURCEW(IDD_QUORVEL_DIALOG), parent,
                         &CQuorvelDlg::DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CQuorvelDlg::DialogProc(HWND hwnd, UINT message,
                                         WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dlg = reinterpret_cast<CQuorvelDlg*>(lParam);
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    dlg->hwnd_ = hwnd;
    return dlg->OnInitDialog();
  }
  auto* dlg =
      reinterpret_cast<CQuorvelDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (dlg == nullptr) return FALSE;
  return dlg->OnMessage(message, wParam, lParam);
}

INT_PTR CQuorvelDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_SYSCOMMAND:
      if (OnSysCommand(wParam)) return TRUE;
      return FALSE;
    case WM_HELP:  // F1
      OnAbout();
      return TRUE;
    case WM_TIMER:
      OnTimer(wParam);
      return TRUE;
    case WM_STATUS_LINE:
      AppendStatus(*reinterpret_cast<const std::string*>(wParam));
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_PROGRESS_UPDATE:
      OnProgressUpdate(*reinterpret_cast<const int*>(wParam),
                       *reinterpret_cast<const std::string*>(lParam));
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_DISPLAY_ONLY:
      InsertStatus(*reinterpret_cast<const std::string*>(wParam));
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(bigIcon_);
    case WM_CLOSE:
      // The close box and the system menu's Close: as Escape.
      Close(IDCANCEL, false);
      return TRUE;
    default:
      return FALSE;
  }
}

BOOL CQuorvelDlg::OnInitDialog() {
  // The lists, then the exchange to the controls.
  for (int n = 1; n <= 15; ++n) {
    const std::wstring item = L"COM" + std::to_wstring(n);
    SendMessageW(Item(IDC_COM_PORT), CB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(item.c_str()));
  }
  for (int i = 0; i < 8; ++i) {
    const std::wstring item = std::to_wstring(BaudRateForIndex(i));
    SendMessageW(Item(IDC_BAUD_RATE), CB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(item.c_str()));
  }
  UpdateData(false);

  // The system menu: About, and the two items of this program (the
  // download's read-back, the log's folder).
  if (HMENU menu = GetSystemMenu(hwnd_, FALSE)) {
    wchar_t about[128] = {};
    if (LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUTBOX, about, 128) > 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about);
    }
    AppendMenuW(menu, MF_STRING | MF_UNCHECKED, IDM_VERIFY,
                L"Verify after Writing");
    AppendMenuW(menu, MF_STRING, IDM_LOG_FOLDER, L"Open Log Folder");
  }

  // The icon at the sizes the title bar and the task bar ask for.
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  bigIcon_ = static_cast<HICON>(LoadImageW(
      instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
      GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  smallIcon_ = static_cast<HICON>(LoadImageW(
      instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL,
               reinterpret_cast<LPARAM>(smallIcon_));
  SetWindowTextW(hwnd_, WideFromUtf8(kAppTitle).c_str());

  SendMessageW(Item(IDC_COM_PORT), CB_SETCURSEL, portIndex, 0);
  SendMessageW(Item(IDC_BAUD_RATE), CB_SETCURSEL, baudIndex, 0);
  // A long download's lines are all kept: the edit control's default
  // limit (32 KB of text) would silently drop the later ones.
  SendMessageW(Item(IDC_STATUS_DISPLAY), EM_SETLIMITTEXT, 0, 0);
  logFilePath =
      seams_.logFilePath.empty() ? DefaultLogFilePath() : seams_.logFilePath;
  if (seams_.created) seams_.created(hwnd_);
  // The first focus is on the first tab stop, Browse (not on the default
  // button, where Space would close the program at once). Set through the
  // dialog manager, which also makes Browse the default button while it
  // has the focus, so that Enter presses it; FALSE keeps that focus.
  SendMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_BROWSE)),
               TRUE);
  return FALSE;
}

void CQuorvelDlg::OnCommand(int id, int code) {
  switch (id) {
    case IDOK:  // Exit, and Enter outside a push button
      Close(IDOK, true);
      return;
    case IDCANCEL:  // Escape
      Close(IDCANCEL, false);
      return;
    case IDC_PROGRAM:
      if (code == BN_CLICKED) OnProgram();
      return;
    case IDC_BROWSE:
      if (code == BN_CLICKED) OnBrowse();
      return;
    case IDC_SEARCH:
      if (code == BN_CLICKED) OnSearch();
      return;
    case IDC_COM_PORT:
      if (code == CBN_SELCHANGE) OnSelChangeComPort();
      return;
    case IDC_BAUD_RATE:
      if (code == CBN_SELCHANGE) OnSelChangeBaudRate();
      return;
    default:
      return;
  }
}

bool CQuorvelDlg::OnSysCommand(WPARAM command) {
  switch (command & 0xFFF0) {
    case IDM_ABOUTBOX:
      OnAbout();
      return true;
    case IDM_VERIFY:
      OnVerify();
      return true;
    case IDM_LOG_FOLDER:
      OnOpenLogFolder();
      return true;
    default:
      return false;
  }
}

void CQuorvelDlg::UpdateData(bool saveAndValidate) {
  if (saveAndValidate) {
    firmwarePath = Utf8FromWide(WindowText(Item(IDC_FIRMWARE_PATH)));
    progressText = Utf8FromWide(WindowText(Item(IDC_PROGRESS_TEXT)));
    signalType =
        IsDlgButtonChecked(hwnd_, IDC_RADIO_SIGNAL) == BST_CHECKED ? 1 : 0;
  } else {
    SetDlgItemTextW(hwnd_, IDC_FIRMWARE_PATH, WideFromUtf8(firmwarePath).c_str());
    SetDlgItemTextW(hwnd_, IDC_PROGRESS_TEXT, WideFromUtf8(progressText).c_str());
    CheckRadioButton(hwnd_, IDC_RADIO_TXRX, IDC_RADIO_SIGNAL,
                     signalType == 1 ? IDC_RADIO_SIGNAL : IDC_RADIO_TXRX);
  }
}

void CQuorvelDlg::InsertStatus(const std::string& text) {
  // Drop any selection without moving the caret, scroll the caret into
  // view, insert at the caret (not undoable): the next line follows the
  // caret, which is the end unless the operator has clicked elsewhere.
  const HWND display = Item(IDC_STATUS_DISPLAY);
  const std::wstring shown = DisplayText(text);
  SendMessageW(display, EM_SETSEL, static_cast<WPARAM>(-1), 0);
  SendMessageW(display, EM_SCROLLCARET, 0, 0);
  SendMessageW(display, EM_REPLACESEL, FALSE,
               reinterpret_cast<LPARAM>(shown.c_str()));
}

void CQuorvelDlg::AppendStatus(const std::string& text) {
  InsertStatus(text);
  WriteProcessLog(logFilePath, text);
}

void CQuorvelDlg::OnProgressUpdate(int percent, const std::string& label) {
  progressText = label + std::to_string(percent) + "%";
  SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(percent), 0);
  UpdateData(false);
}

void CQuorvelDlg::OnSelChangeComPort() {
  const int selection =
      static_cast<int>(SendMessageW(Item(IDC_COM_PORT), CB_GETCURSEL, 0, 0));
  // No item selected: the last valid position stays for the next job.
  if (selection < 0) return;
  portIndex = selection;
  InsertStatus(ComPortChangeLine(portIndex + 1));
}

void CQuorvelDlg::OnSelChangeBaudRate() {
  const int selection =
      static_cast<int>(SendMessageW(Item(IDC_BAUD_RATE), CB_GETCURSEL, 0, 0));
  if (selection < 0) return;  // as for the COM Port list
  baudIndex = selection;
  InsertStatus(BaudRateChangeLine(BaudRateForIndex(baudIndex)));
}

void CQuorvelDlg::OnBrowse() {
  const std::string path =
      seams_.chooseFile ? seams_.chooseFile(hwnd_) : ChooseFirmwareFile(hwnd_);
  if (!path.empty()) firmwarePath = path;
  UpdateData(false);
}

void CQuorvelDlg::OnSearch() {
  CDeviceListDlg dlg(seams_.portSource);
  if (dlg.DoModal(hwnd_) != IDOK || dlg.selectedPort == 0) return;
  const int port = dlg.selectedPort;
  // A port beyond COM15 (named through QUORVEL_COM<n>) gets the missing
  // items COM16..COMn, so that position p still stands for port p + 1; a
  // number beyond any COM port changes nothing.
  if (port > kMaxComPort) return;
  const HWND list = Item(IDC_COM_PORT);
  for (int n = static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0)) + 1;
       n <= port; ++n) {
    const std::wstring item = L"COM" + std::to_wstring(n);
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
  }
  portIndex = port - 1;
  SendMessageW(list, CB_SETCURSEL, portIndex, 0);
  SendMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(list), TRUE);
  OnSelChangeComPort();
  UpdateData(false);
}

void CQuorvelDlg::OnAbout() { RunAboutBox(hwnd_); }

void CQuorvelDlg::OnVerify() {
  // Unchecked at every start (no setting is kept): the download then is
  // exactly the one without a read-back.
  verify_ = !verify_;
  if (HMENU menu = GetSystemMenu(hwnd_, FALSE))
    CheckMenuItem(menu, IDM_VERIFY,
                  MF_BYCOMMAND | (verify_ ? MF_CHECKED : MF_UNCHECKED));
}

void CQuorvelDlg::OnOpenLogFolder() {
  std::string folder = logFilePath;
  const size_t slash = folder.find_last_of("\\/");
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  const bool opened = seams_.openFolder ? seams_.openFolder(folder)
                                        : OpenFolderInShell(folder);
  if (opened) return;
  // No file manager to open it: the operator gets the path to go there by
  // hand, ready to paste.
  CopyToClipboard(hwnd_, WideFromUtf8(logFilePath));
  MessageBoxW(hwnd_, DisplayText(NoLogFolderText(logFilePath)).c_str(),
              WideFromUtf8(kAppTitle).c_str(), MB_ICONINFORMATION | MB_OK);
}

void CQuorvelDlg::NoticeWhenUnlogged() {
  if (CanAppendLog(logFilePath)) return;
  InsertStatus(UnloggedNotice(logFilePath));
}

void CQuorvelDlg::EnableJobControls(bool enable) {
  for (int id : {IDC_BROWSE, IDC_PROGRAM, IDC_SEARCH, IDC_COM_PORT,
                 IDC_BAUD_RATE}) {
    const HWND control = Item(id);
    // A control that had the focus leaves it to the next one, so that the
    // keyboard keeps working in the dialog.
    if (!enable && GetFocus() == control)
      SendMessageW(hwnd_, WM_NEXTDLGCTL, 0, FALSE);
    EnableWindow(control, enable);
  }
}

std::unique_ptr<CCommChannel> CQuorvelDlg::MakeChannel(
    const PortAddress& port, OperatorPrompt& prompt, StatusSink* diagnostics) {
  if (seams_.makeChannel) return seams_.makeChannel(port, prompt, diagnostics);
  return MakePortChannel(port, prompt, diagnostics);
}

DownloadJob CQuorvelDlg::JobFromSettings() const {
  return DialogJob(portIndex, baudIndex, signalType, firmwarePath, verify_);
}

bool CQuorvelDlg::TestJobPort(const DownloadJob& job,
                              const std::optional<PortAddress>& port,
                              std::string& reason) {
  return TestDialogJobPort(
      job, port, portClaim_, *sink_,
      [&] { return MakeChannel(*port, *prompt_, sink_.get()); }, reason);
}

void CQuorvelDlg::ShowPortOpenFail(const std::string& reason) {
  // Why, below "Channel already open!", on the display only (the log
  // holds "Port Open Fail").
  if (!reason.empty()) InsertStatus(reason + " \r\n");
  MessageBoxW(hwnd_, L"Port Open Fail", L"Channel", MB_ICONERROR | MB_OK);
}

void CQuorvelDlg::OnProgram() {
  // A click queued before the button was disabled starts no second job.
  if (downloadThread_) return;
  UpdateData(true);
  const DownloadJob job = JobFromSettings();
  // The port is resolved once: the claim and every channel of the job take
  // this value.
  const std::optional<PortAddress> port =
      seams_.resolvePort ? seams_.resolvePort(job.portNumber)
                         : NumberedPort(job.portNumber);
  const ProgramStart start = BeginProgram(
      job, *sink_, *prompt_,
      [this] {
        SetDlgItemTextW(hwnd_, IDC_STATUS_DISPLAY, L"");
        NoticeWhenUnlogged();
      },
      [&](std::string& reason) { return TestJobPort(job, port, reason); },
      nullptr, [this](const std::string& reason) { ShowPortOpenFail(reason); });
  if (start != ProgramStart::Ready) {
    portClaim_.Release();
    return;
  }
  StartWorker(job, *port);
  UpdateData(false);
}

void CQuorvelDlg::StartWorker(const DownloadJob& job, const PortAddress& port) {
  EnableJobControls(false);
  stopRequest_ = kStopNone;
  stopGate_.Hold(false);
  stopWaiting_ = false;
  dismissBoxes_ = false;
  job_ = job;
  jobPort_ = port;
  unsigned threadId = 0;
  const uintptr_t thread =
      _beginthreadex(nullptr, 0, &CQuorvelDlg::WorkerMain, this, 0, &threadId);
  if (thread == 0) {
    // No job runs: the controls come back at once and the operator is told.
    portClaim_.Release();
    EnableJobControls(true);
    AppendStatus("[Error] : Download thread could not be started. \r\n");
    return;
  }
  downloadThread_ = reinterpret_cast<HANDLE>(thread);
  workerThreadId_ = threadId;
  SetTimer(hwnd_, kJobTimer, 250, nullptr);
  timerRunning_ = true;
}

unsigned __stdcall CQuorvelDlg::WorkerMain(void* context) {
  static_cast<CQuorvelDlg*>(context)->RunWorker();
  return 0;
}

void CQuorvelDlg::RunWorker() {
  RunDialogJob(job_, *sink_, *prompt_,
               seams_.clock ? *seams_.clock : SteadyClock::Instance(),
               [this] { return MakeChannel(jobPort_, *prompt_, sink_.get()); },
               stopRequest_, stopGate_);
}

bool CQuorvelDlg::WorkerEnded() const {
  return downloadThread_ == nullptr ||
         WaitForSingleObject(downloadThread_, 0) == WAIT_OBJECT_0;
}

void CQuorvelDlg::ReleaseJob() {
  if (downloadThread_) CloseHandle(downloadThread_);
  downloadThread_ = nullptr;
  workerThreadId_ = 0;
  portClaim_.Release();
}

void CQuorvelDlg::OnTimer(UINT_PTR id) {
  if (id != kJobTimer || !downloadThread_ || !WorkerEnded()) return;
  KillTimer(hwnd_, kJobTimer);
  timerRunning_ = false;
  ReleaseJob();
  EnableJobControls(true);
  if (stopWaiting_) {
    // The stop that waited for the bootloader has ended the job: the
    // dialog closes as it was asked to (an abort question still open has
    // nothing left to abort).
    stopWaiting_ = false;
    for (int id2 : {IDC_RADIO_TXRX, IDC_RADIO_SIGNAL, IDC_FIRMWARE_PATH})
      EnableWindow(Item(id2), TRUE);
    WithdrawStopQuestion();
    EndDialog(hwnd_, closeResult_);
    return;
  }
  // A question whether to stop a job that has ended by itself has nothing
  // left to ask: it is withdrawn (as No) and the dialog stays open with the
  // job's end on its display.
  WithdrawStopQuestion();
}

bool CQuorvelDlg::AskStopQuestion(const std::string& text) {
  askingToStop_ = true;
  const int answer =
      MessageBoxW(hwnd_, DisplayText(text).c_str(),
                  WideFromUtf8(kAppTitle).c_str(),
                  MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2);
  askingToStop_ = false;
  return answer == IDYES;
}

void CQuorvelDlg::WithdrawStopQuestion() {
  if (!askingToStop_) return;
  // The question is the box on this thread that the dialog owns.
  struct Search {
    HWND owner;
    HWND box = nullptr;
  } search{hwnd_};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        if (IsDialogWindow(window) && GetWindow(window, GW_OWNER) == s->owner) {
          s->box = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.box) PostMessageW(search.box, WM_COMMAND, IDNO, 0);
}

CQuorvelDlg::StopChoice CQuorvelDlg::AskToStop() {
  if (stopWaiting_) {
    if (!AskStopQuestion(AbortQuestionText(ExpectedWaitText(stopGate_))) ||
        !stopWaiting_) {
      return StopChoice::KeepRunning;  // No, or the job ended meanwhile
    }
    stopRequest_ = kStopAbort;
    return StopChoice::StopNow;
  }
  const bool yes = AskStopQuestion(
      stopGate_.Held() ? BootloaderStopQuestionText(ExpectedWaitText(stopGate_))
                       : std::string(kStopQuestionText));
  // The timer may have seen the job end while the question was open: the
  // question was then withdrawn.
  if (!yes || !downloadThread_) return StopChoice::KeepRunning;
  if (!stopGate_.Held()) return StopChoice::StopNow;
  // A bootloader is being written: the job stops when it is complete.
  stopRequest_ = kStopRequested;
  stopWaiting_ = true;
  for (int id : {IDC_RADIO_TXRX, IDC_RADIO_SIGNAL, IDC_FIRMWARE_PATH})
    EnableWindow(Item(id), FALSE);
  AppendStatus(kStopWaitsLineText);
  return StopChoice::AfterBootloader;
}

void CQuorvelDlg::Close(int result, bool exchange) {
  // Already waiting for the job to end, or asking whether to.
  if (closing_ || askingToStop_) return;
  if (exchange) UpdateData(true);
  if (downloadThread_) {
    switch (AskToStop()) {
      case StopChoice::KeepRunning:
        return;
      case StopChoice::AfterBootloader:
        closeResult_ = result;  // the timer closes the dialog
        return;
      case StopChoice::StopNow:
        break;
    }
  }
  if (downloadThread_) {
    closing_ = true;
    EnableWindow(hwnd_, FALSE);
    StopJob();
    ReleaseJob();
    EnableJobControls(true);
    EnableWindow(hwnd_, TRUE);
    closing_ = false;
  }
  stopWaiting_ = false;
  EndDialog(hwnd_, result);
}

void CQuorvelDlg::DismissWorkerBoxes() {
  if (workerThreadId_ == 0) return;
  EnumThreadWindows(
      workerThreadId_,
      [](HWND window, LPARAM) -> BOOL {
        if (IsDialogWindow(window)) {
          const int answer = GetDlgItem(window, IDNO) ? IDNO : IDOK;
          PostMessageW(window, WM_COMMAND, answer, 0);
        }
        return TRUE;
      },
      0);
}

void CQuorvelDlg::StopJob() {
  // The end is awaited here: the timer must not release the thread object
  // meanwhile.
  if (timerRunning_) KillTimer(hwnd_, kJobTimer);
  timerRunning_ = false;
  if (stopRequest_ < kStopRequested) stopRequest_ = kStopRequested;
  dismissBoxes_ = true;
  // The worker's reports are sent to this thread: they are handled while
  // it waits, or the worker would never get past its next one.
  bool quit = false;
  int quitCode = 0;
  while (!WorkerEnded()) {
    DismissWorkerBoxes();
    MsgWaitForMultipleObjects(1, &downloadThread_, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        quitCode = static_cast<int>(msg.wParam);
        continue;
      }
      if (!IsDialogMessageW(hwnd_, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }
  // Kept for the loop that runs the dialog.
  if (quit) PostQuitMessage(quitCode);
}
