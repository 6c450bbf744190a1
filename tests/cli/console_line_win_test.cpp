// The progress bar's line on a Windows console: cleared through the
// console's own calls. Run with a console of its own
// (tests/wine/on_console.sh).
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/terminal.h"

namespace {

// The progress bar's line is cleared through the console, so that a
// console that prints escape sequences as they stand shows the bar too.
TEST(ConsoleLineWin, ClearingTheLineBlanksItAndGoesToItsStart) {
  // The program's console (tests/wine/on_console.sh gives it one; its
  // standard streams go to a file), standing in for standard error.
  const HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO probe{};
  ASSERT_TRUE(out != INVALID_HANDLE_VALUE &&
              GetConsoleScreenBufferInfo(out, &probe))
      << "no console with a screen buffer: run under tests/wine/on_console.sh";
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, out);
  DWORD done = 0;
  const char above[] = "kept\r\n";
  const char bar[] = "[#####-----] Writing...50%";
  WriteConsoleA(out, above, sizeof above - 1, &done, nullptr);
  WriteConsoleA(out, bar, sizeof bar - 1, &done, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO before{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &before));
  EXPECT_EQ(before.dwCursorPosition.X, static_cast<SHORT>(sizeof bar - 1));

  ClearTerminalLine();

  CONSOLE_SCREEN_BUFFER_INFO after{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &after));
  EXPECT_EQ(after.dwCursorPosition.X, 0);
  EXPECT_EQ(after.dwCursorPosition.Y, before.dwCursorPosition.Y);
  char row[64] = {};
  ASSERT_TRUE(ReadConsoleOutputCharacterA(out, row, sizeof row,
                                          {0, before.dwCursorPosition.Y}, &done));
  EXPECT_EQ(std::string(row, done), std::string(done, ' '));
  ASSERT_TRUE(ReadConsoleOutputCharacterA(
      out, row, 4, {0, static_cast<SHORT>(before.dwCursorPosition.Y - 1)}, &done));
  EXPECT_EQ(std::string(row, done), "kept");  // the line above stays
  SetStdHandle(STD_ERROR_HANDLE, err);
  CloseHandle(out);
}

}  // namespace
