#include "ui/quorvel_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QAction>
#include <QClipboard>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QEventLoop>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextOption>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <QUrl>

#include "download/program_start.h"
#include "output/process_log.h"
#include "serial/port_names.h"
#include "serial/channel_factory.h"
#include "ui/about_dlg.h"
#include "ui/app_icon.h"
#include "ui/dialog_units.h"

namespace {

QString FromLocal(const std::string& s) {
  return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size()));
}

std::string ToLocal(const QString& s) {
  const QByteArray bytes = s.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

void SetBoxModality(QMessageBox* box, Qt::WindowModality modality) {
  box->setWindowModality(modality);
  // A box waits for its answer: it cannot be minimised (and lost behind
  // the dialog while the job waits) or maximised, only answered. Set after
  // the modality, which would otherwise drop the choice of buttons.
  box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint |
                      Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowCloseButtonHint);
}

QString DisplayText(const std::string& text) {
  // The text views break lines at "\n"; a CR of a "\r\n" pair (or of the
  // odd "\n\r") would make a second break.
  QString s = FromLocal(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.remove(QLatin1Char('\r'));
  return s;
}

QFileDialog* MakeFirmwareFileDialog(QWidget* parent) {
  static const QString kAllFiles = QStringLiteral("ALL Filess(*.*)");
  auto* dialog = new QFileDialog(parent);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Qt's own dialog: its file model is what lets "*.*" keep its label and
  // still list every file (a desktop's dialog would hide the files without
  // a dot).
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setNameFilters({QStringLiteral("Upgrade Binary File(*.bin)"), kAllFiles});
  dialog->selectNameFilter(QStringLiteral("Upgrade Binary File(*.bin)"));
  QObject::connect(dialog, &QFileDialog::filterSelected, dialog,
                   [dialog](const QString& filter) {
                     if (filter != kAllFiles) return;
                     // The dialog has just given its model the pattern
                     // "*.*", which on POSIX wants a dot: every file instead.
                     if (auto* model = dialog->findChild<QFileSystemModel*>())
                       model->setNameFilters({QStringLiteral("*")});
                   });
  return dialog;
}

QString ChooseFirmwareFile(QWidget* parent) {
  std::unique_ptr<QFileDialog> dialog(MakeFirmwareFileDialog(parent));
  if (dialog->exec() != QDialog::Accepted) return {};
  const QStringList files = dialog->selectedFiles();
  return files.isEmpty() ? QString() : files.front();
}

// The dialog as the job's status sink. Status lines and progress are handed
// over to the user-interface thread while the worker waits; log-only lines
// are written by the calling thread.
class CQuorvelDlg::DialogSink final : public StatusSink {
 public:
  explicit DialogSink(CQuorvelDlg& dlg) : dlg_(dlg) {}

  void StatusLine(const std::string& text) override {
    if (!dlg_.handover_.Run([&] { dlg_.OnStatusLine(text); })) {
      // The dialog is closing: the line is not shown but still logged.
      WriteProcessLog(dlg_.logFilePath, text);
    }
  }
  void Progress(int percent, const std::string& label) override {
    dlg_.handover_.Run([&] { dlg_.OnProgressUpdate(percent, label); });
  }
  void LogLine(const std::string& text) override {
    WriteProcessLog(dlg_.logFilePath, text);
  }
  void DisplayOnly(const std::string& text) override {
    dlg_.handover_.Run([&] { dlg_.InsertStatus(text); });
  }

 private:
  CQuorvelDlg& dlg_;
};

// The message boxes. On the user-interface thread (the Program button's
// checks) they are owned by the dialog and modal. The worker's boxes have
// no owner: they are shown on the user-interface thread without blocking
// the dialog, and the worker waits for the answer. Nothing the dialog shows
// is application-modal while a job runs, since Qt would block the worker's
// boxes with it. While the dialog closes, the worker's questions are
// answered No (the job stops) without a box.
class CQuorvelDlg::DialogPrompt final : public OperatorPrompt {
 public:
  explicit DialogPrompt(CQuorvelDlg& dlg) : dlg_(dlg) {}

  void Message(BoxStyle style, const std::string& caption,
               const std::string& text) override {
    Show(style, caption, text);
  }
  bool Ask(BoxStyle style, const std::string& caption,
           const std::string& text) override {
    return Show(style, caption, text) == QMessageBox::Yes;
  }

 private:
  int Show(BoxStyle style, const std::string& caption,
           const std::string& text) {
    if (dlg_.handover_.OnUiThread()) {
      QMessageBox* box = dlg_.MakeBox(style, caption, text, &dlg_);
      const int answer = box->exec();
      delete box;
      dlg_.TakeBackFocus();
      return answer;
    }
    return dlg_.handover_.Await(
        [&](const UiHandover::AnswerFn& answer) {
          QMessageBox* box = dlg_.MakeBox(style, caption, text, nullptr);
          box->setAttribute(Qt::WA_DeleteOnClose);
          SetBoxModality(box, Qt::NonModal);
          QPointer<CQuorvelDlg> dlg = &dlg_;
          QObject::connect(box, &QMessageBox::finished, box, [box, answer, dlg] {
            answer(box->standardButton(box->clickedButton()));
            if (dlg) dlg->TakeBackFocus();
          });
          dlg_.workerBoxes_.removeIf(
              [](const QPointer<QMessageBox>& b) { return b.isNull(); });
          dlg_.workerBoxes_.append(box);
          box->installEventFilter(&dlg_);  // see eventFilter: never minimised
          // In front of the main dialog, with the keyboard focus, so that
          // Enter, Space and Escape answer it at once; but an open question
          // whether to stop the download stays in front of it and keeps
          // the focus: the operator is answering that one.
          if (dlg_.stopQuestion_ && dlg_.stopQuestion_->isVisible()) {
            // Shown without taking the focus (X gives a window the focus
            // asked for only once it is mapped, which would be after the
            // question's); it gets it when the question is answered.
            box->setAttribute(Qt::WA_ShowWithoutActivating);
            box->show();
            dlg_.KeepStopQuestionInFront();
          } else {
            box->show();
            box->raise();
            box->activateWindow();
          }
        },
        QMessageBox::No);
  }

  CQuorvelDlg& dlg_;
};

CQuorvelDlg::CQuorvelDlg(DialogSeams seams, QWidget* parent)
    : QDialog(parent),
      seams_(std::move(seams)),
      handover_(this),
      sink_(std::make_unique<DialogSink>(*this)),
      prompt_(std::make_unique<DialogPrompt>(*this)) {
  setObjectName(QStringLiteral("102"));
  // A main window of its own (shown in the task bar): caption, system menu,
  // minimise box and close box; the frame is fixed.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  BuildControls();

  // Initialisation: lists, exchange to the controls, icon, title, the list
  // positions, the log file path. Nothing is shown or logged.
  for (int n = 1; n <= 15; ++n)
    comPortList_->addItem(QStringLiteral("COM%1").arg(n));
  for (int i = 0; i < 8; ++i)
    baudRateList_->addItem(QString::number(BaudRateForIndex(i)));
  UpdateData(false);

  // Linux window managers have no system menu an application can extend:
  // the About entry lives in the dialog's context menu and on F1.
  aboutAction_ = new QAction(QStringLiteral("&About Firmware Update Utility"),
                             this);
  aboutAction_->setShortcut(QKeySequence(Qt::Key_F1));
  aboutAction_->setShortcutContext(Qt::WindowShortcut);
  connect(aboutAction_, &QAction::triggered, this, &CQuorvelDlg::OnAbout);
  addAction(aboutAction_);
  // Unchecked at every start (no setting is kept): the download then is
  // exactly the one without a read-back.
  verifyAction_ = new QAction(QStringLiteral("Verify after Writing"), this);
  verifyAction_->setCheckable(true);
  verifyAction_->setChecked(false);
  logFolderAction_ = new QAction(QStringLiteral("Open Log Folder"), this);
  connect(logFolderAction_, &QAction::triggered, this,
          &CQuorvelDlg::OnOpenLogFolder);

  setWindowIcon(AppIcon());
  setWindowTitle(QString::fromLatin1(kAppTitle));
  comPortList_->setCurrentIndex(portIndex);
  baudRateList_->setCurrentIndex(baudIndex);
  logFilePath =
      seams_.logFilePath.empty() ? DefaultLogFilePath() : seams_.logFilePath;

  // User selections only: the handlers select positions themselves without
  // the change handlers running, as the lists do.
  connect(comPortList_, &QComboBox::currentIndexChanged, this,
          &CQuorvelDlg::OnSelChangeComPort);
  connect(baudRateList_, &QComboBox::currentIndexChanged, this,
          &CQuorvelDlg::OnSelChangeBaudRate);
  connect(programButton_, &QPushButton::clicked, this, &CQuorvelDlg::OnProgram);
  connect(browseButton_, &QPushButton::clicked, this, &CQuorvelDlg::OnBrowse);
  connect(searchButton_, &QPushButton::clicked, this, &CQuorvelDlg::OnSearch);
  // The first focus is on the first tab stop, Browse (not on the default
  // button, where Space would close the program at once).
  browseButton_->setFocus();
  connect(exitButton_, &QPushButton::clicked, this, [this] {
    UpdateData(true);
    accept();
  });
}

CQuorvelDlg::~CQuorvelDlg() {
  // Destroyed without being closed (e.g. by its owner): the job must not
  // outlive the dialog it reports to.
  if (downloadThread) {
    StopJob(false);
    ReleaseJob();
  }
  for (const QPointer<QMessageBox>& box : workerBoxes_) delete box.data();
}

namespace {

// A drop-down list without an edit field, so that it shows only the
// setting the job uses (typing picks a listed item); the height given
// includes the opened list, which shows as many items as fit into it.
QComboBox* MakeDropDownList(QWidget* parent, const DialogUnits& du,
                            const char* id, int x, int y, int w, int h) {
  auto* list = new QComboBox(parent);
  list->setObjectName(QString::fromLatin1(id));
  list->setEditable(false);
  const int closedHeight = std::min(list->sizeHint().height(), du.Y(14));
  QRect r = du.Rect(x, y, w, h);
  r.setHeight(closedHeight);
  list->setGeometry(r);
  list->setMaxVisibleItems(std::max(1, (du.Y(h) - closedHeight) / du.BaseY()));
  list->installEventFilter(parent);
  return list;
}

QPushButton* MakeButton(QWidget* parent, const DialogUnits& du,
                        const QString& text, const char* id, int x, int y,
                        int w, int h) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(id));
  button->setGeometry(du.Rect(x, y, w, h));
  return button;
}

