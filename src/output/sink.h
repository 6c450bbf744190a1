// Two of the seams through which the core reaches the outside world: a status
// sink (status display, progress, process log) and an operator prompt
// (message boxes); the third, the clock, is output/clock.h. The GUI, the
// command line and the tests each supply their own.
#pragma once

#include <string>

// Where the download reports to. Every call blocks until the front end has
// handled the report, so reports arrive in the order they were made.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // A status line: shown in the status display and written to the process
  // log. The text carries its own line end; nothing is added.
  virtual void StatusLine(const std::string& text) = 0;
  // A progress report: the bar shows `percent`, the label reads
  // label + percent + "%".
  virtual void Progress(int percent, const std::string& label) = 0;
  // A log-only line: written to the process log, not shown.
  virtual void LogLine(const std::string& text) = 0;
  // A display-only line (the dialog's own inserts, e.g. "Channel already
  // open! \r\n"): shown, not logged.
  virtual void DisplayOnly(const std::string& text) = 0;
};

// The four message-box styles of the system.
enum class BoxStyle {
  Error,            // icon error, OK
  Information,      // icon information, OK
  WarningQuestion,  // icon warning, Yes / No
  // icon warning, Yes / No with No as the default answer: for a question
  // whose Yes risks the equipment, so that a hasty Enter declines
  WarningQuestionDefaultNo,
  Question,         // icon question, Yes / No
};

// The operator's message boxes. Calls block the caller until answered.
class OperatorPrompt {
 public:
  virtual ~OperatorPrompt() = default;
  // An error or information box with an OK button.
  virtual void Message(BoxStyle style, const std::string& caption,
                       const std::string& text) = 0;
  // A Yes / No question; true means Yes (go on).
  virtual bool Ask(BoxStyle style, const std::string& caption,
                   const std::string& text) = 0;
};

// A prompt that shows nothing and answers every question with No.
class SilentPrompt final : public OperatorPrompt {
 public:
  void Message(BoxStyle, const std::string&, const std::string&) override {}
  bool Ask(BoxStyle, const std::string&, const std::string&) override {
    return false;
  }
  static SilentPrompt& Instance();
};
