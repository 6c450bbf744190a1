// The stop signals of a running job as the command line takes them: what
// the operator is told on the second Ctrl-C while a bootloader is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/job_console.h"

namespace {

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
  Console console("", "", -1);
  struct Seen {
    int count;
    int level;  // the stop request when the notice was made
    std::string text;
  };
  std::vector<Seen> seen;
  {
    StopSignals signals;
    RunWithStopSignals(
        signals, console,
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

}  // namespace