QLabel* MakeLabel(QWidget* parent, const DialogUnits& du, const QString& text,
                  int x, int y, int w, int h, Qt::Alignment vertical) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | vertical);
  label->setGeometry(du.Rect(x, y, w, h));
  return label;
}

// The group boxes only frame the controls; they lie beneath them.
void MakeGroup(QWidget* parent, const DialogUnits& du, const QString& title,
               int x, int y, int w, int h) {
  auto* group = new QGroupBox(title, parent);
  group->setGeometry(du.Rect(x, y, w, h));
  group->setFocusPolicy(Qt::NoFocus);
  group->lower();
}

}  // namespace

void CQuorvelDlg::BuildControls() {
  setFont(DialogFont());
  const DialogUnits du(font());
  setFixedSize(du.Size(387, 201));
  // Controls in tab order (creation order is Qt's default focus chain).
  BuildSettingControls(du);
  BuildStatusArea(du);
  BuildLabelsAndFrames(du);
}

void CQuorvelDlg::BuildSettingControls(const DialogUnits& du) {
  browseButton_ =
      MakeButton(this, du, QStringLiteral("Browse"), "1003", 330, 7, 50, 14);

  radioTxRx_ = new QRadioButton(
      QStringLiteral("1:Tx 2:Rx 3:Gnd (Built-in USB)"), this);
  radioTxRx_->setObjectName(QStringLiteral("1010"));
  radioTxRx_->setGeometry(du.Rect(187, 42, 126, 11));
  radioSignal_ = new QRadioButton(QStringLiteral("1:Signal 2:Vcc 3:Gnd"), this);
  radioSignal_->setObjectName(QStringLiteral("1011"));
  radioSignal_->setGeometry(du.Rect(187, 58, 81, 11));

  comPortList_ = MakeDropDownList(this, du, "1005", 60, 38, 71, 145);
  searchButton_ =
      MakeButton(this, du, QStringLiteral("Search"), "1007", 136, 38, 29, 14);
  baudRateList_ = MakeDropDownList(this, du, "1006", 59, 56, 71, 113);
  programButton_ =
      MakeButton(this, du, QStringLiteral("Program"), "1000", 330, 35, 50, 14);
  exitButton_ =
      MakeButton(this, du, QStringLiteral("Exit"), "1", 330, 64, 50, 14);
  exitButton_->setDefault(true);
  // The default moves with the focus: Enter presses the push button that
  // has the focus (Browse, Search, Program or Exit), and Exit wherever no
  // push button has it.
  for (QPushButton* b : {browseButton_, searchButton_, programButton_,
                         exitButton_})
    b->setAutoDefault(true);

  pathEdit_ = new QLineEdit(this);
  pathEdit_->setObjectName(QStringLiteral("1004"));
  pathEdit_->setGeometry(du.Rect(7, 7, 317, 14));
}

