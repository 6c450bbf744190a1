// `quorvel-flash program` with several ports: a tray of units programmed at
// once, each against its own virtual target program (some of them through
// ser2net, as network ports), and plain Intel HEX files taken as they
// stand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "files.h"
#include "hex_text.h"
#include "image_compare.h"
#include "log_records.h"
#include "child_process.h"
#include "ser2net_process.h"
#include "temp_dir.h"
#include "vtarget_process.h"

namespace {

const std::string kPicBin = QV_SOURCE_DIR "/examples/sample-pic.bin";
const std::string kPicHex = QV_SOURCE_DIR "/examples/sample-pic.hex";

// The lines of a text, split at '\n' (each without it).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}


// One unit of a tray: its target's extra options, or no target at all.
struct Unit {
  std::vector<std::string> target;
  bool missing = false;      // the port's device is not there
  const char* outcome;       // in the summary and the JSON result
  // The port is rfc2217://127.0.0.1:PORT: ser2net serving the target's
  // pseudo-terminal (when missing: a TCP port nothing listens on).
  bool network = false;
};

struct TrayCase {
  const char* name;
  std::vector<Unit> units;
  bool portsList;  // --ports COM5,COM6,... instead of --port each
  bool json;       // --json --verify
  int exit;
};

void PrintTo(const TrayCase& c, std::ostream* os) { *os << c.name; }

class TrayTable : public ::testing::TestWithParam<TrayCase> {
 protected:
  TempDir dir_;
  Ser2netProcess ser2net_;
};

// Every unit on its own target and thread: each programmed unit's memory is
// the image, each failure stays that unit's, every line on the terminal
// and every log record names its port, and records stay whole.
TEST_P(TrayTable, EachUnitEndsAsItsOwnTargetLets) {
  const TrayCase& c = GetParam();
  const size_t n = c.units.size();
  std::vector<std::unique_ptr<VtargetProcess>> targets;
  std::vector<std::string> env, labels, ports;
  for (size_t i = 0; i < n; ++i) {
    const std::string sub = dir_.Path() + "/unit" + std::to_string(i);
    std::filesystem::create_directory(sub);
    const std::string label = "COM" + std::to_string(5 + i);
    labels.push_back(label);
    targets.push_back(std::make_unique<VtargetProcess>());
    std::string pty = "/dev/qv-no-such-port";
    if (!c.units[i].missing) {
      std::vector<std::string> args = {"--reset-delay", "300", "--dump",
                                       sub + "/dump.hex",
                                       "--exit-after-restarts", "1"};
      args.insert(args.end(), c.units[i].target.begin(),
                  c.units[i].target.end());
      pty = targets[i]->Start(sub, args);
      ASSERT_FALSE(pty.empty());
    }
    if (c.units[i].network && c.units[i].missing) {
      pty = "rfc2217://127.0.0.1:1";  // nothing listens on TCP port 1
    }
    env.push_back("QUORVEL_COM" + std::to_string(5 + i) + "=" + pty);
  }
  // The network units' pseudo-terminals, each on a ser2net port of its own.
  std::vector<size_t> served;
  std::vector<std::string> devices;
  for (size_t i = 0; i < n; ++i) {
    if (c.units[i].network && !c.units[i].missing) {
      served.push_back(i);
      devices.push_back(env[i].substr(env[i].find('=') + 1));
    }
  }
  if (!served.empty()) {
    const std::vector<std::string> urls = ser2net_.Start(dir_.Path(), devices);
    ASSERT_EQ(urls.size(), served.size()) << ser2net_.Output();
    for (size_t k = 0; k < served.size(); ++k) {
      env[served[k]] = "QUORVEL_COM" + std::to_string(5 + served[k]) + "=" + urls[k];
    }
  }
  const std::string log = dir_.Path() + "/ProcssLog.log";
  const std::string out = dir_.Path() + "/out", err = dir_.Path() + "/err";
  std::vector<std::string> argv = {QV_FLASH_EXE, "program", kPicBin, "--yes",
                                   "--log", log};
  if (c.portsList) {
    std::string list;
    for (const auto& l : labels) list += (list.empty() ? "" : ",") + l;
    argv.insert(argv.end(), {"--ports", list});
  } else {
    for (const auto& l : labels) argv.insert(argv.end(), {"--port", l});
  }
  if (c.json) argv.insert(argv.end(), {"--json", "--verify"});
  EXPECT_EQ(WaitExit(SpawnProcess(argv, env, "/dev/null", out, err)), c.exit)
      << ReadFile(out) << ReadFile(err);
  for (auto& t : targets) t->Stop();

  // The human lines: on standard output, or on standard error with --json.
  const std::vector<std::string> human =
      SplitLines(ReadFile(c.json ? err : out));
  ASSERT_GE(human.size(), n + 1);
  // The summary table closes them: a heading, then a row a unit.
  const size_t table = human.size() - n - 1;
  EXPECT_TRUE(StartsWith(human[table], "port ")) << human[table];
  std::map<std::string, std::vector<std::string>> shownByUnit;
  for (size_t k = 0; k < table; ++k) {
    const auto at = std::find_if(labels.begin(), labels.end(), [&](auto& l) {
      return StartsWith(human[k], l + ": ");
    });
    if (c.json && at == labels.end()) continue;  // a notice of the run
    ASSERT_NE(at, labels.end()) << "line without its port: " << human[k];
    const std::string text = human[k].substr(at->size() + 2);
    if (StartsWith(text, "[") && text.find(" : ") != std::string::npos)
      shownByUnit[*at].push_back(text + "\n");
  }
  for (size_t i = 0; i < n; ++i) {
    std::istringstream row(human[table + 1 + i]);
    std::string port, device, outcome;
    row >> port >> device >> outcome;
    EXPECT_EQ(port, labels[i]);
    EXPECT_EQ(outcome, c.units[i].outcome) << human[table + 1 + i];
    EXPECT_EQ(device, c.units[i].missing ? "-" : "dsPIC33FJ256GP710");
  }
  if (!c.json) {
    // Boxes and notices of a unit carry its port too.
    for (const std::string& line : SplitLines(ReadFile(err))) {
      EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](auto& l) {
        return StartsWith(line, l + ": ");
      })) << line;
    }
  } else {
    const auto result = nlohmann::json::parse(ReadFile(out));
    ASSERT_TRUE(result.is_array());
    ASSERT_EQ(result.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(result[i]["port"], labels[i]);
      EXPECT_EQ(result[i]["outcome"], c.units[i].outcome);
      const bool programmed = std::string(c.units[i].outcome) == "programmed";
      EXPECT_EQ(result[i]["exit_status"], programmed ? 0 : 1);
      EXPECT_EQ(result[i]["restarted"], programmed);
      if (programmed) {
        EXPECT_EQ(result[i]["verify"], "passed");
      }
    }
  }

  // The log: whole records, each of one unit, and per unit the same status
  // lines as its display, in order.
  std::map<std::string, std::vector<std::string>> logged, loggedStatus;
  for (const std::string& text : LogRecordTexts(ReadFile(log))) {
    const auto at = std::find_if(labels.begin(), labels.end(), [&](auto& l) {
      return StartsWith(text, l + ": ");
    });
    ASSERT_NE(at, labels.end()) << "record without its port: " << text;
    const std::string own = text.substr(at->size() + 2);
    // One record, one line: another record's text never runs into it.
    EXPECT_EQ(own.find('\n'), own.size() - 1) << text;
    logged[*at].push_back(own);
    if (StartsWith(own, "[") && own.find(" : ") != std::string::npos)
      loggedStatus[*at].push_back(own.substr(0, own.size() - 2) + "\n");
  }
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(labels[i]);
    const std::vector<std::string>& records = logged[labels[i]];
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(), "Firmware Download Process Start!!  \r\n");
    // The display shows the status lines with "\r\n" as "\r"; compare the
    // texts without their line ends.
    std::vector<std::string> shown;
    for (std::string s : shownByUnit[labels[i]]) {
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      shown.push_back(s);
    }
    std::vector<std::string> recorded;
    for (std::string s : loggedStatus[labels[i]]) {
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      recorded.push_back(s);
    }
    EXPECT_EQ(shown, recorded);
    const std::string dump =
        ReadFile(dir_.Path() + "/unit" + std::to_string(i) + "/dump.hex");
    if (std::string(c.units[i].outcome) == "programmed") {
      // The closing trace follows the last record of the programming.
      ASSERT_GE(records.size(), 2u);
      EXPECT_EQ(records[records.size() - 2], "Flash Program Success! \r\n");
      EXPECT_EQ(records.back().rfind("Unit Trace : dsPIC33FJ256GP710", 0), 0u)
          << records.back();
      EXPECT_TRUE(MemoryHoldsImage(ReadFile(kPicHex), dump));
      EXPECT_NE(targets[i]->Summary().find("restarts 1\n"), std::string::npos)
          << targets[i]->Summary();
    } else if (c.units[i].missing) {
      EXPECT_EQ(records, (std::vector<std::string>{
                             "Firmware Download Process Start!!  \r\n",
                             "Port Open Fail  \r\n"}));
    } else {
      EXPECT_NE(records.back(), "Flash Program Success! \r\n");
      EXPECT_FALSE(MemoryHoldsImage(ReadFile(kPicHex), dump));
      EXPECT_NE(targets[i]->Summary().find("restarts 0\n"), std::string::npos)
          << targets[i]->Summary();
    }
  }
}

