#include "download/download_job.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "download/bootloader_update.h"
#include "download/checks.h"
#include "download/firmware_file.h"
#include "download/firmware_text.h"
#include "download/handshake.h"
#include "download/hex_check.h"
#include "download/image_buffer.h"
#include "download/unit_trace.h"
#include "target/ack_wait.h"
#include "target/device_table.h"
#include "target/families/families.h"
#include "target/format.h"

namespace {

// Sent at 19200 and at 9600 baud before every handshake: it makes the
// running equipment reset into its bootloader.
constexpr uint8_t kPreambleFrame[20] = {0x0C, '0', '0', '0', 'E', '8', 'B',
                                        '0',  '0', '0', '0', '0', '0', '0',
                                        '0',  '0', '2', 'C', 'F', 0x0D};


// The job's own fixed waits are slept in slices this long, so that a stop
// request ends them early.
constexpr uint32_t kWaitSliceMs = 20;

// A job writes the bootloader at most this often. Each bootloader pass is
// followed by another pass that decides afresh; a target whose bootloader
// still differs after that (the image did not take, or the target never
// reports its versions) would otherwise be sent round for ever.
constexpr int kMaxBootloaderPasses = 2;

// Shown (not logged) before a target whose bootloader cannot read back
// (the S3F8 family) is programmed with the read-back asked for.
constexpr const char kCannotVerifyLine[] =
    "[Notice] : %s bootloader has no read command: this family cannot be "
    "verified. Programming without Verify. \r\n";

// Posted after the restart byte that ends a pass whose file the target's
// family refused: nothing of the refused file was written.
constexpr const char kRestartedAfterRefusalLine[] =
    "[Notice] : Restart Command Send: the target leaves its bootloader and "
    "runs the application it holds. \r\n";

// Passes the job's reports on to the front end's sink, which may be absent.
class JobSink final : public StatusSink {
 public:
  explicit JobSink(StatusSink* out) : out_(out) {}
  void StatusLine(const std::string& text) override {
    if (out_ != nullptr) out_->StatusLine(text);
  }
  void Progress(int percent, const std::string& label) override {
    if (out_ != nullptr) out_->Progress(percent, label);
  }
  void LogLine(const std::string& text) override {
    if (out_ != nullptr) out_->LogLine(text);
  }
  void DisplayOnly(const std::string& text) override {
    if (out_ != nullptr) out_->DisplayOnly(text);
  }

 private:
  StatusSink* out_;
};

// Passes the job's boxes on and notices an error box shown before any stop
// was asked for: the job has then failed by itself, and a stop asked for
// while the operator reads that box does not make the failure a stop.
class JobPrompt final : public OperatorPrompt {
 public:
  JobPrompt(OperatorPrompt& out, const StopGate& gate)
      : out_(out), gate_(gate) {}
  void Message(BoxStyle style, const std::string& caption,
               const std::string& text) override {
    if (style == BoxStyle::Error && gate_.Level() == kStopNone)
      failedFirst = true;
    out_.Message(style, caption, text);
  }
  bool Ask(BoxStyle style, const std::string& caption,
           const std::string& text) override {
    return out_.Ask(style, caption, text);
  }
  bool failedFirst = false;

 private:
  OperatorPrompt& out_;
  const StopGate& gate_;
};

// A channel that carries nothing: the file check before the first preamble
// needs a programmer only as the owner of the status sink.
class NoChannel final : public CCommChannel {
 public:
  int Open(int, int) override { return 0; }
  void Close() override {}
  bool FlushTx() override { return false; }
  bool FlushRx() override { return false; }
  int Send(const uint8_t*, int) override { return 0; }
  int Receive(uint8_t*, int) override { return 0; }
  int BytesAvailable() override { return 0; }
};

class Job {
 public:
  Job(const DownloadJob& settings, const JobEnvironment& env)
      : settings_(settings),
        env_(env),
        sink_(env.sink),
        clock_(env.clock != nullptr ? *env.clock : SteadyClock::Instance()),
        ownGate_(env.stopRequest),
        gate_(env.stopGate != nullptr ? *env.stopGate : ownGate_),
        prompt_(env.prompt != nullptr ? *env.prompt : SilentPrompt::Instance(),
                gate_) {}

