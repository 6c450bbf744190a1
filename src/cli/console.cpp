#include "cli/console.h"

#include <algorithm>
#include <cctype>

#include "cli/line_ends.h"
#include "cli/terminal.h"
#include "download/bootloader_update.h"
#include "download/firmware_file.h"
#include "download/program_start.h"
#include "output/process_log.h"

ConsoleTerminal::ConsoleTerminal() : barOnTty_(StandardErrorIsTerminal()) {}

void ConsoleTerminal::SetProgress(size_t slot, const std::string& name,
                                  int percent, const std::string& label) {
  if (slots_.size() <= slot) slots_.resize(slot + 1);
  Slot& s = slots_[slot];
  // A unit whose job has ended keeps how it ended.
  if (s.state != UnitState::Waiting && s.state != UnitState::Running) return;
  // The handshake reports every 5 ms: draw only what changed.
  if (barShown_ && s.shown && percent == s.percent && label == s.label)
    return;
  s.shown = true;
  s.state = UnitState::Running;
  s.name = name;
  s.percent = percent;
  s.label = label;
  DrawBar();
}

void ConsoleTerminal::Units(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(out_);
  slots_.resize(std::max(slots_.size(), names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    slots_[i].shown = true;
    slots_[i].name = names[i];
  }
}

void ConsoleTerminal::UnitEnded(size_t slot, UnitState state) {
  std::lock_guard<std::mutex> lock(out_);
  if (slots_.size() <= slot) slots_.resize(slot + 1);
  slots_[slot].shown = true;
  slots_[slot].state = state;
  if (barOnTty_) DrawBar();
}

void ConsoleTerminal::HideBar() {
  if (barShown_) {
    ClearTerminalLine();
    std::fflush(stderr);
    barShown_ = false;
  }
}

void ConsoleTerminal::EndBar() {
  std::lock_guard<std::mutex> lock(out_);
  if (barShown_) {
    std::fputs("\n", stderr);
    barShown_ = false;
  }
}

// Called with out_ held. The bar keeps to one line of the terminal as it
// is now, and leaves the last three columns free: the line never wraps,
// also not when the terminal echoes "^C" after it, so taking the bar off
// takes the echo with it. The bar narrows first, then goes, then the
// label is cut.
void ConsoleTerminal::DrawBar() {
  const int room = TerminalColumns() - 3;
  std::string line;
  if (slots_.size() == 1 && slots_[0].name.empty()) {
    constexpr int kMaxBar = 30, kMinBar = 10;
    const Slot& s = slots_[0];
    const int p = s.percent < 0 ? 0 : (s.percent > 100 ? 100 : s.percent);
    // The label reads as the dialog's: label, percentage, "%".
    std::string tail = s.label + std::to_string(s.percent) + "%";
    const int barWidth =
        std::min(kMaxBar, room - 3 - static_cast<int>(tail.size()));
    if (barWidth >= kMinBar) {
      const int filled = p * barWidth / 100;
      line = "[" + std::string(static_cast<size_t>(filled), '#') +
             std::string(static_cast<size_t>(barWidth - filled), '-') + "] ";
    }
    line += tail;
    if (static_cast<int>(line.size()) > room)
      line.resize(static_cast<size_t>(std::max(room, 0)));
  } else {
    // Several units: each one's state, in the order of the ports.
    std::vector<tray_lines::UnitProgress> units;
    for (const Slot& s : slots_) {
      if (!s.shown) continue;
      units.push_back({s.name, s.state, s.percent});
    }
    line = tray_lines::TrayProgressLine(units, room);
  }
  ClearTerminalLine();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  barShown_ = true;
}

std::string PrefixLines(const std::string& prefix, const std::string& text) {
  if (prefix.empty() || text.empty()) return text;
  std::string out;
  out.reserve(text.size() + prefix.size());
  bool lineStart = true;
  for (char c : text) {
    if (lineStart) out += prefix;
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

Console::Console(std::string logPath, int answer, std::FILE* display)
    : Console(std::move(logPath), answer, display,
              std::make_shared<ConsoleTerminal>(), "", 0) {}

Console::Console(std::string logPath, int answer, std::FILE* display,
                 std::shared_ptr<ConsoleTerminal> terminal, std::string prefix,
                 size_t slot)
    : logPath_(std::move(logPath)),
      answer_(answer),
      display_(display),
      askOnTty_(StandardInputIsTerminal()),
      terminal_(std::move(terminal)),
      prefix_(std::move(prefix)),
      slot_(slot) {}

Console::~Console() { EndBar(); }

void Console::StatusLine(const std::string& text) {
  std::lock_guard<std::mutex> order(terminal_->Records());
  Display(text);
  WriteProcessLog(logPath_, prefix_ + text);
}

void Console::JobEventHappened(const JobEvent& event) {
  switch (event.kind) {
    case JobEvent::Kind::FirmwareFileNotOpened: {
      // The status line names neither the file nor the reason.
      const std::string reason = FirmwareOpenError(event.text);
      Notice("quorvel-flash program: cannot open the firmware file '" +
             event.text + "' for reading: " +
             (reason.empty() ? "it opens now, retry" : reason) + "\n");
      return;
    }
    case JobEvent::Kind::NoTargetAnswered:
      Notice(
          "hint: no bootloader answered within 10 s. Check that the "
          "equipment is powered and the cable connected, the interface type "
          "(--interface 0: Tx/Rx/Gnd, built-in USB; 1: signal/Vcc/Gnd) and "
          "the rate (--baud). The bootloader answers only after the preamble "
          "has reset the running equipment: it must be running its "
          "application when the job starts.\n");
      return;
    case JobEvent::Kind::PortNotOpened:
      break;  // told by the job's runner, which knows the port (UnitRun)
  }
}

void Console::DisplayOnly(const std::string& text) {
  // The dialog's line for a port test that failed says nothing of why,
  // and is no more true than any other guess: on the command line the
  // port's own reason follows instead (the log keeps "Port Open Fail").
  if (text == kChannelAlreadyOpenLine) return;
  Display(text);
}

void Console::LogLine(const std::string& text) {
  std::lock_guard<std::mutex> order(terminal_->Records());
  WriteProcessLog(logPath_, prefix_ + text);
}

void Console::NoticeAndLog(
    const std::function<std::string()>& make,
    const std::function<std::string(const std::string&)>& record) {
  std::lock_guard<std::mutex> order(terminal_->Records());
  const std::string text = make();
  Notice(text);
  WriteProcessLog(logPath_, prefix_ + record(text));
}

void Console::Progress(int percent, const std::string& label) {
  if (quiet_ || !terminal_->BarOnTty()) return;
  std::lock_guard<std::mutex> lock(terminal_->Lock());
  std::string name = prefix_;
  while (!name.empty() && (name.back() == ' ' || name.back() == ':'))
    name.pop_back();
  terminal_->SetProgress(slot_, name, percent, label);
}

void Console::Message(BoxStyle, const std::string& caption,
                      const std::string& text) {
  ShowBox(caption, text);
}

bool Console::Ask(BoxStyle style, const std::string& caption,
                  const std::string& text) {
  ShowBox(caption, text);
  const std::string question = QuestionName(style, caption);
  // A file for another product, or a bootloader for a unit of unknown
  // product, risks the equipment: --yes does not answer it, only --force
  // (or the operator on the terminal, for the product code) does.
  const bool risky =
      question == "product_code" || question == "unknown_product_bootloader";
  if (risky && force_) {
    Notice("[Yes/No] Yes (--force)\n");
    answers_.push_back({question, "forced"});
    return true;
  }
  if (risky && answer_ >= 0 &&
      (answer_ > 0 || question == "unknown_product_bootloader" ||
       !askOnTty_)) {
    const char* why = answer_ > 0 ? " (--yes does not answer this question)"
                      : !askOnTty_ ? " (no terminal to ask)"
                                   : "";
    Notice(std::string("[Yes/No] No") + why +
           ": use --force to write it anyway\n");
    answers_.push_back({question, "refused"});
    return false;
  }
  const bool yes = AskAnswer();
  answers_.push_back({question, yes ? "yes" : "no"});
  return yes;
}

std::string Console::QuestionName(BoxStyle style, const std::string& caption) {
  if (caption == "Product Code") {
    return style == BoxStyle::WarningQuestion ? "product_code" : "app_version";
  }
  if (caption == kUnknownProductBootCaption &&
      style == BoxStyle::WarningQuestionDefaultNo) {
    return "unknown_product_bootloader";
  }
  return "other";
}

void Console::Notice(const std::string& text) {
  const std::string shown = PrefixLines(prefix_, ConsoleLineEnds(text));
  std::lock_guard<std::mutex> lock(terminal_->Lock());
  terminal_->HideBar();
  std::fflush(stdout);
  std::fputs(shown.c_str(), stderr);
  std::fflush(stderr);
}

void Console::Plain(const std::string& text) {
  const std::string shown = ConsoleLineEnds(text);
  std::lock_guard<std::mutex> lock(terminal_->Lock());
  terminal_->HideBar();
  std::fwrite(shown.data(), 1, shown.size(), display_);
  std::fflush(display_);
}

void Console::Display(const std::string& text) {
  if (quiet_ && !QuietShows(text)) return;
  const std::string shown = PrefixLines(prefix_, ConsoleLineEnds(text));
  std::lock_guard<std::mutex> lock(terminal_->Lock());
  terminal_->HideBar();
  std::fwrite(shown.data(), 1, shown.size(), display_);
  std::fflush(display_);
}

// What --quiet still shows of the status lines: the errors, and the line
// that ends the job, whether it stops ("... Download Process Stop!") or
// succeeds ("Successfully Done !!").
bool Console::QuietShows(const std::string& text) {
  return text.rfind("[Error] : ", 0) == 0 ||
         text.find("Download Process Stop!") != std::string::npos ||
         text.find("Successfully Done !!") != std::string::npos;
}

void Console::ShowBox(const std::string& caption, const std::string& text) {
  Notice("[" + caption + "] " + text + "\n");
}

// --yes, --no, the terminal, or No without one.
bool Console::AskAnswer() {
  if (answer_ != 0) {
    Notice(std::string("[Yes/No] ") +
           (answer_ > 0 ? "Yes (--yes)\n" : "No (--no)\n"));
    return answer_ > 0;
  }
  if (!askOnTty_) {
    Notice("[Yes/No] No (no terminal to ask)\n");
    return false;
  }
  static const std::atomic<int> kNeverStopped{0};
  const std::atomic<int>& stop = stop_ != nullptr ? *stop_ : kNeverStopped;
  // Anything but yes or no asks again, three times at most; then No.
  constexpr int kReasks = 3;
  for (int asked = 0;; ++asked) {
    Notice(asked == 0 ? "[Yes/No] " : "Please answer yes or no. [Yes/No] ");
    std::string line;
    if (!ReadTerminalLine(stop, line)) {
      Notice("\n");
      return false;
    }
    for (char& c : line)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line == "y" || line == "yes") return true;
    if (line == "n" || line == "no") return false;
    if (asked == kReasks) {
      Notice("No answer understood: No.\n");
      return false;
    }
  }
}