void CQuorvelDlg::BuildStatusArea(const DialogUnits& du) {
  statusDisplay_ = new QPlainTextEdit(this);
  statusDisplay_->setObjectName(QStringLiteral("1001"));
  statusDisplay_->setGeometry(du.Rect(7, 93, 373, 76));
  // Long lines (a notice naming a long log path) wrap at the display's
  // width, at a blank where there is one, so that every line is read
  // whole without scrolling sideways.
  statusDisplay_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  statusDisplay_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  statusDisplay_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  statusDisplay_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  statusDisplay_->setTabChangesFocus(true);
  // Insertions by the reports cannot be undone.
  statusDisplay_->setUndoRedoEnabled(false);
  statusDisplay_->installEventFilter(this);

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("1002"));
  progressBar_->setGeometry(du.Rect(7, 185, 373, 9));
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
}

void CQuorvelDlg::BuildLabelsAndFrames(const DialogUnits& du) {
  MakeLabel(this, du, QStringLiteral("COM Port"), 16, 38, 33, 14,
            Qt::AlignVCenter);
  MakeLabel(this, du, QStringLiteral("Baud Rate"), 15, 56, 35, 13,
            Qt::AlignVCenter);
  MakeLabel(this, du, QStringLiteral("Status Display"), 7, 83, 67, 8,
            Qt::AlignTop);
  progressLabel_ = MakeLabel(this, du, QStringLiteral("Progress"), 7, 173,
                             144, 8, Qt::AlignTop);
  progressLabel_->setObjectName(QStringLiteral("1008"));
  MakeGroup(this, du, QStringLiteral("Interface Type"), 178, 24, 145, 54);
  MakeGroup(this, du, QStringLiteral("COM Port Setup"), 7, 24, 164, 54);
}