  const DownloadReport& Report() const { return report_; }

  // Tells the front end what happened (JobEvent), when it listens.
  void ReportEvent(const JobEvent& event) {
    if (env_.events != nullptr) env_.events->JobEventHappened(event);
  }

  // The identify run: one pass up to the version requests, then the
  // restart byte unless `restart` is false. Nothing is parsed or written.
  IdentifyOutcome Identify(bool restart, std::string* targetNote) {
    // The run downloads nothing: its stop line says what was stopped.
    stopLine_ = kIdentifyStopLine;
    IdentifyOutcome outcome = IdentifyPass(restart);
    if (outcome != IdentifyOutcome::Identified && StopRequested()) {
      if (!StopReported()) sink_.StatusLine(stopLine_);
      outcome = IdentifyOutcome::Stopped;
    }
    EndPass();
    // Once identified and not restarted, the target waits in its
    // bootloader.
    if (identified_ && !report_.restarted) {
      sink_.LogLine(kTargetWaitingNote);
      if (targetNote != nullptr) *targetNote = kTargetWaitingNote;
    }
    return outcome;
  }

  DownloadOutcome Run(std::string* targetNote) {
    if (!env_.makeChannel) return DownloadOutcome::Failed;  // nothing to open
    if (image_.Data() == nullptr) return DownloadOutcome::Failed;
    TraceFile();
    // A file that cannot be programmed is refused before the preamble has
    // reset the running equipment into its bootloader.
    PassEnd end = FileIsSound() ? PassEnd::NextPass : PassEnd::Failed;
    while (end == PassEnd::NextPass) end = RunPass();

    DownloadOutcome outcome = end == PassEnd::Programmed
                                  ? DownloadOutcome::Programmed
                                  : DownloadOutcome::Failed;
    if (outcome != DownloadOutcome::Programmed && StopRequested() &&
        !prompt_.failedFirst) {
      if (!StopReported()) sink_.StatusLine(stopLine_);
      outcome = DownloadOutcome::Stopped;
    }
    EndPass();
    image_.Release();
    sink_.LogLine(UnitTraceRecord(report_, outcome));

    // Once identified, a target that was not programmed to the end stays in
    // its bootloader: say what it holds. A refusal that sent the restart
    // byte left it running what it holds, so it does not wait; but a
    // bootloader this job wrote before the refusal is still worth telling.
    if (outcome != DownloadOutcome::Programmed && identified_) {
      const char* note = ClosingNote();
      if (!(restartedAfterRefusal_ && note == kTargetWaitingNote)) {
        sink_.LogLine(note);
        if (targetNote != nullptr) *targetNote = note;
      }
    }
    return outcome;
  }

 private:
  enum class PassEnd { Programmed, Failed, NextPass };
  enum class ProgramEnd { Programmed, ParseFailed, VerifyFailed, Failed };

  // The records that trace the unit to the file (unit_trace.h), log-only:
  // the file's digest at the start, the unit's identity as each pass reads
  // it, and the closing trace at the end (Run).
  void TraceFile() {
    report_.fileSha256 = FileSha256(settings_.firmwarePath);
    if (!report_.fileSha256.empty())
      sink_.LogLine(FileDigestRecord(report_.fileSha256));
  }
  void TraceTarget(const DeviceEntry& device, bool versionRead) {
    // The versions before: read before any bootloader of this job went in.
    if (versionRead && !report_.bootloaderWritten &&
        !report_.versionsBeforeRead) {
      report_.versionsBeforeRead = true;
      report_.versionsBefore = target_.info;
      report_.versionFlagBefore = target_.versionFlag;
    }
    sink_.LogLine(TargetIdentityRecord(device, versionRead, target_.info));
  }

  void ReportTarget() {
    report_.targetVersionRead = target_.everRead;
    if (target_.everRead) {
      report_.targetVersion = target_.info;
      report_.targetVersionFlag = target_.versionFlag;
    }
    report_.targetAddressesRead = target_.addressResult != 0;
    if (report_.targetAddressesRead) report_.targetAddresses = target_.addresses;
  }

