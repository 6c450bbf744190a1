// The download job: what the "Program" button starts. The worker runs a
// whole download (preamble, handshake, checks, bootloader update, file
// conversion, programming) and reports only through the seams, so the GUI,
// the command line and the tests run the same job.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "output/sink.h"
#include "serial/channel.h"

// The settings handed from the Program handler to the worker.
struct DownloadJob {
  int portNumber = 4;
  int baudRate = 115200;
  int signalType = 0;
  std::string firmwarePath;
};

// What the worker works with besides its settings. Not owned.
struct JobEnvironment {
  StatusSink* sink = nullptr;        // the status display, log and progress
  OperatorPrompt* prompt = nullptr;  // message boxes and questions
  Clock* clock = nullptr;
  // Creates a fresh, closed channel (a CSerialPort in the programs).
  std::function<std::unique_ptr<CCommChannel>()> makeChannel;
  // Set by a front end to stop the job at the next safe point. May be null.
  const std::atomic<int>* stopRequest = nullptr;
  // When set, programming traces every row write into this open file.
  std::FILE* rowTrace = nullptr;
};

// How a job ended, for front ends that need more than the status lines
// (the command line's exit status). The thread's own result is always 0.
enum class DownloadOutcome {
  Programmed,  // the final pass programmed the target
  Failed,      // any stop or failure
  Stopped,     // ended by the stop request
};

// Runs the whole job on the calling thread and returns 0; `outcome`, when
// given, receives how it ended.
int DownloadWorker(std::unique_ptr<DownloadJob> job, const JobEnvironment& env,
                   DownloadOutcome* outcome = nullptr);

// The rate table of the "Baud Rate" list: position 0..7 to bit/s.
int BaudRateForIndex(int baudIndex);