void CQuorvelDlg::UpdateData(bool saveAndValidate) {
  if (saveAndValidate) {
    firmwarePath = pathEdit_->text();
    progressText = progressLabel_->text();
    signalType = radioSignal_->isChecked() ? 1 : 0;
  } else {
    pathEdit_->setText(firmwarePath);
    progressLabel_->setText(progressText);
    (signalType == 1 ? radioSignal_ : radioTxRx_)->setChecked(true);
  }
}

void CQuorvelDlg::InsertStatus(const std::string& text) {
  // Drop any selection without moving the caret, scroll the caret into
  // view, insert at the caret: the next line follows the caret, which is
  // the end unless the operator has clicked elsewhere.
  QTextCursor cursor = statusDisplay_->textCursor();
  cursor.clearSelection();
  statusDisplay_->setTextCursor(cursor);
  statusDisplay_->ensureCursorVisible();
  cursor.insertText(DisplayText(text));
  statusDisplay_->setTextCursor(cursor);
}

void CQuorvelDlg::AppendStatus(const std::string& text) {
  handover_.Run([&] { InsertStatus(text); });
  WriteProcessLog(logFilePath, text);
}

int CQuorvelDlg::OnStatusLine(const std::string& text) {
  AppendStatus(std::string(text));
  return 1;
}