  bool StopRequested() const { return gate_.Stopping(); }

  // What a target that was identified and not programmed to the end holds,
  // worst first: a bootloader cut short may not even start its own
  // bootloader again; application rows cut short leave a broken image; a
  // bootloader written whole left no application behind it (its image
  // covers the application area); otherwise the target holds what it held.
  const char* ClosingNote() const {
    if (bootloaderCut_) return kBootloaderIncompleteNote;
    if (applicationRowsSent_ > 0) return kTargetIncompleteNote;
    if (bootloaderWritten_) return kBootloaderUpdatedNote;
    return kTargetWaitingNote;
  }

  // Whether a step (the handshake or the programming loop) has already
  // posted the stop line, so that the job posts it once.
  bool StopReported() const {
    return stopReported_ || (programmer_ && programmer_->stopReported);
  }

  // Converts the firmware file and checks the whole text, silently when
  // both succeed; otherwise reports why and that the job stops. A text that
  // no target family takes is refused here too, before the preamble resets
  // the running equipment: which family the target is becomes known only
  // after that reset. A sound text is held (checkedText_) for every pass.
  bool FileIsSound() {
    NoChannel none;
    std::unique_ptr<CProgramer> owner =
        DefaultFamily().make(&none, clock_, prompt_);
    owner->statusSink = &sink_;
    bool sound = LoadFirmware(*owner);
    if (sound) {
      const HexTextCheck check =
          CheckHexText(image_.Data(), static_cast<size_t>(imageSize_));
      if (!check.ok) {
        sink_.StatusLine(HexCheckStatusLine(check));
        sound = false;
      }
    }
    if (sound) {
      const FamilyRefusal refusal =
          RefusedByEveryFamily(image_.Data(), static_cast<size_t>(imageSize_));
      if (refusal.refused) {
        sink_.StatusLine(refusal.line);
        sound = false;
      }
    }
    if (!sound) {
      FileLoadingFail();
      return false;
    }
    // Every pass programs exactly this text: the file is not read again, so
    // one changed or replaced while a bootloader is written cannot reach the
    // target unchecked. A text handed over with the settings is held as it
    // is; a file read here is held at its own size beside the buffer.
    if (settings_.firmwareText) {
      checkedText_ = settings_.firmwareText;
    } else {
      checkedText_ = std::make_shared<const std::vector<uint8_t>>(
          image_.Data(), image_.Data() + imageSize_);
    }
    return true;
  }

  // Fills the image buffer with the firmware's HEX text: the text handed
  // over with the settings, or the firmware file converted. False when the
  // conversion failed (it has said why).
  bool LoadFirmware(CProgramer& owner) {
    uint8_t* buffer = image_.Data();
    if (buffer == nullptr) return false;
    if (!settings_.firmwareText) {
      bool notOpened = false;
      const bool converted = ConvertFirmwareFile(
          buffer, owner, settings_.firmwarePath, imageSize_, &notOpened);
      if (notOpened) {
        ReportEvent({JobEvent::Kind::FirmwareFileNotOpened, 0,
                settings_.firmwarePath});
      }
      // A failed conversion may have written any part of the buffer.
      image_.Wrote(converted ? static_cast<size_t>(imageSize_)
                             : kImageBufferSize);
      return converted;
    }
    return CopyText(*settings_.firmwareText, owner);
  }

  // Puts `text` at the start of the image buffer. False (with the status
  // line) when it does not fit.
  bool CopyText(const std::vector<uint8_t>& text, CProgramer& owner) {
    uint8_t* buffer = image_.Data();
    if (buffer == nullptr) return false;
    if (text.size() > kImageBufferSize) {
      owner.PostStatus(kBinFileTooLargeLine);
      return false;
    }
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    imageSize_ = static_cast<int>(text.size());
    image_.Wrote(text.size());
    return true;
  }

  // Ends a pass whose file the target's family refused, once its lines and
  // box have been shown: nothing of the file was written, so the restart
  // byte sends the target back to the application it holds instead of
  // leaving it waiting in its bootloader.
  void RestartAfterRefusal() {
    if (!channel_) return;
    static const uint8_t kRestart = 0x08;
    channel_->Send(&kRestart, 1);
    report_.restarted = true;
    restartedAfterRefusal_ = true;
    sink_.StatusLine(kRestartedAfterRefusalLine);
  }

