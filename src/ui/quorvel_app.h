// The application: creates the main dialog with the program's defaults,
// shows it and ends when it closes. Nothing is read or stored.
#pragma once

#include <functional>

class CQuorvelDlg;
class QApplication;

class CQuorvelApp {
 public:
  // Runs the program on `app`; returns the process's exit status.
  // `beforeShow`, when given, sees the main dialog before it is shown (the
  // start-up benchmark watches it there).
  int InitInstance(QApplication& app,
                   const std::function<void(CQuorvelDlg&)>& beforeShow = {});
};

// Runs `dialog` as the program's main window until it closes: shown
// without modality, in the application's event loop. Returns its result.
int RunMainDialog(CQuorvelDlg& dialog);