int CQuorvelDlg::OnProgressUpdate(int percent, const std::string& label) {
  progressText = FromLocal(label) + QString::number(percent) +
                 QLatin1Char('%');
  progressBar_->setValue(percent);
  UpdateData(false);
  return 1;
}

void CQuorvelDlg::OnSelChangeComPort() {
  const int selection = comPortList_->currentIndex();
  // No item selected: the last valid position stays for the next job.
  if (selection < 0) return;
  portIndex = selection;
  InsertStatus(ComPortChangeLine(portIndex + 1));
}

void CQuorvelDlg::OnSelChangeBaudRate() {
  const int selection = baudRateList_->currentIndex();
  if (selection < 0) return;  // as for the COM Port list
  baudIndex = selection;
  InsertStatus(BaudRateChangeLine(BaudRateForIndex(baudIndex)));
}

void CQuorvelDlg::OnBrowse() {
  QString path;
  if (seams_.chooseFile) {
    path = seams_.chooseFile(this);
  } else {
    path = ChooseFirmwareFile(this);
  }
  TakeBackFocus();
  if (!path.isEmpty()) firmwarePath = path;
  UpdateData(false);
}

void CQuorvelDlg::OnSearch() {
  CDeviceListDlg dlg(this, seams_.portSource);
  const int result = dlg.exec();
  TakeBackFocus();
  if (result != QDialog::Accepted || dlg.selectedPort == 0) return;
  const int port = dlg.selectedPort;
  // A port beyond COM15 (named through QUORVEL_COM<n>) gets the missing
  // items COM16..COMn, so that position p still stands for port p + 1; a
  // number beyond any COM port changes nothing.
  if (port > kMaxComPort) return;
  {
    const QSignalBlocker blocker(comPortList_);
    for (int n = comPortList_->count() + 1; n <= port; ++n)
      comPortList_->addItem(QStringLiteral("COM%1").arg(n));
    portIndex = port - 1;
    comPortList_->setCurrentIndex(portIndex);
  }
  comPortList_->setFocus();
  OnSelChangeComPort();
  UpdateData(false);
}

void CQuorvelDlg::OnAbout() {
  CAboutDlg about(this);
  // Modal to the main dialog only: a worker's box shown meanwhile stays
  // answerable.
  about.setWindowModality(Qt::WindowModal);
  about.exec();
  TakeBackFocus();
}

void CQuorvelDlg::OnOpenLogFolder() {
  const QString path = FromLocal(logFilePath);
  const QString folder = QFileInfo(path).absolutePath();
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return;
  // No file manager to open it (no desktop launcher on this system): the
  // operator gets the path to go there by hand, ready to paste.
  QGuiApplication::clipboard()->setText(path);
  QMessageBox* box = MakeBox(
      BoxStyle::Information, kAppTitle,
      NoLogFolderText(ToLocal(path)),
      this);
  SetBoxModality(box, Qt::WindowModal);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->exec();
  delete box;
  TakeBackFocus();
}