  void FileLoadingFail() {
    sink_.StatusLine(kFileLoadingFailLine);
    prompt_.Message(BoxStyle::Error, "Error", kFileLoadingFailBoxText);
  }

  // A bootloader pass that did not complete ends the job: the equipment is
  // not sent round again over a bootloader that may be half written. So
  // does a bootloader that still differs after the passes allowed.
  // `boxShown`: a parse failure has just shown its own box.
  void BootloaderUpdateFail(bool boxShown) {
    sink_.StatusLine(
        "[Error] : BootLoader Update Fail. Download Process Stop! \r\n");
    if (!boxShown) {
      prompt_.Message(BoxStyle::Error, "Error",
                      "BootLoader Update Fail. \r\nDownload Process Stop!");
    }
  }

  // The start of every exchange with the target: the preamble at both
  // rates, the channel opened, the handshake. True with the identified row
  // in `device`, recorded; false when a step failed (the step has said why)
  // or a stop ended the preamble.
  bool ReachTarget(DeviceEntry& device) {
    if (!Preamble(19200) || !Preamble(9600)) return false;
    channel_ = MakeChannel();
    if (!channel_) return false;
    channel_->Open(settings_.baudRate, settings_.signalType);
    channel_->FlushRx();
    {
      // The handshake runs before the family is known; it only needs the
      // channel and the sink of a programmer.
      std::unique_ptr<CProgramer> handshake =
          MakeProgrammer(DefaultFamily());
      bool noAnswer = false;
      const bool found = IdentifyTarget(*handshake, device, &noAnswer);
      if (noAnswer) ReportEvent({JobEvent::Kind::NoTargetAnswered, 0, ""});
      stopReported_ = stopReported_ || handshake->stopReported;
      if (!found) return false;
    }
    identified_ = true;
    report_.identified = true;
    report_.device = device;
    return true;
  }

  // Sleeps `ms`; false as soon as a stop request is seen.
  bool Wait(uint32_t ms) {
    return PauseUnlessStopping(clock_, &gate_, ms, kWaitSliceMs);
  }

  std::unique_ptr<CProgramer> MakeProgrammer(const TargetFamily& family) {
    std::unique_ptr<CProgramer> p = family.make(channel_.get(), clock_, prompt_);
    p->statusSink = &sink_;
    p->stopGate = &gate_;
    p->stopLine = stopLine_;
    p->baudRate = settings_.baudRate;
    p->rowTrace = env_.rowTrace;
    return p;
  }

  std::unique_ptr<CCommChannel> MakeChannel() {
    std::unique_ptr<CCommChannel> channel = env_.makeChannel();
    if (channel) channel->SetStopGate(&gate_);
    return channel;
  }

  // The channel and the programmer live for one pass.
  void EndPass() {
    if (channel_) channel_->Close();
    if (programmer_) {
      stopReported_ = stopReported_ || programmer_->stopReported;
      if (!bootUpdate_) {
        applicationRowsSent_ += programmer_->rowsSent;
      } else if (programmer_->rowsSent > 0 && !bootPassComplete_) {
        bootloaderCut_ = true;
      }
      report_.rowsWritten += programmer_->rowsWritten;
      report_.rowsVerified += programmer_->rowsVerified;
    }
    programmer_.reset();
    channel_.reset();
  }

  // The preamble frame at `baud` on a short-lived channel. An Open that
  // fails is not reported here: the handshake then times out.
  bool Preamble(int baud) {
    std::unique_ptr<CCommChannel> channel = MakeChannel();
    if (!channel) return !StopRequested();
    channel->Open(baud, settings_.signalType);
    channel->Send(kPreambleFrame, sizeof kPreambleFrame);
    const bool waited = Wait(100);
    if (waited) {
      channel->FlushRx();
      channel->FlushTx();
    }
    channel->Close();
    channel.reset();
    return waited && Wait(100);
  }

