// The first exchange of every pass. After a reset the bootloader sends 0x0A
// and waits for the same byte back; it then answers 0x09 with 8 bytes whose
// first two are the device ID (low byte first) and whose byte 5 carries the
// process ID in its upper four bits.
#include "download/handshake.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "target/fixed_reply.h"

namespace {

constexpr uint8_t kStartRequest = 0x0A;
constexpr uint8_t kDeviceIdRequest = 0x09;
constexpr int kIdReplyBytes = 8;
constexpr int kIdAttempts = 5;
constexpr uint32_t kIdWaitMs = 50;
// The line stays quiet this long after the ID reply for it to be taken:
// longer than the gaps of a reply that arrives in pieces.
constexpr uint32_t kIdGuardMs = 100;
constexpr uint32_t kResetWaitTenths = 100;  // 10 seconds

void ErrorBox(CProgramer& programmer, const char* text) {
  programmer.prompt.Message(BoxStyle::Error, "Error", text);
}

// Waits up to 10 s (from `start`) for the bootloader's start request after
// the operator resets the target; bytes other than 0x0A are line noise.
// False when none came (told), the line failed or a stop was asked for.
bool AwaitStartRequest(CProgramer& programmer, CCommChannel& channel,
                       uint32_t start, bool* noAnswer) {
  Clock& clock = programmer.clock;
  for (;;) {
    if (programmer.StopRequested()) {
      programmer.ReportStop();
      return false;
    }
    if (channel.BytesAvailable() >= 1) {
      uint8_t b = 0;
      channel.Receive(&b, 1);
      programmer.PostStatus("[Message] : Reset Data Receive...\r\n");
      if (b == kStartRequest) return true;
      if (!channel.FlushRx()) {
        programmer.PostStatus("[Error] : COM Port not Acknowledge!!\r\n");
        return false;
      }
    }
    clock.SleepMs(5);
    const uint32_t tenths = (clock.NowMs() - start) / 100;
    if (tenths >= kResetWaitTenths) {
      programmer.PostStatus("[Error] : Found not target device !!\r\n");
      ErrorBox(programmer, kNoTargetBoxText);
      if (noAnswer != nullptr) *noAnswer = true;
      return false;
    }
    programmer.PostProgress(static_cast<int>(tenths), "Waiting for Hardware...");
  }
}

// The device of an 8-byte ID reply, looked up in the device table; false
// (told) when the table has no such device.
bool TakeDeviceId(CProgramer& programmer, const uint8_t* reply,
                  DeviceEntry& device) {
  const uint16_t deviceId = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
  const uint16_t processId = static_cast<uint16_t>(reply[5] >> 4);
  device = LookupDevice(deviceId, processId);
  if (device.name == nullptr) {
    programmer.PostStatus("[Error] : Device ID not Found!!\r\n");
    ErrorBox(programmer, "Device ID not Found!!");
    return false;
  }
  char line[96];
  std::snprintf(line, sizeof line,
                "[Message] : Found MicroProcessor (ID:0x%04x, "
                "PI:0x%02x)\r\n",
                deviceId, processId);
  programmer.PostStatus(line);
  return true;
}

// Asks for the device ID, up to kIdAttempts times, each on a quiet line.
bool RequestDeviceId(CProgramer& programmer, LineWatch& watch,
                     DeviceEntry& device) {
  // At slow rates the reply needs longer on the wire than the 50 ms.
  const uint32_t replyWait = programmer.ReplyWindowMs(kIdWaitMs, kIdReplyBytes);
  auto stopped = [&programmer] {
    programmer.ReportStop();
    return false;
  };
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    if (programmer.StopRequested()) return stopped();
    // A quiet line first: what came late for the last try (or noise) is
    // dropped, so that it cannot pass for the start of this reply.
    if (!watch.AwaitQuiet()) return stopped();
    uint8_t reply[kIdReplyBytes] = {};
    const ReplyEnd end = TakeReply(watch, &kDeviceIdRequest, 1, reply,
                                   kIdReplyBytes, replyWait, kIdGuardMs);
    if (end == ReplyEnd::Stopped) return stopped();
    if (end == ReplyEnd::Taken) return TakeDeviceId(programmer, reply, device);
    // Incomplete within the window, or more bytes than the reply holds.
    programmer.PostStatus("[Message] : Device ID Receive Fail. Retry ...\r\n");
    if (!programmer.Pause(100)) return stopped();
  }
  programmer.PostStatus("[Error] : Found not target device ID!!\r\n");
  ErrorBox(programmer, "Found not target device ID!!");
  return false;
}

}  // namespace

bool IdentifyTarget(CProgramer& programmer, DeviceEntry& device,
                    bool* noAnswer) {
  if (noAnswer != nullptr) *noAnswer = false;
  CCommChannel* channel = programmer.channel;
  Clock& clock = programmer.clock;

  programmer.PostStatus("[Message] : Waiting for Hardware Reset..\r\n");
  const uint32_t start = clock.NowMs();
  device = DeviceEntry{nullptr, 0, 0, 0};
  if (channel == nullptr) {
    // No channel to listen on: the port cannot answer.
    programmer.PostStatus("[Error] : COM Port not Acknowledge!!\r\n");
    return false;
  }
  if (!AwaitStartRequest(programmer, *channel, start, noAnswer)) return false;

  programmer.PostStatus(
      "[Message] : Start Command Checked. Start Command Send. \r\n");
  channel->Send(&kStartRequest, 1);
  programmer.PostStatus("[Message] : Found target device...\r\n");
  LineWatch watch(*channel, clock, programmer.stopGate);
  watch.Flush();
  channel->FlushTx();
  if (!programmer.Pause(100)) {
    programmer.ReportStop();
    return false;
  }
  return RequestDeviceId(programmer, watch, device);
}