void CQuorvelDlg::NoticeWhenUnlogged() {
  if (CanAppendLog(logFilePath)) return;
  InsertStatus(UnloggedNotice(logFilePath));
}

std::unique_ptr<CCommChannel> CQuorvelDlg::MakeChannel(
    const PortAddress& port, OperatorPrompt& prompt, StatusSink* diagnostics) {
  if (seams_.makeChannel) return seams_.makeChannel(port, prompt, diagnostics);
  return MakePortChannel(port, prompt, diagnostics);
}

QMessageBox* CQuorvelDlg::MakeBox(BoxStyle style, const std::string& caption,
                                  const std::string& text, QWidget* parent) {
  auto* box = new QMessageBox(parent);
  SetBoxModality(box, box->windowModality());
  box->setWindowTitle(FromLocal(caption));
  box->setTextFormat(Qt::PlainText);
  box->setText(DisplayText(text));
  switch (style) {
    case BoxStyle::Error:
      box->setIcon(QMessageBox::Critical);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case BoxStyle::Information:
      box->setIcon(QMessageBox::Information);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case BoxStyle::WarningQuestion:
      box->setIcon(QMessageBox::Warning);
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box->setDefaultButton(QMessageBox::Yes);
      break;
    case BoxStyle::WarningQuestionDefaultNo:
      box->setIcon(QMessageBox::Warning);
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box->setDefaultButton(QMessageBox::No);
      break;
    case BoxStyle::Question:
      box->setIcon(QMessageBox::Question);
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box->setDefaultButton(QMessageBox::Yes);
      break;
  }
  return box;
}

void CQuorvelDlg::EnableJobControls(bool enable) {
  for (QWidget* w : {static_cast<QWidget*>(browseButton_),
                     static_cast<QWidget*>(programButton_),
                     static_cast<QWidget*>(searchButton_),
                     static_cast<QWidget*>(comPortList_),
                     static_cast<QWidget*>(baudRateList_)}) {
    w->setEnabled(enable);
  }
}

DownloadJob CQuorvelDlg::JobFromSettings() const {
  return DialogJob(portIndex, baudIndex, signalType, ToLocal(firmwarePath),
                   verifyAction_->isChecked());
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
  // holds "Port Open Fail"; the reason is the channel's, not a record
  // of the job's).
  if (!reason.empty()) InsertStatus(reason + " \r\n");
  QMessageBox* box = MakeBox(BoxStyle::Error, "Channel", "Port Open Fail",
                             this);
  if (!reason.empty()) box->setDetailedText(FromLocal(reason));
  box->exec();
  delete box;
  TakeBackFocus();
}

void CQuorvelDlg::OnProgram() {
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
        statusDisplay_->setPlainText({});
        NoticeWhenUnlogged();
      },
      [&](std::string& reason) { return TestJobPort(job, port, reason); },
      nullptr,
      [this](const std::string& reason) { ShowPortOpenFail(reason); });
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
  closing_ = false;
  workerEnded_ = false;
  handover_.Reopen();
  Clock* clock = seams_.clock ? seams_.clock : &SteadyClock::Instance();
  downloadThread.reset(QThread::create([this, job, port, clock] {
    RunWorker(job, port, clock);
  }));
  downloadThread->start();
  if (!downloadThread->isRunning() && !downloadThread->isFinished()) {
    // The thread could not be started: no job runs, so the controls come
    // back at once and the operator is told.
    downloadThread.reset();
    portClaim_.Release();
    EnableJobControls(true);
    AppendStatus("[Error] : Download thread could not be started. \r\n");
  } else {
    timerId_ = startTimer(250);
  }
}

