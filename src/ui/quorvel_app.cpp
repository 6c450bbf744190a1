#include "ui/quorvel_app.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include "ui/app_icon.h"
#include "ui/quorvel_dlg.h"

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {

// Peak resident memory of the process so far, in KiB (VmHWM).
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// When the process started, on CLOCK_BOOTTIME, in nanoseconds (field 22
// of /proc/self/stat, in clock ticks since boot); -1 when unknown.
long long ProcessStartBootNs() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the command name may hold blanks
  if (end == std::string::npos) return -1;
  const char* p = text.c_str() + end + 2;
  for (int field = 3; field < 22 && *p; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return -1;
    ++p;
  }
  const long long ticks = std::strtoll(p, nullptr, 10);
  return ticks * (1000000000LL / sysconf(_SC_CLK_TCK));
}

long long BootNs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Reports the start-up time at the dialog's first paint and quits.
class FirstPaintProbe final : public QObject {
 public:
  FirstPaintProbe(QDialog& dialog, long long startedNs, int idleMs)
      : dialog_(dialog), startedNs_(startedNs), idleMs_(idleMs) {
    dialog.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!seen_ && watched == &dialog_ && event->type() == QEvent::Paint) {
      seen_ = true;
      const double ms = (MonotonicNs() - startedNs_) / 1e6;
      const long long startNs = ProcessStartBootNs();
      const double sinceExec = startNs < 0 ? -1 : (BootNs() - startNs) / 1e6;
      std::fprintf(stderr,
                   "quorvel-fwupdate: first paint %.1f ms after main, "
                   "%.0f ms after process start (10 ms ticks), "
                   "peak memory %ld KiB\n",
                   ms, sinceExec, PeakRssKiB());
      QTimer::singleShot(idleMs_, &dialog_, [this] {
        if (idleMs_ > 0) {
          std::fprintf(stderr, "quorvel-fwupdate: idle %d ms, peak memory %ld KiB\n",
                       idleMs_, PeakRssKiB());
        }
        dialog_.reject();
      });
    }
    return false;
  }

 private:
  QDialog& dialog_;
  long long startedNs_;
  int idleMs_;
  bool seen_ = false;
};

}  // namespace

int CQuorvelApp::InitInstance(QApplication& app, long long startedNs) {
  app.setApplicationName(QStringLiteral("quorvel-fwupdate"));
  app.setWindowIcon(AppIcon());
  app.setDesktopFileName(QStringLiteral("quorvel-fwupdate"));

  CQuorvelDlg dialog;
  std::unique_ptr<FirstPaintProbe> probe;
  if (const char* measure = std::getenv("QUORVEL_FWUPDATE_MEASURE")) {
    int idleMs = 0;
    if (std::strncmp(measure, "idle:", 5) == 0) idleMs = std::atoi(measure + 5);
    probe = std::make_unique<FirstPaintProbe>(dialog, startedNs, idleMs);
  }
  // Whatever the dialog's result, the application ends with it.
  RunMainDialog(dialog);
  return 0;
}

int RunMainDialog(CQuorvelDlg& dialog) {
  // Shown without modality and run by the application's event loop: Qt
  // applies a modal window's modality to every other top-level window, and
  // the worker's message boxes are top-level windows of their own that the
  // operator must be able to answer.
  const QMetaObject::Connection ends = QObject::connect(
      &dialog, &QDialog::finished, qApp, &QCoreApplication::quit);
  dialog.setWindowModality(Qt::NonModal);
  dialog.show();
  // A modal dialog is given the keyboard focus when it is shown; this one
  // asks for it, for the desktops without a window manager that would.
  dialog.activateWindow();
  QApplication::exec();
  QObject::disconnect(ends);
  return dialog.result();
}
