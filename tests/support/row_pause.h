// Holds a download at one of its program rows, for the tests that act on
// a running job (stopping it, closing the dialog meanwhile).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "output/stop.h"
#include "serial/channel.h"

// Holds the job at the start of its `atRow`-th program row (counted over
// the whole job), or with `atRow` 0 before the first byte it sends, until
// the test lets it go on, or until a stop request ends the row anyway.
class RowPause {
 public:
  explicit RowPause(int atRow) : atRow_(atRow) {}
  int AtRow() const { return atRow_; }
  // On the worker: called before each program row goes out.
  void BeforeRow(const StopGate* gate) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++rows_ != std::max(atRow_, 1)) return;
    reached_ = true;
    while (!released_ && !(gate && gate->Stopping()))
      changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
  bool Reached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int atRow_;
  int rows_ = 0;
  bool reached_ = false, released_ = false;
};

// A channel that passes everything on and lets a RowPause hold the job.
class PausingChannel final : public CCommChannel {
 public:
  PausingChannel(std::unique_ptr<CCommChannel> inner, RowPause& pause)
      : inner_(std::move(inner)), pause_(pause) {}
  int Open(int baud, int signalType) override { return inner_->Open(baud, signalType); }
  void Close() override { inner_->Close(); }
  bool FlushTx() override { return inner_->FlushTx(); }
  bool FlushRx() override { return inner_->FlushRx(); }
  int Send(const uint8_t* data, int count) override {
    // A program row begins with its 4-byte header, command 0x03.
    if (pause_.AtRow() == 0 || (count == 4 && data[0] == 0x03)) pause_.BeforeRow(gate_);
    return inner_->Send(data, count);
  }
  int Receive(uint8_t* buffer, int size) override { return inner_->Receive(buffer, size); }
  int BytesAvailable() override { return inner_->BytesAvailable(); }
  void SetStopGate(const StopGate* gate) override {
    gate_ = gate;
    inner_->SetStopGate(gate);
  }
  std::string LastError() const override { return inner_->LastError(); }

 private:
  std::unique_ptr<CCommChannel> inner_;
  RowPause& pause_;
  const StopGate* gate_ = nullptr;
};