void CQuorvelDlg::RunWorker(const DownloadJob& job, const PortAddress& port,
                            Clock* clock) {
  // What the equipment holds at the end is shown, not logged again;
  // dropped when the dialog is closing.
  RunDialogJob(job, *sink_, *prompt_, *clock,
               [this, &port] { return MakeChannel(port, *prompt_, sink_.get()); },
               stopRequest_, stopGate_);
  // Notified under the lock: once the dialog sees the flag, the worker
  // no longer touches anything of the dialog.
  std::lock_guard<std::mutex> lock(endMutex_);
  workerEnded_ = true;
  endChanged_.notify_all();
}

void CQuorvelDlg::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timerId_ && downloadThread && WorkerEnded() &&
      downloadThread->isFinished()) {
    killTimer(event->timerId());
    timerId_ = 0;
    downloadThread->wait();
    ReleaseJob();
    EnableJobControls(true);
    if (stopQuestion_ && !stopWaiting_) {
      // A question whether to stop a job that has ended by itself has
      // nothing left to ask: it is withdrawn (as No) and the dialog stays
      // open with the job's end on its display.
      stopQuestion_->reject();
    }
    if (stopWaiting_) {
      // The stop that waited for the bootloader has ended the job: the
      // dialog closes as it was asked to (an abort question still open has
      // nothing left to abort).
      stopWaiting_ = false;
      for (QWidget* w : {static_cast<QWidget*>(radioTxRx_),
                         static_cast<QWidget*>(radioSignal_),
                         static_cast<QWidget*>(pathEdit_)}) {
        w->setEnabled(true);
      }
      if (stopQuestion_) stopQuestion_->reject();
      QDialog::done(closeResult_);
      return;
    }
  }
  QDialog::timerEvent(event);
}

