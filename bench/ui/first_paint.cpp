// The desktop program's start-up: the milliseconds from main to the main
// dialog's first paint, and the peak memory then (and, given an idle time,
// after staying idle that long). Run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/default/bench/ui/first_paint [idle-ms]
//
// Reads /proc (Linux).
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
#include <QDialog>
#include <QEvent>
#include <QTimer>

#include "ui/quorvel_app.h"
#include "ui/quorvel_dlg.h"

namespace {

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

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
                   "first_paint: first paint %.1f ms after main, "
                   "%.0f ms after process start (10 ms ticks), "
                   "peak memory %ld KiB\n",
                   ms, sinceExec, PeakRssKiB());
      QTimer::singleShot(idleMs_, &dialog_, [this] {
        if (idleMs_ > 0) {
          std::fprintf(stderr, "first_paint: idle %d ms, peak memory %ld KiB\n",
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

int main(int argc, char** argv) {
  const long long started = MonotonicNs();
  const int idleMs = argc > 1 ? std::atoi(argv[1]) : 0;
  QApplication app(argc, argv);
  std::unique_ptr<FirstPaintProbe> probe;
  CQuorvelApp theApp;
  return theApp.InitInstance(app, [&](CQuorvelDlg& dialog) {
    probe = std::make_unique<FirstPaintProbe>(dialog, started, idleMs);
  });
}
