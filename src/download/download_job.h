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
#include <vector>

#include "download/job_events.h"
#include "output/clock.h"
#include "output/sink.h"
#include "output/stop.h"
#include "serial/channel.h"
#include "target/device_table.h"
#include "target/programmer.h"

// The settings handed from the Program handler to the worker.
struct DownloadJob {
  int portNumber = 4;
  int baudRate = 115200;
  int signalType = 0;
  std::string firmwarePath;
  // The operator asked to read back what was written (off in the dialog
  // unless its "Verify after Writing" item is checked). Off, the download
  // is exactly the one without it.
  bool verify = false;
  // The firmware's Intel HEX text as a front end has already read it
  // (ReadFirmwareText: one reading for a tray of units, and a plain HEX file
  // taken as it stands). When set, the job programs this text and does not
  // open `firmwarePath`; it still checks the whole text before the first
  // preamble. Null: the job reads and descrambles `firmwarePath` itself,
  // once. Either way every pass programs the text checked before the first
  // preamble.
  std::shared_ptr<const std::vector<uint8_t>> firmwareText;
  // The operator's consent to write test bootloader images: a program that
  // carries them refuses a bootloader update without it. The front ends
  // take it from QUORVEL_TEST_BOOTLOADERS=1; the job reads no environment.
  bool testBootloadersAllowed = false;
};

// What the worker works with besides its settings. Not owned.
struct JobEnvironment {
  StatusSink* sink = nullptr;        // the status display, log and progress
  OperatorPrompt* prompt = nullptr;  // message boxes and questions
  Clock* clock = nullptr;
  // Creates a fresh, closed channel (a CSerialPort in the programs).
  std::function<std::unique_ptr<CCommChannel>()> makeChannel;
  // Set by a front end to stop the job (StopLevel: 1 at the next safe
  // point, which during the bootloader writing is its end; 2 at once). Only
  // ever raised during a job. May be null.
  const std::atomic<int>* stopRequest = nullptr;
  // The gate over that request which the job holds while it writes a
  // bootloader. A front end that tells the operator when a stop waits for
  // the bootloader passes its own (made on the same request flag) and reads
  // Held(); null: the job makes one of its own.
  StopGate* stopGate = nullptr;
  // When set, programming traces every row write into this open file.
  std::FILE* rowTrace = nullptr;
  // Where the job reports what happened as values (JobEvent); may be null.
  JobEvents* events = nullptr;
};

// How a job ended, for front ends that need more than the status lines
// (the command line's exit status). The thread's own result is always 0.
enum class DownloadOutcome {
  Programmed,  // the final pass programmed the target
  Failed,      // any stop or failure
  Stopped,     // ended by the stop request
};

// What a job learnt, for front ends that report more than the status
// lines (the command line's --json). Filled whatever the outcome; fields
// stay at their defaults for the steps the job did not reach.
struct DownloadReport {
  bool identified = false;           // the handshake found a device-table row
  DeviceEntry device{nullptr, 0, 0, 0};
  bool targetVersionRead = false;    // the target answered its version request
  VersionInfo targetVersion;
  int targetVersionFlag = 0;         // PIC only
  bool targetAddressesRead = false;  // PIC: the target gave its addresses
  VersionAddresses targetAddresses;
  bool fileVersionRead = false;      // PIC: product code and version found
  uint16_t fileProductCode = 0;
  uint16_t fileAppVersion = 0;       // thousandths
  int fileVersionFlag = 0;
  int rowsWritten = 0;               // acknowledged row writes, all passes
  int rowsVerified = 0;              // program rows read back as sent
  VerifyResult verify = VerifyResult::NotRequested;
  int verifyAddress = -1;            // first differing / unreadable unit
  uint32_t verifyMs = 0;             // time the read-back took
  bool restarted = false;            // the restart byte went out
  // What traces a unit to the file written into it (unit_trace.h).
  std::string fileSha256;            // the file's at the job's start; "" unread
  bool versionsBeforeRead = false;   // read before any bootloader was written
  VersionInfo versionsBefore;
  int versionFlagBefore = 0;
  bool bootloaderWritten = false;    // a bootloader pass ended complete
  // A bootloader update was refused: the program carries test images and
  // the job had no consent to write them.
  bool testBootloadersRefused = false;
};

// The status line and the box of a job that cannot load its firmware file
// (it cannot be read, converted or parsed).
inline constexpr const char* kFileLoadingFailLine =
    "[Message] : File Loading Fail. Download Process Stop! \r\n";
inline constexpr const char* kFileLoadingFailBoxText =
    "File Loading Fail \r\nDownload Process Stop!";

// Said (log-only) at the end of a job that stopped or failed after the
// target was identified: the target then waits in its bootloader. Not said
// when the job ended on a refusal of the target's family, which sends the
// restart byte.
inline constexpr const char* kTargetIncompleteNote =
    "Target holds an incomplete image and waits in its bootloader: download "
    "again. \r\n";
inline constexpr const char* kTargetWaitingNote =
    "Target waits in its bootloader: download again, or switch it off and on "
    "to run its application. \r\n";
// A bootloader pass completed and restarted the target, and no row of the
// application followed: the bootloader image left the application area
// without a usable application.
inline constexpr const char* kBootloaderUpdatedNote =
    "Bootloader updated; the application was not written: download again. "
    "\r\n";
// Rows of a bootloader pass went out and the pass did not complete: the
// target's own bootloader is damaged, and only it can take a download.
inline constexpr const char* kBootloaderIncompleteNote =
    "Target holds an incomplete bootloader and may not start again: download "
    "again before switching it off. \r\n";

// Runs the whole job on the calling thread and returns 0; `outcome`, when
// given, receives how it ended; `targetNote`, when given, receives the
// closing note on what the target holds (one of the four above), or nothing
// when there is none to give. Front ends show that note; the job has
// already logged it.
int DownloadWorker(std::unique_ptr<DownloadJob> job, const JobEnvironment& env,
                   DownloadOutcome* outcome = nullptr,
                   std::string* targetNote = nullptr,
                   DownloadReport* report = nullptr);

// The text of the error box after a failed read-back.
std::string VerifyFailBoxText(const DownloadReport& report);

enum class IdentifyOutcome { Identified, Failed, Stopped };

// Asks a unit what it is and runs without writing anything: the preamble,
// the handshake, the version requests of the unit's family, then the
// restart byte so that the equipment runs its application again. Reports,
// logs and stops like a download; `settings.firmwarePath` and `verify` are
// not used. `report`, when given, receives the device and its versions;
// `targetNote`, when given, the closing note (kTargetWaitingNote when the
// target was identified and is left in its bootloader, else nothing).
// Without `restart` the restart byte is not sent: the target stays in its
// bootloader, ready for a download.
IdentifyOutcome IdentifyUnit(const DownloadJob& settings,
                             const JobEnvironment& env,
                             DownloadReport* report = nullptr,
                             std::string* targetNote = nullptr,
                             bool restart = true);

// The rate table of the "Baud Rate" list: position 0..7 to bit/s.
int BaudRateForIndex(int baudIndex);
