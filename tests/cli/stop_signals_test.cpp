// The stop signals of a running job as the command line takes them: what
// the operator is told on the second Ctrl-C while a bootloader is written,
// and which sequences of signals stop and which abort.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/console.h"
#include "cli/job_run.h"
#include "files.h"
#include "log_records.h"
#include "temp_dir.h"

namespace {

// The stop request of the jobs these tests run.
std::atomic<int> g_stop{0};

// A job in its bootloader pass, as the download job behaves: the gate is
// held while the rows go out; an abort ends the writing at once and the
// hold with it. The job raises the operator's two Ctrl-Cs itself, the
// second once the first has been taken.
void BootloaderPassStoppedTwice(StopGate& gate) {
  gate.Hold(true);
  kill(getpid(), SIGINT);
  while (g_stop.load() != kStopRequested) std::this_thread::yield();
  kill(getpid(), SIGINT);
  while (!gate.Stopping()) std::this_thread::yield();
  gate.Hold(false);
}

TEST(StopSignalsTest, SecondCtrlCNamesTheBootloaderItCuts) {
  g_stop.store(kStopNone);
  StopGate gate(&g_stop);
  Console console("", -1);
  struct Seen {
    int count;
    int level;  // the stop request when the notice was made
    std::string text;
  };
  std::vector<Seen> seen;
  {
    StopSignals signals;
    RunWithStopSignals(
        signals, g_stop, console,
        [&](int sig, int count) {
          seen.push_back({count, g_stop.load(),
                          StopNotice("program", sig, count, gate.Held())});
          return std::string();
        },
        [&] { BootloaderPassStoppedTwice(gate); });
  }
  g_stop.store(kStopNone);

  ASSERT_EQ(seen.size(), 2u);
  // The first notice is made with the stop already asked for, so a pass
  // that began meanwhile is named; the second before the abort is raised,
  // as the abort ends the hold it must tell of.
  EXPECT_EQ(seen[0].level, kStopRequested);
  EXPECT_EQ(seen[1].level, kStopRequested);
  EXPECT_EQ(seen[0].text,
            "quorvel-flash program: interrupted (Ctrl-C): the bootloader is "
            "being finished (a few seconds), then the job stops. A second "
            "Ctrl-C aborts now, at the risk of equipment that does not "
            "start.\n");
  EXPECT_EQ(seen[1].text,
            "quorvel-flash program: interrupted (Ctrl-C): aborting now; the "
            "bootloader is left incomplete and the equipment may not "
            "start.\n");
}

// The job says it stopped as soon as it sees the request, and the notice
// is made only after the request: the log still tells the interruption
// before the stop it led to, however long the notice takes to make.
TEST(StopSignalsTest, NoticeIsLoggedBeforeTheStopItLeadsTo) {
  TempDir dir;
  const std::string log = dir.Path() + "/ProcssLog.log";
  const std::string stopped = "[Error] : Identify stopped by the operator! \r\n";
  g_stop.store(kStopNone);
  Console console(log, -1);
  std::string notice;
  {
    StopSignals signals;
    RunWithStopSignals(
        signals, g_stop, console,
        [&](int sig, int count) {
          // Slow to make: the job has long seen the request meanwhile.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          notice = StopNotice("identify", sig, count, false);
          return notice;
        },
        [&] {
          kill(getpid(), SIGINT);
          while (g_stop.load() == kStopNone) std::this_thread::yield();
          console.StatusLine(stopped);
        });
  }
  g_stop.store(kStopNone);
  ASSERT_FALSE(notice.empty());
  const std::vector<std::string> records = {
      notice.substr(0, notice.size() - 1) + "\r\n", stopped};
  EXPECT_EQ(LogRecordTexts(ReadFile(log)), records);
}

// The first notice in a bootloader pass names the time the rest of the
// bootloader takes: the rows the job has left times the time of a row.
TEST(StopSignalsTest, FirstNoticeNamesTheWaitForTheRowsLeft) {
  const struct {
    bool told;
    int rows;
    uint32_t msPerRow;
    const char* wait;
  } cases[] = {
      {false, 0, 0, "a few seconds"},    {true, 15, 1400, "about 21 seconds"},
      {true, 17, 103, "about 2 seconds"}, {true, 1, 10, "about 1 second"},
      {true, 0, 500, "about 1 second"},   {true, 3, 1000, "about 3 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    StopGate gate;
    gate.Hold(true);
    if (c.told) gate.SetRowsLeft(c.rows, c.msPerRow);
    EXPECT_EQ(ExpectedWaitText(gate), c.wait);
    EXPECT_EQ(StopNotice("program", SIGINT, 1, gate.Held(), ExpectedWaitText(gate)),
              std::string("quorvel-flash program: interrupted (Ctrl-C): the "
                          "bootloader is being finished (") +
                  c.wait +
                  "), then the job stops. A second Ctrl-C aborts now, at the "
                  "risk of equipment that does not start.\n");
    // Once the hold ends, what it told is gone.
    gate.Hold(false);
    EXPECT_EQ(gate.RowsLeft(), -1);
  }
}

// Sequences of stop signals during a bootloader pass, each sent once the
// one before has been taken: the stop request they leave, the notices made
// and the log records. Closing a terminal hangs the job up twice (the
// kernel, then the shell), which must not cut the bootloader; only a
// SIGINT or SIGTERM after the stop aborts.
TEST(StopSignalsTest, HangUpsStopAndNeverAbort) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    int level;    // the request left at the end
    int notices;  // notices made (and logged)
  };
  const Case cases[] = {
      {"SIGHUP once", {SIGHUP}, kStopRequested, 1},
      {"SIGHUP twice", {SIGHUP, SIGHUP}, kStopRequested, 1},
      {"SIGHUP three times", {SIGHUP, SIGHUP, SIGHUP}, kStopRequested, 1},
      {"SIGINT twice", {SIGINT, SIGINT}, kStopAbort, 2},
      {"SIGTERM, then SIGHUP", {SIGTERM, SIGHUP}, kStopRequested, 1},
      {"SIGHUP, then SIGTERM", {SIGHUP, SIGTERM}, kStopAbort, 2},
      {"SIGHUP twice, then SIGINT", {SIGHUP, SIGHUP, SIGINT}, kStopAbort, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.Path() + "/ProcssLog.log";
    g_stop.store(kStopNone);
    StopGate gate(&g_stop);
    Console console(log, -1);
    std::vector<std::string> notices;
    std::atomic<int> made{0};  // notices made so far
    {
      StopSignals signals;
      RunWithStopSignals(
          signals, g_stop, console,
          [&](int sig, int count) {
            notices.push_back(StopNotice("program", sig, count, gate.Held()));
            made.fetch_add(1);
            return notices.back();
          },
          [&] {
            // The bootloader's rows go out with the stop held.
            gate.Hold(true);
            for (int sig : c.signals) {
              kill(getpid(), sig);
              // Once no longer pending it has been taken, and it is answered
              // before the main thread takes another or sees the job end.
              for (;;) {
                sigset_t pending;
                sigpending(&pending);
                if (sigismember(&pending, sig) == 0) break;
                std::this_thread::yield();
              }
            }
            // The bootloader ends only once the signals are answered, or
            // the notices would be made after it and tell of no bootloader.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (made.load() < c.notices &&
                   std::chrono::steady_clock::now() < until) {
              std::this_thread::yield();
            }
            gate.Hold(false);
          });
    }
    const int level = g_stop.load();
    g_stop.store(kStopNone);

    EXPECT_EQ(level, c.level);
    ASSERT_EQ(static_cast<int>(notices.size()), c.notices);
    // Each notice is also a log record, its line end that of the status
    // lines.
    std::vector<std::string> records;
    for (const std::string& n : notices)
      records.push_back(n.substr(0, n.size() - 1) + "\r\n");
    EXPECT_EQ(LogRecordTexts(ReadFile(log)), records);
    EXPECT_EQ(notices[0].rfind("quorvel-flash program: " +
                                   std::string(SignalName(c.signals[0])) +
                                   ": the bootloader is being finished",
                               0),
              0u)
        << notices[0];
  }
}

}  // namespace
