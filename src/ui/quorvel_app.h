// The application: creates the main dialog with the program's defaults,
// shows it and ends when it closes. Nothing is read or stored.
#pragma once

class CQuorvelDlg;
class QApplication;

class CQuorvelApp {
 public:
  // Runs the program on `app`; returns the process's exit status.
  //
  // With QUORVEL_FWUPDATE_MEASURE set in the environment the program
  // prints, when the dialog has first been painted, the milliseconds since
  // `startedNs` (CLOCK_MONOTONIC, taken at the top of main) and the peak
  // memory so far to stderr, and quits; with the value "idle:<ms>" it
  // first stays idle that long.
  int InitInstance(QApplication& app, long long startedNs);
};

// CLOCK_MONOTONIC in nanoseconds.
long long MonotonicNs();

// Runs `dialog` as the program's main window until it closes: shown
// without modality, in the application's event loop. Returns its result.
int RunMainDialog(CQuorvelDlg& dialog);
