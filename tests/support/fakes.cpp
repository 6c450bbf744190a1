/*
 * ScriptedChannel stands in for a serial line whose far side is a script: Inject queues bytes
 * stamped with a due time on the shared clock, and Arrive moves those now due into the received
 * queue. Receive, BytesAvailable and FlushRx call Arrive first, so what they see depends on the
 * fake clock. RecordingSink's queries filter its recorded events by kind.
 */
#include "fakes.h"

#include <algorithm>

void ScriptedChannel::Inject(const std::vector<uint8_t>& bytes,
                             uint32_t delayMs) {
  const uint32_t at = clock_.NowMs() + delayMs;
  for (uint8_t b : bytes) pending_.push_back({at, b});
  // Keep arrival order by time, stable for equal times.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Pending& a, const Pending& b) {
                     // The signed difference keeps the order right across uint32 wrap: a
                     // 0xFFFFFFF0, b 0x10 gives -32, so a comes first.
                     return static_cast<int32_t>(a.at - b.at) < 0;
                   });
}

void ScriptedChannel::Arrive() {
  const uint32_t now = clock_.NowMs();
  while (!pending_.empty() &&
         static_cast<int32_t>(now - pending_.front().at) >= 0) {
    arrived_.push_back(pending_.front().byte);
    pending_.pop_front();
  }
}

int ScriptedChannel::Open(int baud, int signalType) {
  openedBaud = baud;
  openedSignal = signalType;
  // Only a result of 1 counts as open; any other result leaves the channel closed.
  open = openResult == 1;
  return openResult;
}

bool ScriptedChannel::FlushTx() {
  ++flushTxCalls;
  return open;
}

bool ScriptedChannel::FlushRx() {
  ++flushRxCalls;
  if (!open) return false;
  // With failFlushRxFrom 3, calls 1 and 2 succeed and every later call fails.
  if (failFlushRxFrom != 0 && flushRxCalls >= failFlushRxFrom) return false;
  Arrive();
  // Drops only the bytes already due; bytes injected for later stay pending.
  arrived_.clear();
  return true;
}

int ScriptedChannel::Send(const uint8_t* data, int count) {
  if (!open || count <= 0) return 0;
  std::vector<uint8_t> bytes(data, data + count);
  sends.push_back(bytes);
  sent.insert(sent.end(), bytes.begin(), bytes.end());
  // Runs after recording, so a script sees this send in `sends` and may Inject its reply.
  if (onSend) onSend(bytes, *this);
  return count;
}

int ScriptedChannel::Receive(uint8_t* buffer, int size) {
  if (!open) return 0;
  Arrive();
  int n = 0;
  while (n < size && !arrived_.empty()) {
    buffer[n++] = arrived_.front();
    arrived_.pop_front();
  }
  return n;
}

int ScriptedChannel::BytesAvailable() {
  if (!open) return 0;
  Arrive();
  return static_cast<int>(arrived_.size());
}

std::vector<std::string> RecordingSink::Texts(char kind) const {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.kind == kind) out.push_back(e.text);
  return out;
}

std::vector<int> RecordingSink::Percents() const {
  std::vector<int> out;
  for (const auto& e : events)
    if (e.kind == 'P') out.push_back(e.percent);
  return out;
}

bool RecordingSink::HasStatus(const std::string& text) const {
  for (const auto& e : events)
    if (e.kind == 'S' && e.text == text) return true;
  return false;
}