const Unit kGood{{}, false, "programmed"};
const Unit kGoodThroughSer2net{{}, false, "programmed", true};

INSTANTIATE_TEST_SUITE_P(
    Tray, TrayTable,
    ::testing::Values(
        TrayCase{"all_succeed", {kGood, kGood, kGood}, true, false, 0},
        // The target refuses its second row every time it is sent.
        TrayCase{"one_target_refuses_a_row",
                 {kGood, Unit{{"--nack-row", "2:9"}, false, "failed"}, kGood},
                 false, true, 1},
        TrayCase{"one_port_missing",
                 {kGood, kGood, Unit{{}, true, "failed"}}, false, false, 1},
        // The adapter goes away after the first row.
        TrayCase{"one_unplugged_mid_download",
                 {Unit{{"--hang-up-after-rows", "1"}, false, "failed"}, kGood},
                 true, true, 1},
        // Four units through ser2net beside one on a local port.
        TrayCase{"four_through_ser2net_one_local",
                 {kGoodThroughSer2net, kGoodThroughSer2net, kGood,
                  kGoodThroughSer2net, kGoodThroughSer2net},
                 false, true, 0},
        // A network port nobody serves, and one whose target refuses a row.
        TrayCase{"through_ser2net_refused_and_failing",
                 {kGoodThroughSer2net, Unit{{}, true, "failed", true},
                  Unit{{"--nack-row", "2:9"}, false, "failed", true}},
                 false, false, 1}),
    [](const ::testing::TestParamInfo<TrayCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace

namespace {

// Refused before anything is touched: exit 2, one line on standard error,
// nothing on standard output, no log record, no byte to any target.
TEST(TrayUsage, RefusedWithOneLineBeforeAnythingIsTouched) {
  TempDir dir;
  VtargetProcess a, b;
  const std::string ptyA = a.Start(dir.Path() + "/", {"--reset-delay", "300"});
  ASSERT_FALSE(ptyA.empty());
  std::filesystem::create_directory(dir.Path() + "/b");
  const std::string ptyB = b.Start(dir.Path() + "/b", {"--reset-delay", "300"});
  ASSERT_FALSE(ptyB.empty());
  const std::vector<std::string> env = {"QUORVEL_COM5=" + ptyA,
                                        "QUORVEL_COM6=" + ptyB};
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--port", "COM5", "--port", "COM6"}, "give --yes or --no"},
      {{"--ports", "COM5,COM6", "--yes", "--port", "5"}, "are one port"},
      {{"--port", "COM5", "--port", ptyA, "--no"}, "are one port"},
      {{"--ports", "COM5,COM6", "--yes", "--trace-rows",
        dir.Path() + "/rows.trace"},
       "--trace-rows takes one port only"},
      {{"--ports", "COM5,,COM6", "--yes"}, "an empty port in --ports"},
      {{"--ports", "COM5,COM99", "--yes"}, "no such port 'COM99'"},
  };
  const std::string log = dir.Path() + "/ProcssLog.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    if (FlashIsLaunched() && NamesLinuxPortNumbering(c.args)) continue;
    std::vector<std::string> argv = {QV_FLASH_EXE, "program", kPicBin, "--log",
                                     log};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string out = dir.Path() + "/out", err = dir.Path() + "/err";
    EXPECT_EQ(WaitExit(SpawnProcess(argv, env, "/dev/null", out, err)), 2);
    EXPECT_EQ(ReadFile(out), "");
    const std::vector<std::string> lines = SplitLines(ReadFile(err));
    ASSERT_EQ(lines.size(), 1u) << ReadFile(err);
    EXPECT_TRUE(StartsWith(lines[0], "quorvel-flash program: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_EQ(ReadFile(log), "");
  }
  a.Stop();
  b.Stop();
  for (VtargetProcess* t : {&a, &b}) {
    EXPECT_NE(t->Summary().find("bytes received 0,"), std::string::npos)
        << t->Summary();
  }
}

// A stop signal reaches every job, told once; a unit writing a bootloader
// finishes it first, unless a second signal aborts it.
TEST(TrayStop, EveryJobStopsAndTheBootloaderRuleHoldsForEach) {
  SKIP_WHEN_FLASH_LAUNCHED("the stop requests are POSIX signals");
  const std::string notice1 =
      "quorvel-flash program: interrupted (Ctrl-C): every job stops at its "
      "next safe point; on COM5 the bootloader being written is finished "
      "first (a few seconds). A second Ctrl-C aborts them all now, at the "
      "risk of equipment that does not start.\n";
  const std::string notice2 =
      "quorvel-flash program: interrupted (Ctrl-C): aborting every job now; "
      "the bootloader of COM5 is left incomplete and that equipment may not "
      "start.\n";
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    TempDir dir;
    VtargetProcess boot, app;
    // COM5 writes a bootloader; COM6 writes its application, a row every
    // few seconds, so that both are still at work when the signals come,
    // however slowly this machine runs (a unit that never answers would
    // give up after 10 s).
    const std::string ptyA = boot.Start(
        dir.Path(), {"--reset-delay", "300", "--boot-version", "2000",
                     "--baud-emulation"});
    std::filesystem::create_directory(dir.Path() + "/b");
    const std::string ptyB = app.Start(
        dir.Path() + "/b", {"--reset-delay", "300", "--write-time", "5000"});
    ASSERT_FALSE(ptyA.empty());
    ASSERT_FALSE(ptyB.empty());
    const std::string log = dir.Path() + "/ProcssLog.log";
    const std::string out = dir.Path() + "/out", err = dir.Path() + "/err";
    const pid_t pid = SpawnProcess(
        {QV_FLASH_EXE, "program", kPicBin, "--ports", "COM5,COM6", "--yes",
         "--baud", "19200", "--log", log},
        {"QUORVEL_COM5=" + ptyA, "QUORVEL_COM6=" + ptyB}, "/dev/null", out,
        err);
    bool writing = false;
    for (int i = 0; i < 600 && !writing; ++i) {
      writing = ReadFile(log).find("COM5: [Message] : Start Firmware upgrade") !=
                std::string::npos;
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(writing) << ReadFile(out);
    kill(pid, SIGINT);
    if (signals == 2) {
      for (int i = 0; i < 200 && ReadFile(err).find(notice1) == std::string::npos;
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid, SIGINT);
    }
    EXPECT_EQ(WaitExit(pid), 130);
    boot.Stop();
    app.Stop();
    const std::string errors = ReadFile(err);
    // Each notice once, for every unit.
    EXPECT_EQ(errors.find(notice1), errors.rfind(notice1)) << errors;
    EXPECT_NE(errors.find(notice1), std::string::npos) << errors;
    EXPECT_EQ(errors.find(notice2) != std::string::npos, signals == 2)
        << errors;
    std::map<std::string, std::vector<std::string>> records;
    for (const std::string& text : LogRecordTexts(ReadFile(log)))
      records[text.substr(0, 6)].push_back(text.substr(6));
    for (const char* port : {"COM5: ", "COM6: "}) {
      SCOPED_TRACE(port);
      const auto& r = records[port];
      EXPECT_NE(std::find(r.begin(), r.end(),
                          "[Error] : Download stopped by the operator! \r\n"),
                r.end());
    }
    // One signal: the bootloader was written to its end (every row
    // acknowledged, the restart byte sent); two: it was cut short.
    const auto& com5 = records["COM5: "];
    for (const char* done : {"[Message] : Successfully Done !!\r\n",
                             "Flash Program Success! \r\n"}) {
      EXPECT_EQ(std::find(com5.begin(), com5.end(), done) != com5.end(),
                signals == 1)
          << done;
    }
    EXPECT_EQ(std::find(com5.begin(), com5.end(), "Flash Program Fail! \r\n") !=
                  com5.end(),
              signals == 2);
  }
}

}  // namespace
