// The bootloader update of a PIC-family download: decide whether the
// target's bootloader must be replaced by the embedded image of its product,
// and put that image into the job's buffer.
#pragma once

#include <cstdint>

#include "output/sink.h"
#include "target/programmer.h"

struct BootDecision {
  bool update = false;
  int resourceId = 0;
};

// Compares the target's bootloader version with the version registered for
// its product (or, when the target gave no versions in this pass, for the
// file's product). `registeredBootVersion` is job state: it keeps its value
// when no product row is found. Writes its log lines through `sink` (may be
// null).
BootDecision DecideBootUpdate(bool versionReadThisPass,
                              const VersionInfo& target,
                              uint16_t fileProductCode,
                              uint16_t& registeredBootVersion,
                              StatusSink* sink);

// The bootloader pass's preparation: the "BootLoader" box with the version
// to be written, the first 512,000 bytes of `imageBuffer` zeroed, the image
// copied in, then "[Message] : BootLoader Firmware Download \r\n" and the log
// line of the resource id. False when there is no image under that id: then
// an error line and box have been shown and the pass must not program.
bool PrepareBootloaderImage(const BootDecision& decision,
                            uint16_t registeredBootVersion,
                            uint8_t* imageBuffer, int& imageSize,
                            StatusSink* sink, OperatorPrompt& prompt);