  // Clears what the report says of one pass, at the start of each.
  void StartPass() {
    // Whether this pass writes a bootloader (and so needs another pass).
    // Cleared for every pass: a pass that writes no bootloader, such as an
    // S3F8 pass, must not send the job round again.
    bootUpdate_ = false;
    bootPassComplete_ = false;
    // Each pass's programming has its own read-back; the report keeps the
    // latest pass's.
    if (settings_.verify) {
      report_.verify = VerifyResult::NotReached;
      report_.verifyAddress = -1;
    }
    report_.restarted = false;
  }

  // Makes the programmer of `device`'s family, its versions read and
  // reported where the family has them. False when no programmer serves
  // the device (told) or a stop was asked for.
  bool TakeTarget(const DeviceEntry& device, const TargetFamily& family,
                  bool& versionRead) {
    if (family.make == nullptr) {
      // No programmer serves this device; speaking another family's
      // protocol to it could damage it.
      const std::string name = device.name != nullptr ? device.name : "";
      sink_.StatusLine("[Error] : " + name +
                       " is not supported. Download Process Stop! \r\n");
      prompt_.Message(BoxStyle::Error, "Error",
                      name + " is not supported. \r\nDownload Process Stop!");
      return false;
    }
    programmer_ = MakeProgrammer(family);
    versionRead = false;
    if (family.versioned) {
      versionRead = ReadTargetIdentity(*programmer_, target_);
      ReportTarget();
    }
    TraceTarget(device, versionRead);
    return !StopRequested();
  }

  // The checked firmware text, copied into the job's image; false (told)
  // when it cannot be.
  bool LoadFirmware() {
    image_.ZeroFill();
    if (!checkedText_ || !CopyText(*checkedText_, *programmer_)) {
      FileLoadingFail();
      return false;
    }
    return true;
  }

  // A versioned family: the file's identity against the target's, and the
  // bootloader decision. True when the pass goes on to program (the
  // bootloader image, with bootUpdate_ set, or the application); false when
  // it ends here (told).
  bool DecideWhatToProgram(bool versionRead) {
    FileIdentity file;
    if (!ReadFileIdentity(*programmer_, image_.Data(), imageSize_,
                          target_.addresses, file)) {
      // A refusal of this family (no product code, version flag 0).
      RestartAfterRefusal();
      return false;
    }
    report_.fileVersionRead = true;
    report_.fileProductCode = file.productCode;
    report_.fileAppVersion = file.appVersion;
    report_.fileVersionFlag = file.versionFlag;
    const BootDecision decision =
        DecideBootUpdate(versionRead, target_.info, file.productCode,
                         registeredBootVersion_, &sink_);
    if (decision.update && bootloaderPasses_ >= kMaxBootloaderPasses) {
      BootloaderUpdateFail(false);
      return false;
    }
    const BootRefusal refusal =
        RefuseBootUpdate(decision, versionRead,
                         settings_.testBootloadersAllowed, file.productCode,
                         prompt_);
    if (refusal != BootRefusal::None) {
      // Refused after the handshake: the unit runs its application again
      // before the refusal is told.
      SendRestart();
      restartedAfterRefusal_ = true;
      report_.testBootloadersRefused = refusal == BootRefusal::TestImages;
      ReportBootRefusal(refusal, &sink_, prompt_);
      return false;
    }
    if (decision.update) return LoadBootloaderImage(decision);
    return CheckApplication(file);
  }

  // Replaces the image by the embedded bootloader the decision names.
  bool LoadBootloaderImage(const BootDecision& decision) {
    bootUpdate_ = true;
    ++bootloaderPasses_;
    if (!PrepareBootloaderImage(decision, registeredBootVersion_,
                                image_.Data(), imageSize_, &sink_, prompt_)) {
      return false;
    }
    image_.Wrote(static_cast<size_t>(imageSize_));
    return true;
  }

