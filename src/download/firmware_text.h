// The firmware's Intel HEX text, read once by a front end before any port is
// touched: the scrambled update file ("*.bin") descrambled as the job does,
// or a plain Intel HEX file, which a firmware developer holds before it is
// scrambled, taken as it stands. A job handed the text (DownloadJob::
// firmwareText) programs it without reading the file again, so a tray of
// units shares one reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/firmware_file.h"
#include "download/hex_check.h"
#include "output/sink.h"

// Whether the bytes of a file are plain Intel HEX as they stand: the first
// byte that is not a blank (space, tab, CR, LF) is ':' and the whole-text
// check (CheckHexText) passes on them.
bool IsPlainIntelHex(const uint8_t* bytes, size_t length);

// Whether the first byte that is not a blank is ':' (a file that reads as
// plain HEX at first sight, sound or not).
bool StartsLikeIntelHex(const uint8_t* bytes, size_t length);

// Whether the file whose descrambled text is `text` starts like Intel HEX
// as written (StartsLikeIntelHex of the file's own bytes). Cheap: only the
// first bytes are undone, unless they are all blanks.
bool DescrambledStartsLikeIntelHex(const uint8_t* text, size_t length);

// Given the descrambled text of a file (as ConvertFirmwareFile leaves it):
// when the file as written is plain Intel HEX, puts its bytes back and
// returns true, with `sound` (when given) telling whether they pass the
// whole-text check. Plain HEX is a file that IsPlainIntelHex, or one that
// starts like HEX (StartsLikeIntelHex) but is damaged while its descrambled
// text is no sound HEX either: its damage is then told of the file as
// written. Otherwise the text is left as it is (an update file).
bool RestorePlainIntelHex(uint8_t* text, size_t length, bool* sound);

// Decides over passes of `reader` (opened, never holding the whole file)
// whether the file is to be read as plain Intel HEX, as
// RestorePlainIntelHex decides it. When `check` is given it receives the
// whole-text check of the text to be used (the file as written, or
// descrambled). The reader is left rewound, set to give that text.
bool ClassifyFirmware(FirmwareTextReader& reader, HexTextCheck* check);

// Whether the file at `firmwarePath` is to be read as plain Intel HEX
// (ClassifyFirmware), decided silently; false also when it cannot be read.
// An update file costs one short read.
bool FirmwareFileIsPlainHex(const std::string& firmwarePath);

struct FirmwareText {
  enum class Kind {
    Unreadable,  // the conversion refused the file (its line was posted)
    Scrambled,   // an update file, descrambled
    PlainHex,    // taken as it stands, without descrambling
  };
  Kind kind = Kind::Unreadable;
  // Unreadable because the file could not be opened (kBinFileOpenFailLine).
  bool notOpened = false;
  // The whole-text check of `text` (ok when it passed).
  HexTextCheck check;
  // The HEX text (Scrambled, PlainHex), also when the check failed.
  std::shared_ptr<const std::vector<uint8_t>> text;

  bool Sound() const { return kind != Kind::Unreadable && check.ok; }
};

// Reads the firmware file as the job does (opened for reading only,
// at most kImageBufferSize bytes, the conversion's failure lines posted to
// `sink`, which may be null) and decides what it is: plain Intel HEX as
// RestorePlainIntelHex tells it, taken as it stands, else an update file,
// descrambled. The whole text is checked; nothing but the conversion's own
// lines is posted (the check's line is the caller's: HexCheckStatusLine).
FirmwareText ReadFirmwareText(const std::string& firmwarePath,
                              StatusSink* sink);

// Whether no target family takes the text: every family's reader, for
// every memory layout of the device table, refuses it (a start-address
// record, data outside the memory of every chip). The family is known only
// from the device ID read after the equipment has been reset into its
// bootloader, so a file that every family refuses is refused before that
// reset; what only some families refuse is found after the handshake.
// Devices without a programmer refuse every file whatever it holds, and do
// not count. Call it on a text that passed the whole-text check.
struct FamilyRefusal {
  bool refused = false;
  // When refused: the status line saying, for each family, the line its
  // reader stops at and why ("[Error] : No target family takes this file
  // - PIC: line 7 (start-address record), ... \r\n").
  std::string line;
};
FamilyRefusal RefusedByEveryFamily(const uint8_t* text, size_t length);
