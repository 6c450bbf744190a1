// Test doubles shared by the unit tests: a fake clock, a scripted channel,
// a recording status sink and a scripted operator prompt.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel.h"

// Time moves only when someone sleeps (or the test advances it).
class FakeClock final : public Clock {
 public:
  uint32_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override {
    now += ms;
    slept += ms;
  }
  uint32_t now = 1000;
  uint64_t slept = 0;
};

// A channel whose far side is a script. Bytes injected with a time become
// visible once the clock reaches it. `onSend` is called for every Send with
// the bytes sent, so a script can answer requests.
class ScriptedChannel final : public CCommChannel {
 public:
  explicit ScriptedChannel(Clock& clock) : clock_(clock) {}

  // Makes `bytes` arrive `delayMs` after now.
  void Inject(const std::vector<uint8_t>& bytes, uint32_t delayMs = 0);

  int Open(int baud, int signalType) override;
  void Close() override { open = false; }
  bool FlushTx() override;
  bool FlushRx() override;
  int Send(const uint8_t* data, int count) override;
  int Receive(uint8_t* buffer, int size) override;
  int BytesAvailable() override;
  uint32_t ReplyAllowanceMs() const override { return replyAllowance; }

  // Every Send, in order.
  std::vector<std::vector<uint8_t>> sends;
  // All bytes sent, concatenated.
  std::vector<uint8_t> sent;
  std::function<void(const std::vector<uint8_t>&, ScriptedChannel&)> onSend;

  bool open = true;
  int openResult = 1;
  int openedBaud = 0, openedSignal = 0;
  int flushRxCalls = 0, flushTxCalls = 0;
  // FlushRx fails from this call on (1-based); 0 never.
  int failFlushRxFrom = 0;
  // What the channel says its answers may take longer than a local line's.
  uint32_t replyAllowance = 0;

 private:
  struct Pending {
    uint32_t at;
    uint8_t byte;
  };
  void Arrive();
  Clock& clock_;
  std::deque<Pending> pending_;
  std::deque<uint8_t> arrived_;
};

// Records every report in order.
class RecordingSink final : public StatusSink {
 public:
  struct Event {
    char kind;  // 'S' status, 'P' progress, 'L' log-only, 'D' display-only
    std::string text;
    int percent;
  };
  void StatusLine(const std::string& t) override {
    events.push_back({'S', t, 0});
  }
  void Progress(int p, const std::string& label) override {
    events.push_back({'P', label, p});
  }
  void LogLine(const std::string& t) override { events.push_back({'L', t, 0}); }
  void DisplayOnly(const std::string& t) override {
    events.push_back({'D', t, 0});
  }
  // The texts of one kind, in order.
  std::vector<std::string> Texts(char kind) const;
  std::vector<int> Percents() const;
  bool HasStatus(const std::string& text) const;
  std::vector<Event> events;
};

// Answers questions from a queue (default No) and records every box.
class ScriptedPrompt final : public OperatorPrompt {
 public:
  struct Box {
    BoxStyle style;
    std::string caption;
    std::string text;
  };
  void Message(BoxStyle s, const std::string& c,
               const std::string& t) override {
    boxes.push_back({s, c, t});
    if (onMessage) onMessage(boxes.back());
  }
  bool Ask(BoxStyle s, const std::string& c, const std::string& t) override {
    boxes.push_back({s, c, t});
    if (answers.empty()) return false;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<bool> answers;
  std::vector<Box> boxes;
  // Called for each box with an OK button while it is "shown".
  std::function<void(const Box&)> onMessage;
};