  // The product and version questions before the application is written.
  bool CheckApplication(const FileIdentity& file) {
    // Until a version read of this job has succeeded the target's product
    // code and application version are unknown: compare with 0 so that the
    // operator is asked instead of the check passing.
    const uint16_t targetProduct =
        target_.everRead ? target_.info.productCode : 0;
    const uint16_t targetApp = target_.everRead ? target_.info.appVersion : 0;
    if (CheckProductAndVersion(targetProduct, *programmer_, file.productCode,
                               file.appVersion, targetApp,
                               target_.versionFlag) == 0) {
      return false;
    }
    sink_.StatusLine("[Message] : Application Firmware Download \r\n");
    return true;
  }

  // The end of a pass that wrote (or tried to write) a bootloader.
  PassEnd EndBootloaderPass(ProgramEnd programmed) {
    if (programmed != ProgramEnd::Programmed) {
      // Stopped before the first row or aborted: the stop line says it.
      if (!StopRequested()) {
        BootloaderUpdateFail(programmed == ProgramEnd::ParseFailed ||
                             programmed == ProgramEnd::VerifyFailed);
      }
      // A refused image left the target as it was: it runs again.
      if (programmed == ProgramEnd::ParseFailed) RestartAfterRefusal();
      return PassEnd::Failed;
    }
    // The bootloader is complete and the target restarted. A stop that
    // waited for this takes effect now, before the next pass.
    report_.bootloaderWritten = true;
    bootPassComplete_ = true;
    bootloaderWritten_ = true;
    if (!Wait(1000)) return PassEnd::Failed;
    sink_.StatusLine("[Message] : Boot Loader Download Complete \r\n");
    sink_.StatusLine("[Message] : Application Firmware Download Start \r\n");
    EndPass();
    if (!Wait(2000)) return PassEnd::Failed;
    return PassEnd::NextPass;
  }

  PassEnd RunPass() {
    StartPass();
    if (StopRequested()) return PassEnd::Failed;
    DeviceEntry device = kDeviceTable[kDeviceCount];
    if (!ReachTarget(device)) return PassEnd::Failed;
    if (StopRequested()) return PassEnd::Failed;

    const TargetFamily& family = FamilyOfDevice(device);
    bool versionRead = false;
    if (!TakeTarget(device, family, versionRead)) return PassEnd::Failed;
    if (!LoadFirmware()) return PassEnd::Failed;
    if (family.versioned && !DecideWhatToProgram(versionRead))
      return PassEnd::Failed;
    if (StopRequested()) return PassEnd::Failed;

    if (!family.readsBack && settings_.verify) {
      // The S3F8 bootloader has no read command.
      sink_.DisplayOnly(Format(kCannotVerifyLine, family.label));
    }
    const ProgramEnd programmed = Program(device.family, bootUpdate_);
    if (bootUpdate_) return EndBootloaderPass(programmed);
    // Once the restart byte has gone out the target is programmed, whatever
    // was asked meanwhile.
    if (programmed == ProgramEnd::Programmed) return PassEnd::Programmed;
    // The family's reader refused the text before any row was written.
    if (programmed == ProgramEnd::ParseFailed) RestartAfterRefusal();
    return PassEnd::Failed;
  }

  IdentifyOutcome IdentifyPass(bool restart) {
    if (!env_.makeChannel || StopRequested()) return IdentifyOutcome::Failed;
    DeviceEntry device = kDeviceTable[kDeviceCount];
    if (!ReachTarget(device)) return IdentifyOutcome::Failed;
    sink_.StatusLine(Format("[Message] : Target Device : %s (Family Code : "
                            "0x%02x) \r\n",
                            device.name, static_cast<unsigned>(device.family)));
    if (StopRequested()) return IdentifyOutcome::Failed;
    const TargetFamily& family = FamilyOfDevice(device);
    if (family.make == nullptr) {
      // No protocol of its own is known: nothing more is sent to it, not
      // even the restart byte, which another bootloader may take for
      // something else.
      sink_.StatusLine("[Notice] : " + std::string(device.name) +
                       " has no programmer: versions not read, target not "
                       "restarted. \r\n");
      return IdentifyOutcome::Identified;
    }
    programmer_ = MakeProgrammer(family);
    VersionInfo info;
    int flag = 0;
    report_.targetVersionRead = programmer_->ReadTargetVersion(&info, &flag) == 1;
    if (StopRequested()) return IdentifyOutcome::Failed;
    if (report_.targetVersionRead) {
      report_.targetVersion = info;
      report_.targetVersionFlag = family.versioned ? flag : 0;
    } else {
      sink_.StatusLine("[Notice] : Target Version not Received \r\n");
    }
    if (family.versioned) {
      VersionAddresses addresses;
      report_.targetAddressesRead =
          programmer_->ReadVersionAddresses(&addresses) != 0;
      if (StopRequested()) return IdentifyOutcome::Failed;
      if (report_.targetAddressesRead) {
        report_.targetAddresses = addresses;
        sink_.StatusLine(Format(
            "[Message] : Version Address (P Code:0x%x, App Ver:0x%x, Aux:0x%x) "
            "\r\n",
            addresses.productCodeAddress, addresses.appVersionAddress,
            addresses.auxAddress));
      } else {
        sink_.StatusLine("[Message] : Version Address Read - Fail \r\n");
      }
    }
    // Left in its bootloader when asked: ready for a download, or for a
    // power cycle.
    if (!restart) return IdentifyOutcome::Identified;
    SendRestart();
    return IdentifyOutcome::Identified;
  }

