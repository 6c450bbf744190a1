// Drives the Windows dialogs in a test: the dialog runs modally on a thread
// of its own, as in the program, while the test reads its controls and
// acts on it, by window messages or by real input (xdotool's mouse and
// keys on the X display wine draws on).
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ui_win/quorvel_dlg.h"

namespace uiwin {

// Polls `done` every 10 ms until it is true or `ms` have passed.
bool WaitFor(const std::function<bool()>& done, int ms = 10000);

std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

// A window's text (UTF-8).
std::string Text(HWND window);
bool Enabled(HWND window);
bool Visible(HWND window);

// The visible top-level dialog window (a box, the About box, the COM Port
// Manager) of this process captioned `caption`, waited for up to `ms`;
// null when none came.
HWND WaitForWindow(const std::string& caption, int ms = 10000);
// Whether such a window is shown now.
HWND FindWindowNow(const std::string& caption);
// The text of a message box.
std::string BoxText(HWND box);
// The thread that owns a window.
DWORD ThreadOf(HWND window);
// The window with the keyboard focus on `thread`'s input.
HWND FocusOf(DWORD thread);

// Real input, through xdotool on wine's X display.
// Runs xdotool with `arguments`; true when it exits 0.
bool Xdo(const std::string& arguments);
// Moves the pointer to the middle of `window` and clicks (button 1);
// twice for a double click.
bool Click(HWND window, int clicks = 1);
// Clicks at (x, y) of `window`'s client area.
bool ClickAt(HWND window, int x, int y);
// Gives the keyboard to the top-level window of `window` and presses
// `keys` (xdotool key names: "Return", "alt+F4", "F1").
bool Keys(HWND window, const std::string& keys);
// Types `text` into the window that has the keyboard.
bool Type(HWND window, const std::string& text);

// The main dialog on a thread of its own.
class DialogRun {
 public:
  explicit DialogRun(DialogSeams seams);
  ~DialogRun();  // closes the dialog (a stop question answered Yes), waits

  HWND Dialog() const { return dialog_; }
  HWND Item(int id) const { return GetDlgItem(dialog_, id); }
  DWORD Thread() const { return threadId_; }
  bool Ended() const { return ended_; }
  INT_PTR Result() const { return result_; }
  bool WaitEnded(int ms = 30000) { return WaitFor([this] { return Ended(); }, ms); }

  // Clicks a button by message (posted: a box it opens does not hold the
  // test).
  void Press(int id);
  // Selects `index` in a list as the operator would (the list tells the
  // dialog).
  void Choose(int listId, int index);
  int Selection(int listId) const;
  bool Checked(int id) const;
  // The download runs while the five job controls are disabled. They are
  // disabled and enabled in one order, the Baud Rate list (1006) last: once
  // it is disabled all five are, once it is enabled again all five are.
  bool JobRunning() const { return !Enabled(Item(1006)); }
  bool WaitForJobEnd(int ms = 60000);

 private:
  std::thread thread_;
  HWND dialog_ = nullptr;
  DWORD threadId_ = 0;
  // Set by the dialog's thread once DoModal has returned (result_ first).
  std::atomic<bool> ended_{false};
  INT_PTR result_ = 0;
};

}  // namespace uiwin
