#include "dialog_driver.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <vector>

#include "output/win_text.h"
#include "ui_win/resource.h"
#include "version.h"

namespace uiwin {

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(10);
  }
  return true;
}

std::wstring Wide(const std::string& text) { return WideFromUtf8(text); }
std::string Narrow(const std::wstring& text) { return Utf8FromWide(text); }

std::string Text(HWND window) {
  // WM_GETTEXT, not GetWindowText: another thread's control answers it.
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT got = SendMessageW(window, WM_GETTEXT, text.size(),
                                   reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(got));
  return Narrow(text);
}

bool Enabled(HWND window) { return IsWindowEnabled(window) != FALSE; }
bool Visible(HWND window) { return IsWindowVisible(window) != FALSE; }

namespace {
struct Search {
  std::wstring caption;
  HWND found = nullptr;
};
BOOL CALLBACK FindTopLevel(HWND window, LPARAM context) {
  auto* s = reinterpret_cast<Search*>(context);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (wcscmp(name, L"#32770") != 0) return TRUE;
  wchar_t caption[256] = {};
  GetWindowTextW(window, caption, 256);
  if (s->caption != caption) return TRUE;
  s->found = window;
  return FALSE;
}
}  // namespace

HWND FindWindowNow(const std::string& caption) {
  Search s{Wide(caption)};
  EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

HWND WaitForWindow(const std::string& caption, int ms) {
  HWND found = nullptr;
  WaitFor([&] { return (found = FindWindowNow(caption)) != nullptr; }, ms);
  return found;
}

std::string BoxText(HWND box) {
  // A message box shows its text in the static control 0xFFFF.
  return Text(GetDlgItem(box, 0xFFFF));
}

DWORD ThreadOf(HWND window) { return GetWindowThreadProcessId(window, nullptr); }

HWND FocusOf(DWORD thread) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(thread, &info)) return nullptr;
  return info.hwndFocus;
}

bool Xdo(const std::string& arguments) {
  // Wine starts a Linux program given by its Linux path, but its handle
  // does not wait for the program's end: the program is run by a shell
  // that writes its exit status into a file, which is waited for here.
  static std::atomic<int> serial{0};
  const std::string marker = "/tmp/qv-xdo-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(++serial);
  const std::wstring markerDos = L"Z:" + Wide(marker);
  DeleteFileW(markerDos.c_str());
  std::wstring command = L"/bin/sh -c \"/usr/bin/xdotool " + Wide(arguments) +
                         L"; echo $? >" + Wide(marker) + L".part && mv " +
                         Wide(marker) + L".part " + Wide(marker) + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "xdotool %s: not started (error %lu)\n",
                 arguments.c_str(), GetLastError());
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::string status;
  const bool ended = WaitFor([&] {
    std::ifstream in(Narrow(markerDos));
    return static_cast<bool>(std::getline(in, status));
  }, 10000);
  DeleteFileW(markerDos.c_str());
  if (!ended || status != "0") {
    std::fprintf(stderr, "xdotool %s: %s\n", arguments.c_str(),
                 ended ? ("exit " + status).c_str() : "no end in 10 s");
    return false;
  }
  return true;
}

namespace {
// The X window wine draws a top-level window in.
std::string XWindowOf(HWND window) {
  const HWND top = GetAncestor(window, GA_ROOT);
  const auto xid = reinterpret_cast<uintptr_t>(
      GetPropW(top, L"__wine_x11_whole_window"));
  return std::to_string(xid);
}
}  // namespace

// The pointer is moved, and the click comes once the move has reached the
// window below it (mousemove --sync would wait for ever when the pointer
// is there already).
bool ClickAt(HWND window, int x, int y) {
  POINT p{x, y};
  ClientToScreen(window, &p);
  return Xdo("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) +
             " sleep 0.15 click 1");
}

bool Click(HWND window, int clicks) {
  RECT r{};
  GetWindowRect(window, &r);
  const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  return Xdo("mousemove " + std::to_string(x) + " " + std::to_string(y) +
             " sleep 0.15 click --repeat " + std::to_string(clicks) +
             " --delay 80 1");
}

bool Keys(HWND window, const std::string& keys) {
  return Xdo("windowfocus " + XWindowOf(window) + " sleep 0.1 key --delay 30 " +
             keys);
}

bool Type(HWND window, const std::string& text) {
  return Xdo("windowfocus " + XWindowOf(window) + " sleep 0.1 type --delay 10 '" +
             text + "'");
}

DialogRun::DialogRun(DialogSeams seams) {
  std::atomic<HWND> created{nullptr};
  auto told = seams.created;
  seams.created = [&created, told](HWND dialog) {
    if (told) told(dialog);
    created = dialog;
  };
  thread_ = std::thread([this, seams = std::move(seams)]() mutable {
    CQuorvelDlg dlg(std::move(seams));
    result_ = dlg.DoModal();
    ended_ = true;
  });
  WaitFor([&] { return created.load() != nullptr || ended_; }, 20000);
  dialog_ = created.load();
  threadId_ = dialog_ ? ThreadOf(dialog_) : 0;
  // Shown: the dialog is drawn once its thread has handled its first
  // messages.
  WaitFor([this] { return dialog_ && Visible(dialog_); }, 5000);
}

DialogRun::~DialogRun() {
  if (!ended_ && dialog_) {
    // Closed as Escape closes it. The windows it owns are answered: a
    // question whether to stop a download Yes, a box or the About box as
    // Escape answers it.
    PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
    WaitFor([&] {
      EnumWindows(
          [](HWND w, LPARAM owner) -> BOOL {
            if (IsWindowVisible(w) && GetWindow(w, GW_OWNER) == reinterpret_cast<HWND>(owner)) {
              PostMessageW(w, WM_COMMAND, GetDlgItem(w, IDYES) ? IDYES : IDCANCEL, 0);
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(dialog_));
      return ended_.load();
    }, 60000);
  }
  if (!ended_) {
    // A dialog that does not close would hold the test program for ever.
    std::fprintf(stderr, "the dialog did not close within 60 s\n");
    std::fflush(stderr);
    ExitProcess(3);
  }
  if (thread_.joinable()) thread_.join();
}

void DialogRun::Press(int id) {
  PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(Item(id)));
}

void DialogRun::Choose(int listId, int index) {
  SendMessageW(Item(listId), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(listId, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(Item(listId)));
}

int DialogRun::Selection(int listId) const {
  return static_cast<int>(SendMessageW(Item(listId), CB_GETCURSEL, 0, 0));
}

bool DialogRun::Checked(int id) const {
  return SendMessageW(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool DialogRun::WaitForJobEnd(int ms) {
  return WaitFor([this] { return !JobRunning(); }, ms);
}

}  // namespace uiwin