  // The target leaves its bootloader and runs its application again.
  void SendRestart() {
    static const uint8_t kRestart = 0x08;
    channel_->Send(&kRestart, 1);
    report_.restarted = true;
    sink_.StatusLine("[Message] : Restart Command Send. \r\n");
  }

  // While a bootloader is written the gate learns, row by row, how long the
  // rest will take: the rows left times the time a row has taken so far,
  // before the first row its time on the wire at the line's rate.
  void TellRowsLeft() {
    // Before the first row: the longest row's time on the wire, as a PIC
    // program row goes (a 4-byte header and 3 bytes an instruction; the
    // second family's rows are shorter, so there the first guess errs
    // long until a row has been timed).
    int longestRow = 0;
    for (const auto& row : programmer_->memory) {
      if (row && row->empty == 0) longestRow = std::max(longestRow, row->rowLength);
    }
    const int longestRowBytes = 4 + 3 * longestRow;
    const uint32_t start = clock_.NowMs();
    programmer_->rowsLeftReport = [this, start, longestRowBytes,
                                    total = -1](int left) mutable {
      if (total < 0) total = left;
      const int done = total - left;
      const uint32_t msPerRow =
          done > 0 ? (clock_.NowMs() - start) / static_cast<uint32_t>(done)
                   : WireTimeMs(longestRowBytes, settings_.baudRate);
      gate_.SetRowsLeft(left, msPerRow);
    };
  }

  // Parses the image buffer into the family's rows, reads back what the
  // target must keep and writes the rows. In a bootloader pass a stop
  // request is held from the first row to the restart byte: only an abort
  // cuts a bootloader short.
  ProgramEnd Program(int family, bool bootloader) {
    programmer_->CreateMemory(family);
    const int parsed = programmer_->ReadHexBuffer(
        reinterpret_cast<const char*>(image_.Data()), imageSize_);
    // Nothing reads the buffer again in this pass (the next one copies the
    // held text anew into a zeroed buffer): its memory goes back before the
    // rows are packed.
    image_.Release();
    if (parsed != 1) {
      sink_.StatusLine(
          "[Message] : File Parse Fail. Download Process Stop! \r\n");
      prompt_.Message(BoxStyle::Error, "Error",
                      "File Parse Fail. \r\nDownload Process Stop! \r\n");
      return ProgramEnd::ParseFailed;
    }
    sink_.LogLine("Hex File Parse Success \r\n");
    if (StopRequested()) return ProgramEnd::Failed;
    if (programmer_->ReadTargetData() != 1) return ProgramEnd::Failed;
    sink_.LogLine("Flash Read Success. Flash Program Start! \r\n");
    // Before the first row a stop still leaves the target as it was.
    if (StopRequested()) return ProgramEnd::Failed;
    gate_.Hold(bootloader);
    if (bootloader) TellRowsLeft();
    programmer_->verifyAfterWriting = settings_.verify;
    const bool ok = programmer_->ProgramTarget();
    gate_.Hold(false);
    if (settings_.verify) {
      report_.verify = programmer_->verifyResult;
      report_.verifyAddress = programmer_->verifyAddress;
      report_.verifyMs = programmer_->verifyMs;
    }
    report_.restarted = ok;
    sink_.LogLine(ok ? "Flash Program Success! \r\n" : "Flash Program Fail! \r\n");
    if (!ok && (programmer_->verifyResult == VerifyResult::Mismatch ||
                programmer_->verifyResult == VerifyResult::ReadFailed)) {
      prompt_.Message(BoxStyle::Error, "Error", VerifyFailBoxText(report_));
      return ProgramEnd::VerifyFailed;
    }
    return ok ? ProgramEnd::Programmed : ProgramEnd::Failed;
  }

