// The console's control events on Windows: Ctrl-C and Ctrl-Break reach a
// running job as its stop and abort requests.
#include <windows.h>
#include <gtest/gtest.h>

#include <csignal>

#include "cli/terminal.h"

namespace {

TEST(TerminalWin, CtrlCAndCtrlBreakAreTheJobsStopAndAbortRequests) {
  // A console of the test's own, whose events reach this process alone
  // (the test's output goes to ctest's pipe, not to a console).
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  {
    StopSignals signals;
    EXPECT_EQ(signals.Wait(0), 0);
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    const int ctrlC = signals.Wait(5000);
    EXPECT_EQ(ctrlC, SIGINT);
    EXPECT_STREQ(SignalName(ctrlC), "interrupted (Ctrl-C)");
    EXPECT_FALSE(SignalAbortsAtOnce(ctrlC));  // it asks for the stop
    EXPECT_TRUE(SignalAborts(ctrlC));         // a second one aborts
    EXPECT_EQ(signals.Wait(0), 0);            // each event once
  }
  // (wine generates no Ctrl-Break: its meaning is checked without one.)
  EXPECT_STREQ(SignalName(SIGBREAK), "interrupted (Ctrl-Break)");
  EXPECT_TRUE(SignalAbortsAtOnce(SIGBREAK));
  FreeConsole();
}

TEST(TerminalWin, TheNullDeviceIsNoConsole) {
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, nul);
  EXPECT_FALSE(StandardInputIsTerminal());
  SetStdHandle(STD_INPUT_HANDLE, in);
  CloseHandle(nul);
}

TEST(TerminalWin, WideCharactersTakeTwoColumns) {
  EXPECT_EQ(CodePointColumns('A'), 1);
  EXPECT_EQ(CodePointColumns(0x00FC), 1);  // ü
  EXPECT_EQ(CodePointColumns(0x4E2D), 2);  // a CJK ideograph
  EXPECT_EQ(CodePointColumns(0x0301), 0);  // a combining accent
}

}  // namespace