void CQuorvelDlg::StopJob(bool keepPumping) {
  // The end is awaited here: the timer must not release the thread object
  // meanwhile.
  if (timerId_ != 0) killTimer(timerId_);
  timerId_ = 0;
  if (stopRequest_ < kStopRequested) stopRequest_ = kStopRequested;
  // A worker waiting in a hand-over or for a box goes on at once.
  handover_.Close();
  for (const QPointer<QMessageBox>& box : workerBoxes_) {
    if (box) box->reject();
  }
  workerBoxes_.clear();
  if (keepPumping) {
    QEventLoop loop;
    connect(downloadThread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    if (!downloadThread->isFinished()) loop.exec();
  }
  std::unique_lock<std::mutex> lock(endMutex_);
  endChanged_.wait(lock, [this] { return workerEnded_; });
  lock.unlock();
  downloadThread->wait();
}

bool CQuorvelDlg::WorkerEnded() {
  std::lock_guard<std::mutex> lock(endMutex_);
  return workerEnded_;
}

void CQuorvelDlg::ReleaseJob() {
  downloadThread.reset();
  portClaim_.Release();
}

bool CQuorvelDlg::AskStopQuestion(const std::string& text) {
  QMessageBox* box = MakeBox(BoxStyle::WarningQuestion, kAppTitle, text, this);
  box->setDefaultButton(QMessageBox::No);
  // Modal to the main dialog only: a worker's box stays answerable. It is
  // the operator's latest question: a worker's box that comes meanwhile
  // goes behind it (see DialogPrompt).
  SetBoxModality(box, Qt::WindowModal);
  stopQuestion_ = box;
  const bool yes = box->exec() == QMessageBox::Yes;
  delete box;
  TakeBackFocus();
  return yes;
}

CQuorvelDlg::StopChoice CQuorvelDlg::AskToStop() {
  if (stopWaiting_) {
    if (!AskStopQuestion(AbortQuestion(ExpectedWaitText(stopGate_))) ||
        !stopWaiting_) {
      return StopChoice::KeepRunning;  // No, or the job ended meanwhile
    }
    stopRequest_ = kStopAbort;
    return StopChoice::StopNow;
  }
  const bool yes = AskStopQuestion(
      stopGate_.Held() ? BootloaderStopQuestion(ExpectedWaitText(stopGate_))
                       : std::string(kStopQuestion));
  // The timer may have seen the job end while the question was open: the
  // question was then withdrawn (and a waiting stop has closed the dialog).
  if (!yes || !isVisible() || !downloadThread) return StopChoice::KeepRunning;
  if (!stopGate_.Held()) return StopChoice::StopNow;
  // A bootloader is being written: the job stops when it is complete.
  stopRequest_ = kStopRequested;
  stopWaiting_ = true;
  radioTxRx_->setEnabled(false);
  radioSignal_->setEnabled(false);
  pathEdit_->setEnabled(false);
  AppendStatus(kStopWaitsLine);
  return StopChoice::AfterBootloader;
}

void CQuorvelDlg::done(int result) {
  if (closing_) return;  // already waiting for the job to end
  if (downloadThread) {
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
  if (downloadThread) {
    closing_ = true;
    setEnabled(false);
    StopJob(true);
    ReleaseJob();
    EnableJobControls(true);
    setEnabled(true);
    closing_ = false;
  }
  stopWaiting_ = false;
  QDialog::done(result);
}

void CQuorvelDlg::KeepStopQuestionInFront() {
  if (!stopQuestion_ || !stopQuestion_->isVisible()) return;
  stopQuestion_->raise();
  stopQuestion_->activateWindow();
}

void CQuorvelDlg::TakeBackFocus() {
  // Without a window manager nobody gives the keyboard focus back when a
  // window in front of the dialog closes; it would stay with the screen.
  if (!isVisible() || closing_) return;
  if (stopQuestion_ && stopQuestion_->isVisible()) {
    KeepStopQuestionInFront();  // the operator's open question keeps it
    return;
  }
  for (const QPointer<QMessageBox>& box : workerBoxes_) {
    if (box && box->isVisible()) {
      // A box of the worker waits for its answer: it takes the focus.
      box->raise();
      box->activateWindow();
      return;
    }
  }
  activateWindow();
}

void CQuorvelDlg::changeEvent(QEvent* event) {
  // A window manager brings the dialog to the front when it is clicked; a
  // box of the worker that waits for its answer stays in front of it (the
  // dialog keeps the focus, e.g. for Exit).
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    for (const QPointer<QMessageBox>& box : workerBoxes_) {
      if (box && box->isVisible()) box->raise();
    }
    KeepStopQuestionInFront();
  }
  QDialog::changeEvent(event);
}

void CQuorvelDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(aboutAction_);
  menu.addAction(verifyAction_);
  menu.addAction(logFolderAction_);
  menu.exec(event->globalPos());
}

bool CQuorvelDlg::eventFilter(QObject* watched, QEvent* event) {
  // A worker's box waits for its answer while the job waits: minimised, it
  // would be lost. Some window managers offer minimising whatever the box's
  // buttons say (openbox ignores those hints); such a box comes back at once.
  if (event->type() == QEvent::WindowStateChange) {
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box && box->isMinimized() && workerBoxes_.contains(box)) {
      QPointer<QMessageBox> guarded = box;
      QTimer::singleShot(0, box, [guarded] {
        // An answered box is hidden: it stays so.
        if (!guarded || !guarded->isVisible() || !guarded->isMinimized()) return;
        guarded->setWindowState(guarded->windowState() & ~Qt::WindowMinimized);
        guarded->raise();
        guarded->activateWindow();
      });
    }
    return QDialog::eventFilter(watched, event);
  }
  // Enter in the status display and in the closed lists works as in the
  // other controls that are no push buttons: it presses Exit. Ctrl+Enter still
  // breaks a line in the status display.
  if ((watched == statusDisplay_ || watched == comPortList_ ||
       watched == baudRateList_) &&
      event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        !(key->modifiers() & Qt::ControlModifier)) {
      exitButton_->click();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}