  const DownloadJob settings_;
  const JobEnvironment& env_;
  JobSink sink_;
  Clock& clock_;

  // Job state.
  DownloadReport report_;
  ImageBuffer image_;
  int imageSize_ = 0;
  // The text checked before the first preamble, which every pass programs.
  std::shared_ptr<const std::vector<uint8_t>> checkedText_;
  TargetIdentity target_;
  uint16_t registeredBootVersion_ = 0;
  bool bootUpdate_ = false;
  int bootloaderPasses_ = 0;

  StopGate ownGate_;
  StopGate& gate_;
  JobPrompt prompt_;  // reads the gate
  bool identified_ = false;  // some pass of this job identified the target
  bool restartedAfterRefusal_ = false;  // a refusal ended with the restart byte
  bool stopReported_ = false;  // a step of an ended pass posted the stop line
  const char* stopLine_ = kOperatorStopLine;  // what a stopped run posts
  // What the target was sent, for the closing note: rows of application
  // passes whose write went out, a bootloader pass written whole, a
  // bootloader pass whose rows went out but did not complete.
  int applicationRowsSent_ = 0;
  bool bootloaderWritten_ = false;
  bool bootloaderCut_ = false;
  bool bootPassComplete_ = false;  // this pass's bootloader is complete

  // Pass state.
  std::unique_ptr<CCommChannel> channel_;
  std::unique_ptr<CProgramer> programmer_;
};

}  // namespace

int DownloadWorker(std::unique_ptr<DownloadJob> job, const JobEnvironment& env,
                   DownloadOutcome* outcome, std::string* targetNote,
                   DownloadReport* report) {
  DownloadOutcome result = DownloadOutcome::Failed;
  if (targetNote != nullptr) targetNote->clear();
  if (report != nullptr) *report = DownloadReport{};
  if (job) {
    // The worker works on its own copy of the settings.
    const DownloadJob settings = *job;
    job.reset();
    Job worker(settings, env);
    result = worker.Run(targetNote);
    if (report != nullptr) *report = worker.Report();
  }
  if (outcome != nullptr) *outcome = result;
  return 0;
}

int BaudRateForIndex(int baudIndex) {
  static const int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600,
                               115200};
  // The list offers exactly these positions; anything else has no rate.
  if (baudIndex < 0 || baudIndex >= 8) return 0;
  return kRates[baudIndex];
}

std::string VerifyFailBoxText(const DownloadReport& report) {
  char text[160];
  if (report.verify == VerifyResult::ReadFailed) {
    std::snprintf(text, sizeof text,
                  "Flash Reading TimeOut!! \r\nVerify Fail at Address 0x%x. "
                  "\r\nDownload Process Stop!",
                  static_cast<unsigned>(report.verifyAddress));
  } else {
    std::snprintf(text, sizeof text,
                  "Verify Fail at Address 0x%x. \r\nDownload Process Stop!",
                  static_cast<unsigned>(report.verifyAddress));
  }
  return text;
}

IdentifyOutcome IdentifyUnit(const DownloadJob& settings,
                             const JobEnvironment& env,
                             DownloadReport* report, std::string* targetNote,
                             bool restart) {
  if (targetNote != nullptr) targetNote->clear();
  Job job(settings, env);
  const IdentifyOutcome outcome = job.Identify(restart, targetNote);
  if (report != nullptr) *report = job.Report();
  return outcome;
}
