/*
 * Implements the shared, non-virtual part of CProgramer: the row table's sizing, status and
 * progress through the optional sink, pauses and reply windows tied to the stop gate and line
 * rate, and whole in-memory texts passed to the family readers as one piece.
 */
#include "target/programmer.h"

#include "target/ack_wait.h"

CProgramer::CProgramer(CCommChannel* channel, Clock& clock,
                       OperatorPrompt& prompt, int rowCount)
    : channel(channel), clock(clock), prompt(prompt) {
  // Entries stay null until the family's CreateMemory fills them.
  memory.resize(static_cast<size_t>(rowCount));
  if (channel == nullptr) {
    prompt.Message(BoxStyle::Error, "Error",
                   "NULL pointer provided for communication channel!");
  }
}

void CProgramer::PostStatus(const std::string& text) {
  if (statusSink != nullptr) statusSink->StatusLine(text);
}

void CProgramer::ReportStop() {
  // Posts stopLine, so a run that sets kIdentifyStopLine reports its own wording.
  PostStatus(stopLine);
  stopReported = true;
}

void CProgramer::PostProgress(int percent, const std::string& label) {
  if (statusSink != nullptr) statusSink->Progress(percent, label);
}

uint32_t CProgramer::ReplyWindowMs(uint32_t windowMs, int replyBytes) const {
  // A channel that answers late by nature (a network port) widens it.
  const uint32_t allowance = channel != nullptr ? channel->ReplyAllowanceMs() : 0;
  // The channel's allowance is added after the rate-based widening.
  return ::ReplyWindowMs(windowMs, replyBytes, baudRate) + allowance;
}

bool CProgramer::Pause(uint32_t ms) {
  // A stop request is seen within this much of a fixed pause.
  constexpr uint32_t kSliceMs = 10;
  return PauseUnlessStopping(clock, stopGate, ms, kSliceMs);
}

int CProgramer::ReadHexBuffer(const char* text, int length) {
  // A zero or negative length becomes 0, so Next returns false at once and the reader sees an
  // empty text.
  WholeText whole(text, length > 0 ? static_cast<size_t>(length) : 0);
  return ReadHexText(whole);
}

bool CProgramer::ReadBufferInfo(const char* text, int length,
                                int productCodeAddress, uint16_t* productCode,
                                int appVersionAddress, uint16_t* appVersion,
                                int* versionFlag) {
  WholeText whole(text, length > 0 ? static_cast<size_t>(length) : 0);
  return ReadTextInfo(whole, productCodeAddress, productCode,
                      appVersionAddress, appVersion, versionFlag);
}
